#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/jpeg/policy/jpeg_budget.h"
#include "imagelib/codecs/jpeg/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"
#include "support/decode.h"
#include "support/fixtures.h"
#include "support/jpeg_eighth.h"
#include "support/run_binary.h"
#include "support/sample_photo.h"

namespace pixnib {
namespace {

using test::DcEighth;
using test::GreyFile;
using test::Jpegtran;
using test::LibjpegEighth;
using test::Lengthening;
using test::Samples;
using test::Segment;
using test::Segments;
using test::Table;
using test::TableSegment;
using test::WriteGrey;

// Split DC scans with successive approximation, AC scans between the first DC scans and their
// refinements, and the last refinement interleaved.
std::string SplitScript(int components) {
  std::string script;
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 0 0 0 2;\n";
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 1 5 0 1;\n";
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 0 0 2 1;\n";
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 6 63 0 0;\n";
  std::string all;
  for (int c = 0; c < components; ++c) all += (c ? " " : "") + std::to_string(c);
  script += all + ": 0 0 1 0;\n";
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 1 5 1 0;\n";
  return script;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The JPEG decoder's rows at `shrink`; an empty picture when it fails.
RgbImage Decoded(const std::string& jpeg, int shrink) {
  test::RecordingSink sink;
  if (!test::DecodeBytes(PictureFormat::kJpeg, jpeg, sink, shrink)) return {};
  return sink.image();
}

struct Picture {
  const char* name;
  test::JpegOptions options;
  int components;
  double min_psnr;  // progressive files; 0: byte for byte
  bool smooth = false;  // a gradient rather than noise
  bool progressive_to_libjpeg = false;  // progressive files are left to libjpeg
};

// The frame's marker (0xC0 baseline, 0xC1 extended sequential, 0xC2 progressive...).
int FrameMarker(const std::string& jpeg) {
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const int marker = static_cast<uint8_t>(jpeg[at + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC) return marker;
    at += 2 + ((static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]));
  }
  return 0;
}

// One sequential scan for each component.
std::string SequentialScansScript(int components) {
  std::string script;
  for (int c = 0; c < components; ++c) script += std::to_string(c) + ": 0 63 0 0;\n";
  return script;
}

// The thumbnail the reduced-scale reader makes is libjpeg's 1/8 decode of the same coefficients stored
// as baseline: byte for byte for every sequential file, and for progressive files wherever libjpeg
// reads DC values only (the reader's own samples, and the decoder's RGB rows); close for
// progressive 4:2:0, whose chroma libjpeg scales with AC coefficients too.
TEST(JpegDcScans, GiveTheBaselineEighthForEveryScript) {
  using test::JpegColor;
  const Picture pictures[] = {
      {"4:4:4", {.color = JpegColor::kYCbCr, .subsample = false}, 3, 0},
      {"4:2:2", {.color = JpegColor::kYCbCr, .luma_h = 2, .luma_v = 1}, 3, 0},
      {"4:4:0", {.color = JpegColor::kYCbCr, .luma_h = 1, .luma_v = 2}, 3, 0},
      {"4:1:1", {.color = JpegColor::kYCbCr, .luma_h = 4, .luma_v = 1}, 3, 0},
      {"grey", {.color = JpegColor::kGrey}, 1, 0},
      {"rgb", {.color = JpegColor::kRgb}, 3, 0},
      {"cmyk", {.color = JpegColor::kCmyk}, 4, 0},
      {"plain cmyk", {.color = JpegColor::kCmyk, .adobe_marker = false}, 4, 0},
      {"ycck 4:2:2", {.color = JpegColor::kYcck, .luma_h = 2, .luma_v = 1}, 4, 0},
      {"4:2:0 noise", {.color = JpegColor::kYCbCr}, 3, 30},
      {"4:2:0 gradient", {.color = JpegColor::kYCbCr}, 3, 42, true},
      {"4:2:0 gradient, large quantisers", {.color = JpegColor::kYCbCr, .quality = 5}, 3, 30,
       true},
      {"luma 4 x 2 gradient", {.color = JpegColor::kYCbCr, .luma_h = 4, .luma_v = 2}, 3, 0, true,
       true},
      {"ycck 4:2:0", {.color = JpegColor::kYcck}, 4, 29},
  };
  enum class Kind { kSequential, kProgressive };
  struct Script {
    const char* name;
    std::string options;
    std::string (*script)(int components);
    Kind kind;
  };
  const Script scripts[] = {
      {"baseline, standard tables", "", nullptr, Kind::kSequential},
      {"baseline, optimised tables, restart every MCU", "-optimize -restart 1B", nullptr,
       Kind::kSequential},
      {"baseline, restart every 3 MCUs", "-restart 3B", nullptr, Kind::kSequential},
      {"a sequential scan per component", "-restart 5B", SequentialScansScript,
       Kind::kSequential},
      {"progressive", "-progressive", nullptr, Kind::kProgressive},
      {"restart every MCU", "-progressive -restart 1B", nullptr, Kind::kProgressive},
      {"restart every 2 rows, optimised", "-progressive -optimize -restart 2", nullptr,
       Kind::kProgressive},
      {"split and refined DC", "", SplitScript, Kind::kProgressive},
      {"split and refined DC, restarts", "-restart 3B", SplitScript, Kind::kProgressive},
  };
  for (const Picture& picture : pictures) {
    const test::EncodedPicture baseline = test::MakeJpeg(
        picture.smooth ? test::MakeGradient(203, 141) : test::MakeNoise(203, 141, 7),
        picture.options);
    ASSERT_FALSE(baseline.bytes.empty()) << picture.name;
    const Samples expected = LibjpegEighth(baseline.bytes);
    ASSERT_EQ(expected.width, 26) << picture.name;
    // jpegtran writes its own markers (an Adobe marker for every CMYK picture), so the baseline
    // the decoder reads is jpegtran's too.
    const RgbImage expected_rows = Decoded(Jpegtran(baseline.bytes, ""), 8);
    ASSERT_EQ(expected_rows.width, 26) << picture.name;
    for (const Script& script : scripts) {
      SCOPED_TRACE(std::string(picture.name) + ", " + script.name);
      const std::string rewritten = Jpegtran(
          baseline.bytes, script.options, script.script ? script.script(picture.components) : "");
      const bool progressive = script.kind == Kind::kProgressive;
      ASSERT_EQ(FrameMarker(rewritten) == 0xC2, progressive);
      const RgbImage rows = Decoded(rewritten, 8);
      ASSERT_EQ(rows.height, expected_rows.height);
      Samples got;
      if (progressive && picture.progressive_to_libjpeg) {
        EXPECT_EQ(DcEighth(rewritten, got), JpegReducedResult::kNotHandled);
        EXPECT_EQ(rows.pixels, expected_rows.pixels);
        continue;
      }
      ASSERT_EQ(DcEighth(rewritten, got), JpegReducedResult::kDecoded);
      ASSERT_EQ(got.width, expected.width);
      ASSERT_EQ(got.height, expected.height);
      ASSERT_EQ(got.channels, expected.channels);
      if (!progressive || picture.min_psnr == 0) {
        EXPECT_EQ(got.bytes, expected.bytes);
        EXPECT_EQ(rows.pixels, expected_rows.pixels);
      } else {
        EXPECT_GE(Psnr(got.bytes, expected.bytes), picture.min_psnr);
        EXPECT_GE(Psnr(rows.pixels, expected_rows.pixels), picture.min_psnr);
      }
    }
  }
}

// The index of the `n`th scan's segment.
size_t ScanSegment(const std::vector<std::string>& segments, int n) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (static_cast<uint8_t>(segments[i][1]) == 0xDA && n-- == 0) return i;
  }
  return segments.size();
}

