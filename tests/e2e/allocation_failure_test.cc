// Allocation failure end to end, swept: for N = 1, 2, ... the binary runs with its Nth allocation
// failed (a malloc shim, preloaded), until a run makes fewer than N allocations. Whatever step an
// allocation fails in, the run prints exactly one of the step's own lines (never the last-resort
// unknown-error line), exits 0 and leaves no file but, on success, the thumbnail. As N grows, the
// failure moves through the steps in their order: a failed run never reports an earlier step than
// the failed run before it.
//
// The sweep runs on the plain build only: AddressSanitizer's runtime is the process's allocator,
// and no preloaded allocator may stand in front of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/sandbox.h"
#include "net/scripted_peer.h"
#include "support/fixtures.h"
#include "support/look_fixtures.h"
#include "support/run_binary.h"

namespace pixnib::test {
namespace {

constexpr char kMade[] = "File successfully thumbed.\r\n";
constexpr char kNotFound[] = "ERROR: File not found\r\n";
constexpr char kDamaged[] = "ERROR: Damaged/bad file?\r\n";
constexpr char kHttpGetError[] = "ERROR: http get error\r\n";
constexpr char kCannotWrite[] = "ERROR: Cannot write output file\r\n";
constexpr char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
// A run makes some 60 to 200 allocations; a sweep that goes on far longer has lost its way.
constexpr int kMaxSweep = 2000;
// Little CMS 2.14 (Debian 12) goes on with memory it did not get in places (building a
// transform's lookup table, among others) and crashes; pixnib cannot mend that from outside, so
// the library's own allocations are spared. Its mutexes, which pixnib supplies, are not.
constexpr char kSparedLibrary[] = "liblcms2.so";
// Only to catch a hang: every run takes a few milliseconds.
constexpr int kHangSeconds = 30;
// 400 x 400 pictures, mostly to 24 x 24 thumbnails: JPEGs shrink on load by 8, the progressive
// one through its DC scans.
constexpr int kSide = 400;
constexpr char kSmallThumb[] = "24";
// Noise at full size: decoded without shrinking, and a thumbnail large enough that the encoder's
// output block grows several times.
constexpr char kFullSizeThumb[] = "400";

struct SweepInput {
  const char* name;  // the file's name; the download is served under it
  std::string bytes;
  const char* thumb_side = kSmallThumb;
  bool download = false;
};

std::vector<SweepInput> SweepInputs() {
  const RgbImage gradient = MakeGradient(kSide, kSide);
  const RgbaImage rgba = AddAlpha(gradient, AlphaRamp);
  return {
      {"baseline.jpg", MakeJpeg(MakeNoise(kSide, kSide, 1)).bytes, kFullSizeThumb},
      {"progressive.jpg", MakeJpeg(gradient, {.progressive = true}).bytes},
      {"rgba.png", MakePng(rgba, {.color = PngColor::kRgba}).bytes},
      // File gamma 1: linear light, converted row by row at 16 bits.
      {"linear16.png",
       MakePng(AddAlpha(gradient, Opaque), {.bit_depth = 16, .gamma = 100000}).bytes},
      {"blocks.gif", MakeGif(AddAlpha(MakeBlocks(kSide, kSide, 200), Holes)).bytes},
      {"cmyk.jpg",
       MakeJpeg(gradient, {.color = JpegColor::kCmyk, .icc_profile = PressCmykProfile()}).bytes},
      {"download.jpg", MakeJpeg(gradient).bytes, kSmallThumb, true},
  };
}

// The lines a run may end with when its Nth allocation fails: the outcome of each step it goes
// through.
std::set<std::string> ExpectedLines(bool download) {
  std::set<std::string> lines = {kMade, kNotFound, kDamaged, kCannotWrite};
  if (download) lines.insert(kHttpGetError);
  return lines;
}

// Where a failed run's line comes in the order of the steps: the download, the existence test, then
// the decode and the encode, which take turns while the thumbnail's rows go to the encoder as they
// are made. What follows the decode is the write's alone (see the end of the sweep).
int StepOf(const std::string& line) {
  if (line == kCannotWrite) return 2;
  const std::string kSteps[] = {kHttpGetError, kNotFound, kDamaged};
  return static_cast<int>(std::find(std::begin(kSteps), std::end(kSteps), line) -
                          std::begin(kSteps));
}

// The download needs port 80 and counts its temporary files, so the sweep runs in a network and
// temporary directories of its own. Those hide the build directory, and with it the shim: a copy
// goes into a directory that stays visible.
class AllocationFailureSweep : public PrivateNetworkAndFilesTest {
 protected:
  void SetUp() override {
#ifdef PIXNIB_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator cannot be preloaded over";
#endif
    const std::string shim = ReadFile(PIXNIB_FAILING_ALLOCATOR_SHIM);
    ASSERT_FALSE(shim.empty());
    PrivateNetworkAndFilesTest::SetUp();
    if (IsSkipped()) return;
    shim_dir_.emplace();
    shim_ = shim_dir_->File("failing_allocator_shim.so");
    ASSERT_TRUE(WriteFile(shim_, shim));
  }

