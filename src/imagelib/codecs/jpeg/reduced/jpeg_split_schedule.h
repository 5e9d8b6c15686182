// When a long sequential scan is read by two threads (jpeg_scan_split.h), and where the second
// thread starts. The reader takes a schedule; JpegSplitPlan is the product's, and tests give
// their own to take a chosen path.
#pragma once

#include <cstdint>

namespace pixnib {

class JpegSplitSchedule {
 public:
  // Whether a second thread is started for a scan with `data_bytes` bytes of data, by a process
  // that may use `usable_cpus` CPUs (its affinity mask).
  virtual bool Wanted(uint64_t data_bytes, int usable_cpus) = 0;
  // The input offset the second thread starts after, chosen before it runs; 0 where it chooses
  // its own start (Choose) while the first thread reads on. With a start chosen before, the first
  // thread waits for the second to stop before it looks for a match, so that each run takes the
  // same path.
  virtual uint64_t FixedStart() { return 0; }
  // Where the second thread starts, with the first thread's reading at `caller` of data that end
  // at `data_end`; 0: it does not start. Called on the second thread.
  virtual uint64_t Choose(uint64_t caller, uint64_t data_end) const = 0;
  // A bound on the second thread's MCUs below its memory's.
  virtual int64_t MaxMcus() { return INT64_MAX; }
  // What the second thread did, told on the first thread: it started; the first took its blocks;
  // and then read on from where it stopped.
  virtual void Started() {}
  virtual void Matched() {}
  virtual void Resumed() {}

 protected:
  ~JpegSplitSchedule() = default;
};

// The product's schedule: a second thread for a long scan, while a CPU the process may use is
// idle (idle_cpu.h), where it buys time. It starts halfway through the data the first thread has
// still to read: the first thread also makes the rows of the second thread's part, but that is
// short beside the time the second thread takes to start.
class JpegSplitPlan : public JpegSplitSchedule {
 public:
  // kAsBuilt is what the build chose (the CMake option PIXNIB_SECOND_THREAD): kWhenIdle unless
  // the build asked for always or never, for the bench. Tests choose kAlways or kNever to take
  // either path on purpose.
  enum class Threads { kAsBuilt, kWhenIdle, kAlways, kNever };

  JpegSplitPlan() = default;
  // `min_bytes`: the least scan data a second thread reads for; `min_left`: the least data it
  // starts on.
  JpegSplitPlan(Threads threads, uint64_t min_bytes, uint64_t min_left)
      : threads_(threads), min_bytes_(min_bytes), min_left_(min_left) {}
  ~JpegSplitPlan() = default;

  bool Wanted(uint64_t data_bytes, int usable_cpus) override;
  uint64_t Choose(uint64_t caller, uint64_t data_end) const override;

 private:
  Threads threads_ = Threads::kAsBuilt;
  uint64_t min_bytes_ = 512 * 1024;
  uint64_t min_left_ = 64 * 1024;
};

}  // namespace pixnib