std::string Join(const std::vector<std::string>& segments) {
  std::string joined;
  for (const std::string& segment : segments) joined += segment;
  return joined;
}

// Where the entropy-coded data of the `n`th scan begin (the last one's for -1).
size_t ScanData(const std::string& jpeg, int n) {
  const std::vector<std::string> segments = Segments(jpeg);
  size_t at = 0;
  size_t data = 0;
  for (const std::string& segment : segments) {
    if (static_cast<uint8_t>(segment[1]) == 0xDA) {
      data = at + 2 + ((static_cast<uint8_t>(segment[2]) << 8) | static_cast<uint8_t>(segment[3]));
      if (n-- == 0) return data;
    }
    at += segment.size();
  }
  return data;
}

// Complete data without the final EOI decode; a file cut anywhere earlier never does. Where the
// data end inside the last scan of a progression and that is an AC scan, which the reader steps
// over unread, it cannot tell the whole scan from one cut short: it says so, and the decoder then
// leaves the file to libjpeg, which decodes the one and fails the other, as at every other size.
TEST(JpegDcScans, DecodeCompleteDataWithoutEoiAndNothingCutShort) {
  const RgbImage noise = test::MakeNoise(45, 37, 3);
  const std::string baseline = test::MakeJpeg(noise, {.quality = 80, .subsample = false}).bytes;
  struct Case {
    const char* name;
    std::string jpeg;
    bool last_scan_skipped;
  };
  const Case cases[] = {
      {"baseline 4:2:0, restarts", Jpegtran(test::MakeJpeg(noise, {.quality = 80}).bytes,
                                            "-restart 1B"), false},
      {"a sequential scan per component", Jpegtran(baseline, "", SequentialScansScript(3)),
       false},
      {"last scan a DC refinement",
       Jpegtran(baseline, "-restart 1B",
                "0 1 2: 0 0 0 1;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n0 1 2: 0 0 1 0;\n"),
       false},
      {"last scan an AC scan", Jpegtran(baseline, "-progressive"), true},
      {"a first DC scan without successive approximation",
       Jpegtran(baseline, "", "0 1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& whole = c.jpeg;
    ASSERT_EQ(whole.substr(whole.size() - 2), "\xFF\xD9");
    Samples expected;
    ASSERT_EQ(DcEighth(whole, expected), JpegReducedResult::kDecoded);
    const RgbImage expected_rows = Decoded(whole, 8);
    ASSERT_GT(expected_rows.height, 0);
    const size_t last_scan_data = ScanData(whole, -1);
    for (size_t cut = 0; cut <= whole.size() - 2; ++cut) {
      const std::string part = whole.substr(0, cut);
      const bool complete = cut == whole.size() - 2;
      JpegReducedResult result = complete ? JpegReducedResult::kDecoded : JpegReducedResult::kFailed;
      if (c.last_scan_skipped && cut >= last_scan_data) {
        result = JpegReducedResult::kEndedInSkippedScan;
      }
      Samples got;
      const JpegReducedResult got_result = DcEighth(part, got);
      if (result == JpegReducedResult::kFailed) {  // or left to libjpeg before the first scan
        ASSERT_NE(got_result, JpegReducedResult::kDecoded) << "cut at " << cut;
        ASSERT_NE(got_result, JpegReducedResult::kEndedInSkippedScan) << "cut at " << cut;
      } else {
        ASSERT_EQ(got_result, result) << "cut at " << cut;
      }
      if (result == JpegReducedResult::kDecoded) {
        ASSERT_EQ(got.bytes, expected.bytes) << "cut at " << cut;
      } else if (result == JpegReducedResult::kEndedInSkippedScan) {
        ASSERT_TRUE(got.bytes.empty()) << "cut at " << cut;
      }
      // The decoder at 1/8: the rows of the whole file (libjpeg's 1/8 rows of these pictures,
      // which need no AC coefficient, are the reader's), or a failure.
      ASSERT_EQ(Decoded(part, 8).pixels, complete ? expected_rows.pixels : std::vector<uint8_t>{})
          << "cut at " << cut;
    }
  }
}

// Scans in an order no encoder writes, or too many of them, are refused, not decoded into a
// made-up picture, by the reader and by libjpeg's path; files this reader leaves to libjpeg are
// known before any row goes out.
TEST(JpegDcScans, RefuseBogusProgressionsAndLeaveOtherFilesAlone) {
  const RgbImage picture = test::MakeNoise(45, 37, 5);
  const std::string baseline = test::MakeJpeg(picture, {.subsample = false}).bytes;
  const std::vector<std::string> refined = Segments(
      Jpegtran(baseline, "",
               "0 1 2: 0 0 0 1;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n0 1 2: 0 0 1 0;\n"));
  std::vector<std::string> repeated = refined;
  repeated.insert(repeated.begin() + static_cast<long>(ScanSegment(refined, 0)),
                  refined[ScanSegment(refined, 0)]);
  std::vector<std::string> refinement_first = refined;
  refinement_first.erase(refinement_first.begin() + static_cast<long>(ScanSegment(refined, 0)));
  const std::vector<std::string> unrefined = Segments(Jpegtran(
      baseline, "", "0 1 2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n"));
  std::vector<std::string> repeated_unrefined = unrefined;
  repeated_unrefined.insert(repeated_unrefined.begin() + static_cast<long>(ScanSegment(unrefined, 0)),
                            unrefined[ScanSegment(unrefined, 0)]);
  std::vector<std::string> ac_first = refined;
  std::swap(ac_first[ScanSegment(refined, 0)], ac_first[ScanSegment(refined, 1)]);
  // A valid progression of more scans than the bound: every AC coefficient of each component
  // alone, in 9 steps of successive approximation. jpegtran writes at most 100 scans a file, so
  // the scans (each with its own Huffman tables) come from several files, after the first one's
  // DC scan.
  std::vector<std::string> many_scans;
  for (int c = 0; c < 3; ++c) {
    for (int first = 1; first < 64; first += 11) {
      std::string script = "0 1 2: 0 0 0 0;\n";
      for (int k = first; k < std::min(first + 11, 64); ++k) {
        const std::string band =
            std::to_string(c) + ": " + std::to_string(k) + " " + std::to_string(k) + " ";
        script += band + "0 8;\n";
        for (int al = 7; al >= 0; --al) {
          script += band + std::to_string(al + 1) + " " + std::to_string(al) + ";\n";
        }
      }
      std::vector<std::string> part = Segments(Jpegtran(baseline, "", script));
      part.pop_back();  // EOI
      const size_t dc_scan = ScanSegment(part, 0);
      if (many_scans.empty()) {
        many_scans.assign(part.begin(), part.begin() + static_cast<long>(dc_scan) + 1);
      }
      many_scans.insert(many_scans.end(), part.begin() + static_cast<long>(dc_scan) + 1,
                        part.end());
    }
  }
  many_scans.push_back("\xFF\xD9");

  struct Case {
    const char* name;
    std::string jpeg;
    JpegReducedResult result;
  };
  const Case cases[] = {
      {"as written", Join(refined), JpegReducedResult::kDecoded},
      {"the first DC scan twice", Join(repeated), JpegReducedResult::kFailed},
      {"the first DC scan twice, Al = 0", Join(repeated_unrefined), JpegReducedResult::kFailed},
      {"a refinement before the first DC scan", Join(refinement_first), JpegReducedResult::kFailed},
      {"an AC scan before the DC scan", Join(ac_first), JpegReducedResult::kFailed},
      {"1702 scans", Join(many_scans), JpegReducedResult::kFailed},
      {"baseline", baseline, JpegReducedResult::kDecoded},
      {"4 x 4 luma sampling",
       test::MakeJpeg(picture, {.color = test::JpegColor::kYCbCr, .luma_h = 4, .luma_v = 4})
           .bytes,
       JpegReducedResult::kNotHandled},
      {"arithmetic coding",
       test::MakeJpeg(picture, {.progressive = true, .arithmetic = true}).bytes,
       JpegReducedResult::kNotHandled},
      {"not a JPEG", "\x89PNG\r\n\x1a\n", JpegReducedResult::kNotHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples got;
    EXPECT_EQ(DcEighth(c.jpeg, got), c.result);
    if (c.result != JpegReducedResult::kDecoded) {
      EXPECT_TRUE(got.bytes.empty());
    }
    // libjpeg's path refuses what the reader refuses.
    for (const int shrink : {1, 2, 4, 8}) {
      if (c.result != JpegReducedResult::kFailed) break;
      test::RecordingSink sink;
      EXPECT_FALSE(test::DecodeBytes(PictureFormat::kJpeg, c.jpeg, sink, shrink)) << shrink;
    }
  }
}

// The index of the first segment of this marker.
size_t MarkerSegment(const std::vector<std::string>& segments, int marker) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (static_cast<uint8_t>(segments[i][1]) == marker) return i;
  }
  return segments.size();
}

// A file that names a component twice (in its frame or in a scan), has two frames or an unknown
// marker is left to libjpeg before any scan data are read, and the decoder's 1/8 outcome is
// libjpeg's: its rows where it reads the repeated ids as ids of their own, a failure where it
// refuses the file.
TEST(JpegDcScans, LeaveToLibjpegTheFilesItDoesNotTake) {
  const RgbImage picture = test::MakeNoise(45, 37, 9);
  const std::string full = test::MakeJpeg(picture, {.subsample = false}).bytes;
  const std::vector<std::string> segments = Segments(full);
  const size_t frame = MarkerSegment(segments, 0xC0);
  const size_t scan = ScanSegment(segments, 0);
  ASSERT_LT(frame, segments.size());
  ASSERT_LT(scan, segments.size());
  // Component 2 named by component 1's id in the scan, and also in the frame, where libjpeg
  // renames it to an id of its own but reads the scan's repeated id as that one.
  std::vector<std::string> scan_id_twice = segments;
  scan_id_twice[scan][7] = segments[scan][5];
  std::vector<std::string> frame_id_twice = scan_id_twice;
  frame_id_twice[frame][13] = segments[frame][10];
  std::vector<std::string> two_frames = segments;
  two_frames.insert(two_frames.begin() + static_cast<long>(frame), segments[frame]);
  std::vector<std::string> unknown_marker = segments;
  unknown_marker.insert(unknown_marker.begin() + static_cast<long>(frame),
                        std::string("\xFF\xF1\x00\x04\x00\x00", 6));
  const struct {
    const char* name;
    std::string jpeg;
    bool decodes;
  } cases[] = {
      {"a component id twice in the frame", Join(frame_id_twice), true},
      {"a component id twice in the scan", Join(scan_id_twice), false},
      {"two frames", Join(two_frames), false},
      {"an unknown marker", Join(unknown_marker), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples got;
    EXPECT_EQ(DcEighth(c.jpeg, got), JpegReducedResult::kNotHandled);
    EXPECT_TRUE(got.bytes.empty());
    const RgbImage rows = Decoded(c.jpeg, 8);
    if (!c.decodes) {
      EXPECT_EQ(rows.width, 0);
      continue;
    }
    const Samples expected = LibjpegEighth(c.jpeg);
    ASSERT_EQ(expected.channels, 3);
    EXPECT_EQ(rows.pixels, expected.bytes);
  }
}

// A JPEG that lacks only its final EOI decodes at every shrink, through libjpeg and through the
// reduced-scale reader, into the same rows as the whole file; cut anywhere earlier, it fails on every
// path, scan boundaries and a progressive file's last AC scan included. The photograph's last
// scan, an AC refinement of its luma, is cut 16 KiB before the end.
TEST(JpegDecoder, DecodesCompleteDataWithoutEoiAndFailsCutShort) {
  const std::string baseline =
      test::MakeJpeg(test::MakeNoise(45, 37, 9), {.quality = 80, .subsample = false}).bytes;
  const std::string photo =
      Jpegtran(test::ReadFile(test::SamplePhotoPath()), "-progressive");
  const std::string files[] = {
      baseline,
      test::MakeJpeg(test::MakeNoise(45, 37, 9), {.quality = 80}).bytes,
      Jpegtran(baseline, "-progressive"),
      Jpegtran(baseline, "-restart 1B",
               "0 1 2: 0 0 0 1;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n0 1 2: 0 0 1 0;\n"),
      photo,
  };
  ASSERT_LT(ScanData(photo, -1), photo.size() - 16384);
  for (const std::string& whole : files) {
    const bool is_photo = &whole == &files[4];
    ASSERT_EQ(whole.substr(whole.size() - 2), "\xFF\xD9");
    const std::vector<std::string> segments = Segments(whole);
    const size_t last_scan_data = ScanData(whole, -1);
    std::vector<size_t> cuts = {whole.size() - 3, whole.size() / 2, whole.size() / 5, 2,
                                (last_scan_data + whole.size()) / 2};
    if (is_photo) cuts.push_back(whole.size() - 16384);
    size_t at = 0;
    for (const std::string& segment : segments) {
      at += segment.size();
      if (at < whole.size() - 2) cuts.push_back(at);  // each segment's end
    }
    for (const int shrink : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << whole.size() << " bytes, 1/" << shrink);
      const RgbImage expected = Decoded(whole, shrink);
      ASSERT_GT(expected.height, 0);
      const RgbImage without_eoi = Decoded(whole.substr(0, whole.size() - 2), shrink);
      EXPECT_EQ(without_eoi.height, expected.height);
      // The photograph's 4:2:0 chroma: libjpeg's 1/8 rows of a file without its EOI read the AC
      // coefficients that the reader's estimate stands in for.
      if (!is_photo || shrink != 8) {
        EXPECT_EQ(without_eoi.pixels, expected.pixels);
      }
      for (const size_t cut : cuts) {
        test::RecordingSink sink;
        EXPECT_FALSE(test::DecodeBytes(PictureFormat::kJpeg, whole.substr(0, cut), sink, shrink))
            << "cut at " << cut;
      }
    }
  }
}

// DC values whose differences take every category up to 11 in turn, the values themselves
// staying within category 11.
std::vector<int> EveryCategory(size_t count) {
  std::vector<int> values;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int size = static_cast<int>(i % 12);
    value += ((i + i / 12) % 2 == 0 ? 1 : -1) * ((1 << size) - 1);  // back to 0 every 24
    values.push_back(value);
  }
  return values;
}

