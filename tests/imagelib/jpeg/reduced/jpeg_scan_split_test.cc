// The second thread of the reduced-scale reader (jpeg_scan_split.h): wherever it starts and stops,
// the rows or the failure are one thread's.
#include "imagelib/codecs/jpeg/reduced/jpeg_scan_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"
#include "support/fixtures.h"
#include "support/jpeg_eighth.h"

namespace pixnib {
namespace {

using test::DcEighth;
using test::GreyFile;
using test::Jpegtran;
using test::LibjpegEighth;
using test::Lengthening;
using test::Samples;
using test::Segments;

// Where the first scan's entropy-coded data begin.
size_t ScanDataStart(const std::string& jpeg) {
  const std::vector<std::string> segments = Segments(jpeg);
  size_t at = 0;
  for (const std::string& segment : segments) {
    if (static_cast<uint8_t>(segment[1]) == 0xDA) {
      return at + 2 + ((static_cast<uint8_t>(segment[2]) << 8) | static_cast<uint8_t>(segment[3]));
    }
    at += segment.size();
  }
  return jpeg.size();
}

// What the second thread did, counted on the first thread.
struct SplitOutcome {
  int started = 0;
  int matched = 0;  // the first thread took its blocks
  int resumed = 0;  // and then read on from where it stopped
};

// The product's schedule with a second thread always, for any scan, and what it did counted; with
// a start (else it chooses its own as the first thread reads), after which the first thread waits
// for the second to stop before it looks for a match, so that each run takes the same path; and
// with a bound on its MCUs.
class SecondThread final : public JpegSplitPlan {
 public:
  SecondThread(SplitOutcome& outcome, uint64_t start = 0, int64_t max_mcus = INT64_MAX)
      : JpegSplitPlan(Threads::kAlways, 0, 0), outcome_(outcome), start_(start),
        max_mcus_(max_mcus) {}
  uint64_t FixedStart() override { return start_; }
  int64_t MaxMcus() override { return max_mcus_; }
  void Started() override { ++outcome_.started; }
  void Matched() override { ++outcome_.matched; }
  void Resumed() override { ++outcome_.resumed; }

