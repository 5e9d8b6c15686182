/*
 * Decides whether the machine has a CPU to spare. It sets the runnable count from /proc/loadavg
 * against the affinity mask's CPUs and, where the unified cgroup sets one, its cpu.max quota. The
 * parsers take text and return nullopt on malformed input. In CpuIdleNow an unreadable load
 * average answers false, while an unreadable cgroup path or quota just leaves the quota out.
 */
#include "imagelib/codecs/jpeg/reduced/idle_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "fs/unique_fd.h"

namespace pixnib {
namespace {

// The start of a small file of /proc or /sys, or empty where it cannot be read.
template <size_t kSize>
std::string_view ReadSmallFile(const char* path, std::array<char, kSize>& buffer) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  // One read only: a file longer than the buffer yields just its start, and an error or empty file
  // yields an empty view.
  const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
  return got > 0 ? std::string_view(buffer.data(), static_cast<size_t>(got)) : std::string_view{};
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so a trailing newline or space makes the parse fail.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool CpuIdleFor(int runnable, int affinity_cpus, std::optional<double> quota_cpus) {
  double cpus = affinity_cpus;
  // A fractional quota rounds up: 1.5 becomes 2, so with 8 CPUs in the mask 1 runnable task leaves
  // a CPU idle but 2 do not.
  if (quota_cpus.has_value()) cpus = std::min(cpus, std::ceil(*quota_cpus));
  return runnable < cpus;
}

std::optional<int> RunnableFromLoadavg(std::string_view loadavg) {
  // The fourth field, "runnable/threads".
  size_t start = 0;
  // Steps past three spaces: in "0.50 0.40 0.30 3/512 1234" start lands on the 3.
  for (int field = 0; field < 3; ++field) {
    start = loadavg.find(' ', start);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
  }
  const size_t slash = loadavg.find('/', start);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> runnable = ParseInteger(loadavg.substr(start, slash - start));
  if (!runnable.has_value() || *runnable < 0 || *runnable > INT32_MAX) return std::nullopt;
  return static_cast<int>(*runnable);
}

std::optional<double> QuotaCpusFromCpuMax(std::string_view cpu_max) {
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // cpu.max reads "quota period", as "150000 100000", and the period's trailing newline must go
  // before parsing; 150000 over 100000 gives 1.5 CPUs.
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  const std::optional<int64_t> quota = ParseInteger(cpu_max.substr(0, space));
  const std::optional<int64_t> period = ParseInteger(period_text);
  if (!quota.has_value() || !period.has_value() || *quota <= 0 || *period <= 0) {
    return std::nullopt;  // "max", or not a quota
  }
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::string_view UnifiedCgroupPath(std::string_view proc_self_cgroup) {
  for (size_t start = 0; start < proc_self_cgroup.size();) {
    size_t end = proc_self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(start, end - start);
    // Under cgroup v2 the unified hierarchy's line is "0::" and the path; other lines are passed
    // over.
    if (line.starts_with("0::")) return line.substr(3);
    start = end + 1;
  }
  return {};
}

bool CpuIdleNow(int affinity_cpus) {
  std::array<char, 128> loadavg_buffer{};
  const std::optional<int> runnable =
      RunnableFromLoadavg(ReadSmallFile("/proc/loadavg", loadavg_buffer));
  if (!runnable.has_value()) return false;
  // Without a CPU to spare, the quota changes nothing: it is read only where it might.
  if (!CpuIdleFor(*runnable, affinity_cpus, std::nullopt)) return false;
  std::array<char, 4096> cgroup_buffer{};
  const std::string_view path = UnifiedCgroupPath(ReadSmallFile("/proc/self/cgroup", cgroup_buffer));
  std::optional<double> quota;
  std::array<char, 4096 + 32> cpu_max_path{};
  // The root path "/" maps to an empty part, giving /sys/fs/cgroup/cpu.max without a doubled
  // slash.
  const std::string_view under = path == "/" ? std::string_view() : path;
  const int length = std::snprintf(cpu_max_path.data(), cpu_max_path.size(),
                                   "/sys/fs/cgroup%.*s/cpu.max", static_cast<int>(under.size()),
                                   under.data());
  // snprintf returns the untruncated length, so a length at or above the buffer size means the
  // path was cut and the quota is left unset, as it is for an empty path.
  if (!path.empty() && length > 0 && static_cast<size_t>(length) < cpu_max_path.size()) {
    std::array<char, 64> cpu_max_buffer{};
    quota = QuotaCpusFromCpuMax(ReadSmallFile(cpu_max_path.data(), cpu_max_buffer));
  }
  return CpuIdleFor(*runnable, affinity_cpus, quota);
}

}  // namespace pixnib