// Files at the edges of the tables, quantisers and markers: each decodes into libjpeg's 1/8 rows
// or is refused, as libjpeg's path refuses it, sequential and progressive alike.
TEST(JpegDcScans, MatchLibjpegAtTheEdgesOfTablesAndMarkers) {
  GreyFile long_dc;  // the DC table's codes run to 12 bits, past the 9-bit lookahead
  long_dc.dc_values = EveryCategory(32);
  GreyFile long_dc_progressive = long_dc;
  long_dc_progressive.progressive = true;
  GreyFile overfilled = long_dc;
  overfilled.dc.counts = {3};  // three codes of one bit
  overfilled.dc.values = {0, 1, 2};
  overfilled.dc_values.assign(32, 1);
  GreyFile full = overfilled;  // two codes of one bit: the second is all ones
  full.dc.counts = {2};
  full.dc.values = {0, 1};
  GreyFile dc_16 = long_dc;  // a DC table that lists 16, a difference no DC value has
  dc_16.dc = Lengthening({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16});
  GreyFile ac_256 = long_dc;  // an AC table of every byte: 256 codes, as many as a table holds
  ac_256.ac.counts = {1, 0, 0, 0, 0, 0, 0, 0, 255};
  ac_256.ac.values.resize(256);
  for (int value = 0; value < 256; ++value) ac_256.ac.values[static_cast<size_t>(value)] = static_cast<uint8_t>(value);
  ac_256.ac_values.assign(32, {{1, -1}, {2, 700}, {37, 1}, {38, -32767}, {63, 1}});
  GreyFile long_ac = long_dc;  // an AC code of 16 bits; a symbol and its bits past 13 bits
  long_ac.ac = Lengthening({0x00, 0xF0, 0x21, 0x0A, 0x02, 0x0F, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x11, 0x81, 0x01});
  ASSERT_EQ(long_ac.ac.Code(0x01).second, 16);
  ASSERT_EQ(long_ac.ac.Code(0x0A).second, 4);
  long_ac.ac_values.assign(32, {{1, -1}, {2, 700}, {37, 1}, {38, -32767}, {63, 1}});
  long_ac.ac_values[5] = {{49, 1}};
  long_ac.ac_values[6] = {};
  // Blocks coded to their last coefficients in symbols of two or three bits, so that one step
  // over the AC symbols would cross into the next block: it stops where the block does.
  GreyFile dense = long_dc;
  dense.ac = Lengthening({0x01, 0x00, 0x02, 0x11, 0xF0, 0x0A, 0x0F});
  for (size_t block = 0; block < dense.dc_values.size(); ++block) {
    std::vector<std::pair<int, int>> coefficients;
    const int last = 63 - static_cast<int>(block % 4);  // then an end of block, but at 63
    for (int k = 1; k <= last; ++k) {
      const int value = (k + static_cast<int>(block)) % 5 == 0 ? 3 : 1;
      coefficients.emplace_back(k, k % 2 == 0 ? value : -value);
    }
    dense.ac_values.push_back(std::move(coefficients));
  }
  GreyFile overfilled_progressive = overfilled;
  overfilled_progressive.progressive = true;
  GreyFile range_limit = long_dc;  // (DC x quantiser) / 8 wraps through libjpeg's range table
  range_limit.dc_quant = 4000;
  GreyFile negative_quant = long_dc;  // a 16-bit quantiser that libjpeg holds as negative
  negative_quant.dc_quant = 40000;
  GreyFile restarts = long_ac;  // every block an interval: the marker numbers wrap past 7
  restarts.restart_interval = 1;
  GreyFile odd_restarts = long_ac;
  odd_restarts.restart_interval = 3;
  GreyFile standard_dc = long_dc;  // the JPEG standard's luma DC table, left out of the file
  standard_dc.dc.counts = {0, 1, 5, 1, 1, 1, 1, 1, 1};
  standard_dc.dc_table_written = false;
  GreyFile out_of_sequence = restarts;
  out_of_sequence.skipped_restart = 9;
  GreyFile out_of_sequence_progressive = long_dc_progressive;
  out_of_sequence_progressive.restart_interval = 1;
  out_of_sequence_progressive.skipped_restart = 9;
  struct Case {
    const char* name;
    GreyFile file;
    bool decodes;
  };
  const Case cases[] = {
      {"DC codes past the lookahead", long_dc, true},
      {"DC codes past the lookahead, progressive", long_dc_progressive, true},
      {"an overfilled DC table", overfilled, false},
      {"an overfilled DC table, progressive", overfilled_progressive, false},
      {"a DC table whose codes fill the code space", full, false},
      {"a DC table that lists 16", dc_16, false},
      {"an AC table of 256 codes", ac_256, true},
      {"AC codes of 16 bits", long_ac, true},
      {"blocks coded to their last coefficients", dense, true},
      {"a DC quantiser at the range limit", range_limit, true},
      {"a DC quantiser above 32767", negative_quant, true},
      {"no DC table", standard_dc, true},
      {"a restart every block", restarts, true},
      {"a restart every 3 blocks", odd_restarts, true},
      {"a restart marker out of sequence", out_of_sequence, false},
      {"a restart marker out of sequence, progressive", out_of_sequence_progressive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = WriteGrey(c.file);
    Samples got;
    const JpegReducedResult result = DcEighth(jpeg, got);
    for (const int shrink : {1, 8}) {
      test::RecordingSink sink;
      EXPECT_EQ(test::DecodeBytes(PictureFormat::kJpeg, jpeg, sink, shrink), c.decodes) << shrink;
    }
    if (!c.decodes) {
      EXPECT_EQ(result, JpegReducedResult::kFailed);
      EXPECT_EQ(LibjpegEighth(jpeg).height, 0);
      continue;
    }
    ASSERT_EQ(result, JpegReducedResult::kDecoded);
    const Samples expected = LibjpegEighth(jpeg);
    ASSERT_EQ(expected.width, c.file.blocks_across);
    EXPECT_EQ(got.bytes, expected.bytes);
  }
}

// 4:2:0 chroma through the 2 x 2 transform where its arithmetic overflows: quantisers of 255 on
// coefficients coded for quantisers of 1 make dequantised values past 16 bits and sums past the
// first pass's 16-bit range.
TEST(JpegDcScans, MatchLibjpegsTwoByTwoTransformWhereItOverflows) {
  std::string jpeg = test::MakeJpeg(test::MakeNoise(64, 48, 11), {.quality = 100}).bytes;
  for (size_t at = 2; at + 4 < jpeg.size() && static_cast<uint8_t>(jpeg[at + 1]) != 0xDA;) {
    const size_t length =
        (static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]);
    if (static_cast<uint8_t>(jpeg[at + 1]) == 0xDB) {
      for (size_t table = at + 4; table < at + 2 + length; table += 65) {
        ASSERT_EQ(jpeg[table] & 0xF0, 0);  // 8-bit entries
        for (size_t i = 1; i <= 64; ++i) jpeg[table + i] = '\xFF';
      }
    }
    at += 2 + length;
  }
  Samples got;
  ASSERT_EQ(DcEighth(jpeg, got), JpegReducedResult::kDecoded);
  const Samples expected = LibjpegEighth(jpeg);
  ASSERT_EQ(expected.width, 8);
  EXPECT_EQ(got.bytes, expected.bytes);
  int clamped = 0;
  for (uint8_t sample : got.bytes) clamped += sample == 0 || sample == 255;
  EXPECT_GT(clamped, 0);
}

