// Whether a CPU that this process may use is idle at this moment: for work that a second thread
// speeds up only where it gets a CPU of its own, and otherwise costs more CPU time and more wall
// time than one thread.
//
// The kernel's count of runnable threads, system-wide and this one included (/proc/loadavg), is
// held against the CPUs the process may use: those of its affinity mask, bounded by its cgroup's
// cpu.max quota where it has one (cgroup v2; the quota of a parent cgroup is not read). The count
// is the moment's, so a CPU it shows idle may be taken a moment later; threads of other programs
// on CPUs outside the mask count as well, which errs towards one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pixnib {

// Runnable threads against usable CPUs: a thread more has a CPU of its own when the runnable
// threads (the caller's own among them) are fewer than the CPUs. `quota_cpus`, from cpu.max,
// bounds the affinity mask's `affinity_cpus` where it is set.
bool CpuIdleFor(int runnable, int affinity_cpus, std::optional<double> quota_cpus);

// The runnable threads in /proc/loadavg's text ("0.50 0.40 0.30 3/250 1234": 3); nullopt when the
// text does not hold the field.
std::optional<int> RunnableFromLoadavg(std::string_view loadavg);
// The CPUs that a cgroup v2 cpu.max text ("150000 100000": 1.5) allows; nullopt for "max" (no
// quota) and for a text that is not one.
std::optional<double> QuotaCpusFromCpuMax(std::string_view cpu_max);
// The cgroup v2 path in /proc/self/cgroup's text (its "0::" line), or empty.
std::string_view UnifiedCgroupPath(std::string_view proc_self_cgroup);

// The above, read from /proc and /sys at the call, for a process whose affinity mask holds
// `affinity_cpus` CPUs. False when /proc/loadavg cannot be read.
bool CpuIdleNow(int affinity_cpus);

}  // namespace pixnib