  std::optional<TempDir> shim_dir_;
  std::string shim_;
};

TEST_F(AllocationFailureSweep, EveryFailedAllocationEndsWithItsStepsLineAndLeavesNothing) {
  for (const SweepInput& input : SweepInputs()) {
    SCOPED_TRACE(input.name);
    ASSERT_FALSE(input.bytes.empty());
    TempDir in;
    TempDir out;
    TempDir marks;
    ASSERT_TRUE(WriteFile(in.File(input.name), input.bytes));
    const std::string source = input.download ? std::string("http://127.0.0.1/") + input.name
                                              : in.File(input.name);
    const std::string mark = marks.File("failed");
    const std::set<std::string> expected = ExpectedLines(input.download);
    bool reached_every_allocation = false;
    int last_failed_step = 0;
    std::string last_failed_line;
    for (int n = 1; n <= kMaxSweep && !reached_every_allocation; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      unlink(mark.c_str());
      RunOptions options;
      options.limit_seconds = kHangSeconds;
      options.environment = {{"LD_PRELOAD", shim_},
                             {"PIXNIB_TEST_FAIL_ALLOCATION", std::to_string(n)},
                             {"PIXNIB_TEST_FAILED_MARK", mark},
                             {"PIXNIB_TEST_SPARED_LIBRARY", kSparedLibrary}};
      std::optional<ScriptedPeer> peer;
      if (input.download) {
        peer.emplace(std::vector<PeerStep>{ReadRequest(), Send(kHeader + input.bytes),
                                           CloseConnection()},
                     80);
        ASSERT_TRUE(peer->listening());
      }
      RunResult result =
          PixnibRun({source, out.File("thumb.jpg"), input.thumb_side, input.thumb_side}, options)
              .Finish();
      peer.reset();
      reached_every_allocation = access(mark.c_str(), F_OK) != 0;

      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(expected.count(result.out) == 1) << result.out;
      if (result.out != kMade) {
        EXPECT_GE(StepOf(result.out), last_failed_step) << result.out;
        last_failed_step = StepOf(result.out);
        last_failed_line = result.out;
      }
      // A run that no failure reached is an ordinary run.
      if (reached_every_allocation) {
        EXPECT_EQ(result.out, kMade);
      }
      const std::vector<std::string> left = DirectoryEntries(out.path());
      EXPECT_EQ(left, result.out == kMade ? std::vector<std::string>{"thumb.jpg"}
                                          : std::vector<std::string>{});
      EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
      unlink(out.File("thumb.jpg").c_str());
      if (HasFailure()) return;  // one run's report says it; the rest would repeat it
    }
    EXPECT_TRUE(reached_every_allocation);
    // The last allocations are the finished encode's and the put in place's.
    EXPECT_EQ(last_failed_line, kCannotWrite);
  }
}

}  // namespace
}  // namespace pixnib::test