// A progressive picture of one MCU, every block empty, its components sampled by `factors`
// (0x11: 1 x 1, 0x22: 2 x 2...): a DC scan of each component alone, then `ac_scans` scans of
// component `ac_component`, each AC coefficient alone in 8 steps of successive approximation.
std::string EmptyProgressive(const std::vector<int>& factors, int ac_component, int ac_scans) {
  Table one_code;
  one_code.counts = {1};
  one_code.values = {0};  // DC: no difference; AC: end of band
  int max_h = 1;
  int max_v = 1;
  for (const int f : factors) {
    max_h = std::max(max_h, f >> 4);
    max_v = std::max(max_v, f & 15);
  }
  std::string frame{8, 0, static_cast<char>(8 * max_v), 0, static_cast<char>(8 * max_h),
                    static_cast<char>(factors.size())};
  for (size_t c = 0; c < factors.size(); ++c) {
    frame += std::string{static_cast<char>(c + 1), static_cast<char>(factors[c]), 0};
  }
  std::string jpeg = "\xFF\xD8" + Segment(0xDB, std::string(65, '\x01').replace(0, 1, 1, '\0')) +
                     Segment(0xC2, frame) + TableSegment(0x00, one_code) +
                     TableSegment(0x10, one_code);
  // One code bit 0 per block, padded with ones.
  const auto data = [&](int component) {
    const int blocks = (factors[static_cast<size_t>(component)] >> 4) *
                       (factors[static_cast<size_t>(component)] & 15);
    std::string bytes(static_cast<size_t>((blocks + 7) / 8), '\0');
    if (blocks % 8 != 0) bytes.back() = static_cast<char>(0xFF >> (blocks % 8));
    return bytes;
  };
  for (size_t c = 0; c < factors.size(); ++c) {
    jpeg += Segment(0xDA, std::string{1, static_cast<char>(c + 1), 0, 0, 0, 0}) +
            data(static_cast<int>(c));
  }
  const char id = static_cast<char>(ac_component + 1);
  for (int k = 1, done = 0; done < ac_scans; ++k) {
    for (int step = 0; step < 8 && done < ac_scans; ++step, ++done) {
      const int ah = step == 0 ? 0 : 8 - step;
      const int al = 7 - step;
      jpeg += Segment(0xDA, std::string{1, id, 0, static_cast<char>(k), static_cast<char>(k),
                                        static_cast<char>(ah << 4 | al)}) + data(ac_component);
    }
  }
  return jpeg + "\xFF\xD9";
}