 private:
  SplitOutcome& outcome_;
  uint64_t start_;
  int64_t max_mcus_;
};

// One thread's reading, with no second thread.
JpegSplitPlan OneThread() { return JpegSplitPlan(JpegSplitPlan::Threads::kNever, 0, 0); }

// A second thread that starts at `start` and, when `max_mcus` is set, stops after that many MCUs.
SecondThread SecondThreadAt(uint64_t start, SplitOutcome& outcome, int64_t max_mcus = INT64_MAX) {
  return SecondThread(outcome, start, max_mcus);
}

// A photograph's mix of smooth areas and detail: a gradient with faint noise, whose blocks mostly
// end early, as a photograph's do. (A guess falls into step where a block's end falls on the
// same bit for both threads: in pure noise, whose blocks run to their last coefficient, that
// takes many MCUs.)
RgbImage Textured(int32_t width, int32_t height) {
  RgbImage image = test::MakeGradient(width, height);
  const RgbImage noise = test::MakeNoise(width, height, 5);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(std::clamp(image.pixels[i] + (noise.pixels[i] - 128) / 8, 0, 255));
  }
  return image;
}

// Wherever the second thread starts, and wherever it stops, the rows (or the failure) are the
// ones a single thread gives: for every sampling, both transforms, optimised tables, and data cut
// short, damaged or ended early by a marker within the second thread's part.
TEST(JpegScanSplit, GivesOneThreadsRowsFromEveryStart) {
  using test::JpegColor;
  const RgbImage photo = Textured(203, 141);
  const std::string yuv420 = test::MakeJpeg(photo, {.color = JpegColor::kYCbCr, .quality = 75}).bytes;
  const size_t middle = (ScanDataStart(yuv420) + yuv420.size()) / 2;
  auto damaged = [&](size_t at, const std::string& bytes) {
    std::string copy = yuv420;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::string grey = test::MakeJpeg(photo, {.color = JpegColor::kGrey}).bytes;
  const std::string cmyk = test::MakeJpeg(photo, {.color = JpegColor::kCmyk}).bytes;
  const std::string restarts = Jpegtran(yuv420, "-restart 3B");
  // The first restart marker past the middle numbered as the one after it.
  std::string misnumbered = restarts;
  for (size_t at = misnumbered.size() / 2; at + 1 < misnumbered.size(); ++at) {
    const auto next = static_cast<uint8_t>(misnumbered[at + 1]);
    if (static_cast<uint8_t>(misnumbered[at]) == 0xFF && next >= 0xD0 && next <= 0xD7) {
      misnumbered[at + 1] = static_cast<char>(0xD0 + (next - 0xD0 + 1) % 8);
      break;
    }
  }
  struct Case {
    const char* name;
    std::string jpeg;
    bool decodes;
    bool second_thread = true;
  };
  const Case cases[] = {
      {"4:2:0", yuv420, true},
      {"4:2:0, optimised tables", Jpegtran(yuv420, "-optimize"), true},
      {"4:2:0 noise, every block full",
       test::MakeJpeg(test::MakeNoise(203, 141, 11), {.color = JpegColor::kYCbCr}).bytes, true},
      {"4:2:2", test::MakeJpeg(photo, {.color = JpegColor::kYCbCr, .luma_h = 2, .luma_v = 1}).bytes,
       true},
      {"4:4:0", test::MakeJpeg(photo, {.color = JpegColor::kYCbCr, .luma_h = 1, .luma_v = 2}).bytes,
       true},
      {"grey", grey, true},
      // Its components share their tables: a guess might never fall into step.
      {"cmyk", cmyk, true, false},
      // A start at a restart marker needs no guess.
      {"4:2:0, a restart marker every 3 MCUs", restarts, true},
      {"grey, a restart marker every row", Jpegtran(grey, "-restart 1"), true},
      {"cmyk, a restart marker every 2 MCUs", Jpegtran(cmyk, "-restart 2B"), true},
      {"4:2:0, a restart marker misnumbered past the middle", misnumbered, false},
      {"4:2:0 without its EOI", yuv420.substr(0, yuv420.size() - 2), true},
      {"4:2:0 cut in the middle", yuv420.substr(0, middle), false},
      {"4:2:0 cut 3 bytes before its end", yuv420.substr(0, yuv420.size() - 5), false},
      {"4:2:0 with an EOI in the middle", damaged(middle, "\xFF\xD9"), false},
      {"4:2:0 with a restart marker in the middle", damaged(middle, "\xFF\xD3"), false},
      {"4:2:0 with a code no table has in the middle",
       damaged(middle, std::string("\xFF\x00\xFF\x00\xFF\x00", 6)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples expected;
    const JpegReducedResult expected_result = DcEighth(c.jpeg, expected, OneThread());
    ASSERT_EQ(expected_result == JpegReducedResult::kDecoded, c.decodes);
    const size_t data_start = ScanDataStart(c.jpeg);
    const size_t data_size = c.jpeg.size() - data_start;
    SplitOutcome outcome;
    int starts = 0;
    int early_starts = 0;  // in the first half of the data
    int early_matches = 0;
    auto check = [&](size_t start, int64_t max_mcus, bool spread = false) {
      SCOPED_TRACE(start);
      const int matched = outcome.matched;
      Samples got;
      ASSERT_EQ(DcEighth(c.jpeg, got, SecondThreadAt(start, outcome, max_mcus)), expected_result);
      if (expected_result == JpegReducedResult::kDecoded) {
        ASSERT_EQ(got.bytes, expected.bytes);
      }
      ++starts;
      if (spread && (start - data_start) * 2 < data_size) {
        ++early_starts;
        early_matches += outcome.matched - matched;
      }
    };
    const std::string name = c.name;
    const bool noise = name.find("noise") != std::string::npos;  // a large file
    // Starts spread over the data, at an odd stride so that they fall at every bit offset of
    // the blocks in turn.
    const size_t stride = (data_size / 48) | 1;
    for (size_t start = data_start + 1; start <= c.jpeg.size(); start += stride) {
      check(start, INT64_MAX, true);
    }
    // Every start next to the start of the data, where both threads start together, and next to
    // the end of the data or the damage, where the threads meet the marker or the end of the
    // input at different times.
    for (size_t start = data_start + 1; start <= data_start + 8; ++start) check(start, INT64_MAX);
    for (size_t start = c.jpeg.size() - 24; start <= c.jpeg.size(); ++start) check(start, INT64_MAX);
    if (name.find("in the middle") != std::string::npos) {
      for (size_t start = middle - 24; start <= std::min(middle + 8, c.jpeg.size()); ++start) {
        check(start, INT64_MAX);
      }
    }
    // A second thread that stops after a few MCUs: the first reads on from there.
    for (size_t start = data_start + 3; start < c.jpeg.size(); start += (data_size / 16) | 1) {
      check(start, 9);
    }
    // And as a long scan is read: the second thread chooses its start while the first reads on.
    for (int run = 0; run < 8; ++run) {
      Samples got;
      ASSERT_EQ(DcEighth(c.jpeg, got, SecondThread(outcome)), expected_result);
      if (expected_result == JpegReducedResult::kDecoded) {
        ASSERT_EQ(got.bytes, expected.bytes);
      }
      ++starts;
    }
    if (!c.second_thread) {
      EXPECT_EQ(outcome.started, 0);
      continue;
    }
    // With restart markers it starts only where one follows the start.
    const bool restarts = name.find("restart") != std::string::npos;
    if (restarts) {
      EXPECT_GE(outcome.started, early_starts);
    } else {
      EXPECT_EQ(outcome.started, starts);
    }
    EXPECT_GT(outcome.resumed, 0);
    if (c.decodes && !noise) {
      EXPECT_GE(early_matches, early_starts * (restarts ? 1 : 0.9));
    }
  }
}

// The predictions' bound (2^28) at its edges: where the second thread's own predictions would
// pass it, it stops and the first reads on; where the first's are past it at the match, the first
// reads the whole scan. Every block's DC difference is +-32767, so that each takes whole bytes and
// the second thread can be started exactly at a block.
TEST(JpegScanSplit, HoldsThePredictionBound) {
  GreyFile f;
  f.blocks_across = 160;
  f.blocks_down = 64;
  f.dc = Lengthening({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const int blocks = f.blocks_across * f.blocks_down;  // 10240
  constexpr int kStep = 32767;  // the largest difference of category 15
  struct Case {
    const char* name;
    std::function<int(int)> difference;  // block b's DC difference
    int start;                           // the block the second thread starts at
    int matched;
    int resumed;
  };
  auto alternating = [](int b) { return b % 2 == 0 ? kStep : -kStep; };
  // From the second thread's start, 8192 rises of kStep make 2^28 - 8192; one more rise of 8192
  // lands exactly on 2^28, and a fall of as much on -2^28.
  auto toward_bound = [&](int sign, int last) {
    return [=](int b) {
      if (b < blocks - 8193) return alternating(b);
      return sign * (b == blocks - 1 ? last : kStep);
    };
  };
  const Case cases[] = {
      {"the second thread's predictions stay within the bound",
       [&](int b) { return b >= blocks - 8192 ? kStep : alternating(b); }, blocks - 8192, 1, 0},
      {"the second thread's predictions land on the bound", toward_bound(1, 8192),
       blocks - 8193, 1, 1},
      {"and on its negative", toward_bound(-1, 8192), blocks - 8193, 1, 1},
      {"the second thread's predictions pass it", toward_bound(1, kStep), blocks - 8193, 1, 1},
      {"the first thread's predictions are past it at the match",
       [&](int b) { return b < 8200 ? kStep : alternating(b); }, 9000, 0, 0},
      {"and then back within it", [&](int b) { return b < 8200 ? kStep : -kStep; }, 9000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.dc_values.clear();
    int value = 0;
    size_t start = 0;  // the start block's offset in the data
    for (int b = 0; b < blocks; ++b) {
      const int difference = c.difference(b);
      value += difference;
      f.dc_values.push_back(value);
      // A 16-bit DC code 0xFFFE, 15 value bits and a 1-bit end of block: FF FE FF FE for a rise
      // of kStep, FF FE 00 00 for a fall, each 0xFF followed by a stuffed zero.
      if (b < c.start) {
        ASSERT_EQ(std::abs(difference), kStep);
        start += difference > 0 ? 6 : 5;
      }
    }
    const std::string jpeg = WriteGrey(f);
    Samples expected;
    ASSERT_EQ(DcEighth(jpeg, expected, OneThread()), JpegReducedResult::kDecoded);
    ASSERT_EQ(expected.bytes, LibjpegEighth(jpeg).bytes);
    SplitOutcome outcome;
    Samples got;
    ASSERT_EQ(DcEighth(jpeg, got, SecondThreadAt(ScanDataStart(jpeg) + start, outcome)),
              JpegReducedResult::kDecoded);
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(outcome.matched, c.matched);
    EXPECT_EQ(outcome.resumed, c.resumed);
  }
}

// Data that end at a marker right after a whole MCU, with the second thread started just past
// the marker: the first thread's place at the end of its data is the second's at its start, but
// what follows for the first is the end of the data, and the file fails as on one thread.
TEST(JpegScanSplit, NeverMatchesPastTheEndOfTheData) {
  GreyFile f;
  f.blocks_across = 100;
  f.blocks_down = 10;
  f.dc = Lengthening({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // Differences of -32767: each block FF 00 FE 00 00 (see HoldsThePredictionBound).
  for (int b = 0; b < f.blocks_across * f.blocks_down; ++b) f.dc_values.push_back(-32767 * (b + 1));
  std::string jpeg = WriteGrey(f);
  const size_t end = ScanDataStart(jpeg) + 600 * 5;  // after block 600
  ASSERT_EQ(jpeg.substr(end, 5), std::string("\xFF\x00\xFE\x00\x00", 5));
  jpeg.insert(end, "\xFF\xD3");
  Samples expected;
  ASSERT_EQ(DcEighth(jpeg, expected, OneThread()), JpegReducedResult::kFailed);
  SplitOutcome outcome;
  Samples got;
  EXPECT_EQ(DcEighth(jpeg, got, SecondThreadAt(end + 2, outcome)), JpegReducedResult::kFailed);
  EXPECT_EQ(got.bytes, expected.bytes);
  EXPECT_EQ(outcome.started, 1);
  EXPECT_EQ(outcome.matched, 0);
}

}  // namespace
}  // namespace pixnib
