// Start-up under a tight address-space limit. Below some limit the system cannot start the binary
// at all (execve or the dynamic loader fails, exit 127, or the process cannot map what it needs
// before main and is killed by SIGSEGV); from that limit up,
// every run prints one step's line and exits 0, never aborting for want of memory to throw with.
// Outside the sanitizer build, whose runtime cannot live under such a limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <set>
#include <string>

#include "support/run_binary.h"

namespace pixnib::test {
namespace {

const std::string kPhoto = std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";
constexpr uint64_t kStep = 8 << 10;
// The binary starts somewhere near 5 MB on Debian 12: a limit far below fails to start it, and one
// far above makes the thumbnail.
constexpr uint64_t kTooSmall = 1 << 20;
constexpr uint64_t kAmple = 64 << 20;
// From the first limit that starts the binary, this much further is swept: past it every run
// gets the memory to make its thumbnail.
constexpr uint64_t kSweep = 1 << 20;

RunResult RunUnder(uint64_t limit, const std::string& output) {
  RunOptions options;
  options.address_space_bytes = limit;
  options.limit_seconds = 30;
  return PixnibRun({kPhoto, output}, options).Finish();
}

bool Started(uint64_t limit, const std::string& output) {
  const RunResult result = RunUnder(limit, output);
  return result.exit_code != 127 && result.signal != SIGSEGV;
}

TEST(StartupMemory, EveryLimitThatStartsTheBinaryGivesAStepsLine) {
#ifdef PIXNIB_SANITIZED
  GTEST_SKIP() << "the sanitizer's runtime cannot run under an address-space limit";
#endif
  TempDir dir;
  const std::string output = dir.File("thumb.jpg");
  ASSERT_FALSE(Started(kTooSmall, output));
  ASSERT_TRUE(Started(kAmple, output));
  // The first limit, to a step, at which the binary starts.
  uint64_t fails = kTooSmall;
  uint64_t starts = kAmple;
  while (starts - fails > kStep) {
    const uint64_t middle = fails + (starts - fails) / 2;
    (Started(middle, output) ? starts : fails) = middle;
  }
  const uint64_t first = starts;
  const std::set<std::string> kLines = {
      "File successfully thumbed.\r\n", "ERROR: File not found\r\n",
      "ERROR: Damaged/bad file?\r\n", "ERROR: Cannot write output file\r\n"};
  bool made = false;
  for (uint64_t limit = first; limit <= first + kSweep; limit += kStep) {
    SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB");
    const RunResult result = RunUnder(limit, output);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(kLines.count(result.out), 1u) << result.out;
    made = made || result.out == "File successfully thumbed.\r\n";
    if (HasFailure()) return;  // one limit's report says it; the rest would repeat it
  }
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace pixnib::test