// Scans are counted by the blocks they visit, on both paths: up to kMaxJpegBlockPasses times the
// picture's blocks decode, one block more is refused (a grey picture of one block; 4:2:0, whose
// chroma scans visit one block of six), as are hundreds of scans over every block. The bound of
// kMaxJpegScans scans holds beside it, for scans of a component that holds few of the blocks (a
// 1 x 1 component beside two of 4 x 4, left to libjpeg at 1/8 too).
TEST(JpegDcScans, HoldTheBlockBudgetAndTheScanBoundExactly) {
  const int64_t grey_budget = kMaxJpegBlockPasses;
  const int64_t yuv420_budget = 6 * kMaxJpegBlockPasses;
  const int small_budget = kMaxJpegScans - 3;
  ASSERT_LE(33 + small_budget, 33 * kMaxJpegBlockPasses);  // DC scans: 16 + 16 + 1 blocks
  const struct {
    std::vector<int> factors;
    int ac_component;
    int64_t ac_scans;
    bool decodes;
    JpegReducedResult dc_reader;
  } cases[] = {
      {{0x11}, 0, grey_budget - 1, true, JpegReducedResult::kDecoded},
      {{0x11}, 0, grey_budget, false, JpegReducedResult::kFailed},
      {{0x11}, 0, 400, false, JpegReducedResult::kFailed},
      {{0x22, 0x11, 0x11}, 1, yuv420_budget - 6, true, JpegReducedResult::kDecoded},
      {{0x22, 0x11, 0x11}, 1, yuv420_budget - 5, false, JpegReducedResult::kFailed},
      {{0x22, 0x11, 0x11}, 0, 400, false, JpegReducedResult::kFailed},
      {{0x44, 0x44, 0x11}, 2, small_budget, true, JpegReducedResult::kNotHandled},
      {{0x44, 0x44, 0x11}, 2, small_budget + 1, false, JpegReducedResult::kNotHandled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.factors.size() << " components, " << c.ac_scans
                                    << " AC scans");
    const std::string jpeg =
        EmptyProgressive(c.factors, c.ac_component, static_cast<int>(c.ac_scans));
    Samples got;
    EXPECT_EQ(DcEighth(jpeg, got), c.dc_reader);
    for (const int shrink : {1, 8}) {
      test::RecordingSink sink;
      EXPECT_EQ(test::DecodeBytes(PictureFormat::kJpeg, jpeg, sink, shrink), c.decodes) << shrink;
    }
  }
}

