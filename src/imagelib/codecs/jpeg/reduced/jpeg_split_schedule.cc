#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"

#include <algorithm>

#include "imagelib/codecs/jpeg/reduced/idle_cpu.h"

namespace pixnib {
namespace {

// What JpegSplitPlan::Threads::kAsBuilt stands for in this build.
#if defined(PIXNIB_SECOND_THREAD_ALWAYS)
constexpr JpegSplitPlan::Threads kBuiltThreads = JpegSplitPlan::Threads::kAlways;
#elif defined(PIXNIB_SECOND_THREAD_NEVER)
constexpr JpegSplitPlan::Threads kBuiltThreads = JpegSplitPlan::Threads::kNever;
#else
constexpr JpegSplitPlan::Threads kBuiltThreads = JpegSplitPlan::Threads::kWhenIdle;
#endif

// The share of the data the first thread has still to read that is left to the second.
constexpr double kSecondShare = 0.5;

}  // namespace

bool JpegSplitPlan::Wanted(uint64_t data_bytes, int usable_cpus) {
  const Threads threads = threads_ == Threads::kAsBuilt ? kBuiltThreads : threads_;
  if (threads == Threads::kNever || data_bytes < min_bytes_ || usable_cpus < 2) return false;
  return threads == Threads::kAlways || CpuIdleNow(usable_cpus);
}

uint64_t JpegSplitPlan::Choose(uint64_t caller, uint64_t data_end) const {
  if (caller >= data_end || data_end - caller < min_left_) return 0;
  const uint64_t left = data_end - caller;
  return caller + std::max<uint64_t>(1, static_cast<uint64_t>(kSecondShare * static_cast<double>(left)));
}

}  // namespace pixnib