// Real encoders' progressions stay within the block budget on both paths: every progressive
// fuzz seed, and the heaviest script measured for it (grey, three steps of successive
// approximation, the first AC step in five bands: 11 times the blocks).
TEST(JpegDcScans, DecodeEveryRealProgression) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(PIXNIB_SOURCE_DIR "/fuzz/corpus")) {
    if (entry.path().extension() != ".jpg") continue;
    std::string jpeg = test::ReadFile(entry.path().string());
    if (FrameMarker(jpeg) == 0xC2) files.emplace_back(entry.path().string(), std::move(jpeg));
  }
  ASSERT_FALSE(files.empty());
  const std::string heavy =
      "0: 0 0 0 2;\n0: 1 2 0 3;\n0: 3 5 0 3;\n0: 6 9 0 3;\n0: 10 20 0 3;\n0: 21 63 0 3;\n"
      "0: 1 63 3 2;\n0: 0 0 2 1;\n0: 1 63 2 1;\n0: 0 0 1 0;\n0: 1 63 1 0;\n";
  const std::string grey = test::MakeJpeg(test::MakeNoise(40, 24, 5), {.quality = 90}).bytes;
  files.emplace_back("heavy script", Jpegtran(grey, "-grayscale", heavy));
  for (const auto& [name, jpeg] : files) {
    for (const int shrink : {1, 8}) {
      EXPECT_GT(Decoded(jpeg, shrink).height, 0) << name << " at 1/" << shrink;
    }
  }
}

// libjpeg's coefficient buffer counts every component's blocks padded to whole MCUs: 4:2:2 of
// 1024 x 1024 MCUs of 4 blocks is exactly the bound, wherever the picture's edge falls in the
// last MCU; an MCU more is past it. Grey of 16384 x 16384 (the most pixels) is at it too. At
// 8177 x 16385 the padding decides: 537,133,056 bytes padded, 536,870,784 without it.
TEST(JpegWorkBudget, BoundsTheCoefficientBufferAsLibjpegPadsIt) {
  const std::vector<JpegSampling> yuv422 = {{2, 1}, {1, 1}, {1, 1}};
  const std::vector<JpegSampling> grey = {{1, 1}};
  const struct {
    int64_t width;
    int64_t height;
    const std::vector<JpegSampling>& components;
    bool allowed;
  } cases[] = {
      {16384, 8192, yuv422, true},   {16369, 8185, yuv422, true},
      {16385, 8192, yuv422, false},  {16384, 8193, yuv422, false},
      {16384, 16384, grey, true},    {16384, 16385, grey, false},
      {8177, 16385, yuv422, false},
  };
  for (const auto& c : cases) {
    const JpegWorkBudget budget(c.width, c.height, c.components);
    EXPECT_EQ(budget.CoefficientsAllowed(), c.allowed) << c.width << " x " << c.height;
  }
  EXPECT_EQ(JpegWorkBudget(16384, 8192, yuv422).CoefficientBytes(), kMaxJpegCoefficientBytes);
}

// The decoder reads a file once, front to back: once the header has been read, wiping it on disk
// changes nothing, whichever path decodes the rows, also where the header runs past the input's
// buffer.
TEST(JpegDecoder, ReadsTheHeaderFromTheFileOnce) {
  const RgbImage noise = test::MakeNoise(45, 37, 13);
  const std::string baseline = test::MakeJpeg(noise, {.quality = 80}).bytes;
  std::string comments;  // three segments of 65533 bytes: past the first 64 KiB buffer
  for (int i = 0; i < 3; ++i) comments += Segment(0xFE, std::string(65533, static_cast<char>('a' + i)));
  const std::string files[] = {
      baseline,
      Jpegtran(baseline, "-progressive"),
      test::MakeJpeg(noise, {.progressive = true, .arithmetic = true}).bytes,  // left to libjpeg
      "\xFF\xD8" + comments + baseline.substr(2),
  };
  test::TempDir dir;
  for (const std::string& jpeg : files) {
    const size_t header = ScanData(jpeg, 0);
    for (const int shrink : {1, 8}) {
      SCOPED_TRACE(testing::Message() << jpeg.size() << " bytes, 1/" << shrink);
      const RgbImage expected = Decoded(jpeg, shrink);
      ASSERT_GT(expected.height, 0);
      ASSERT_TRUE(test::WriteFile(dir.File("in.jpg"), jpeg));
      InputReader reader = InputReader::OpenFile(dir.File("in.jpg"));
      const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(PictureFormat::kJpeg, reader);
      PictureHeader picture;
      ASSERT_TRUE(decoder->ReadHeader(picture));
      ASSERT_TRUE(test::WriteFile(dir.File("in.jpg"),
                                  std::string(header, '\0') + jpeg.substr(header)));
      test::RecordingSink sink;
      ASSERT_TRUE(decoder->DecodeRows(shrink, sink));
      EXPECT_EQ(sink.image().pixels, expected.pixels);
    }
  }
}

}  // namespace
}  // namespace pixnib
