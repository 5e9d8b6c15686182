/*
 * Checks the JPEG codec through test helpers. Generated gradients are encoded in many colour and
 * coding variants, then decoded at the shrink factor asked for, and the layout, row count and
 * pixels are checked within each variant's tolerance. Frame headers are patched in place to check
 * that bad sizes are refused before any row starts. The encoder is checked for chroma sampling by
 * quality, for matching output when rows are fed one at a time, and for refusing bad input.
 * BoxShrink gives the reference for shrunk decodes, and FrameSizeOffset finds the header fields
 * that WithFrameSize rewrites and SamplingFactors reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/jpeg/jpeg_encoder.h"
#include "support/image_collector.h"
#include "support/decode.h"
#include "support/fixtures.h"

namespace pixnib {
namespace {

// The picture each shrink-on-load factor should give: the mean of each s x s block (blocks cut
// short at the right and bottom edges).
RgbImage BoxShrink(const RgbImage& image, int s) {
  RgbImage small;
  // Rounding up keeps the partial blocks at the right and bottom edges: 203 x 101 at s = 8 gives
  // 26 x 13, and the last column of blocks is 3 pixels wide.
  small.Allocate((image.width + s - 1) / s, (image.height + s - 1) / s);
  for (int32_t y = 0; y < small.height; ++y) {
    for (int32_t x = 0; x < small.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        int count = 0;
        for (int32_t sy = y * s; sy < std::min(image.height, (y + 1) * s); ++sy) {
          for (int32_t sx = x * s; sx < std::min(image.width, (x + 1) * s); ++sx) {
            sum += image.Row(sy)[sx * 3 + c];
            ++count;
          }
        }
        // Rounded mean of the block. count is never zero, because every block starts inside the
        // image. Example: sum 10 over 4 pixels gives (10 + 2) / 4 = 3.
        small.Row(y)[x * 3 + c] = static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return small;
}

struct VariantCase {
  const char* name;
  test::JpegOptions options;
  int tolerance;  // largest channel difference that coding loss explains
};

TEST(JpegDecoder, GivesRgbForEveryVariant) {
  using test::JpegColor;
  const VariantCase cases[] = {
      {"ycbcr 4:2:0", {.color = JpegColor::kYCbCr}, 12},
      {"ycbcr 4:4:4", {.color = JpegColor::kYCbCr, .subsample = false}, 8},
      {"grey", {.color = JpegColor::kGrey}, 6},
      {"rgb", {.color = JpegColor::kRgb}, 8},
      {"inverted cmyk", {.color = JpegColor::kCmyk}, 10},
      {"plain cmyk", {.color = JpegColor::kCmyk, .adobe_marker = false}, 10},
      {"ycck", {.color = JpegColor::kYcck}, 14},
      {"progressive", {.color = JpegColor::kYCbCr, .progressive = true}, 12},
      {"arithmetic", {.color = JpegColor::kYCbCr, .arithmetic = true}, 12},
      {"progressive arithmetic cmyk",
       {.color = JpegColor::kCmyk, .progressive = true, .arithmetic = true}, 10},
  };
  const RgbImage source = test::MakeGradient(61, 37);
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedPicture jpeg = test::MakeJpeg(source, c.options);
    ASSERT_FALSE(jpeg.bytes.empty());
    test::RecordingSink sink;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kJpeg, jpeg.bytes, sink));
    EXPECT_EQ(sink.rows(), 37);
    // The reference is the helper's expected picture for this variant, so the tolerance covers
    // decoding loss of that variant's coding only.
    EXPECT_LE(test::MaxDifference(sink.image(), jpeg.expected), c.tolerance);
  }
}

TEST(JpegDecoder, ShrinksOnLoadAndReportsTheOwnSize) {
  struct Case {
    int accepted;  // what the decoder is asked for
    int shrink;    // what the decoder uses
    bool progressive;
  };
  // The last case asks for 3, which the decoder does not use: it falls back to 1, and the layout
  // must say so.
  const Case cases[] = {{1, 1, false}, {2, 2, false}, {4, 4, true},
                        {8, 8, false}, {8, 8, true},  {3, 1, false}};
  const RgbImage source = test::MakeGradient(203, 101);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shrink " << c.accepted << " progressive " << c.progressive);
    const test::EncodedPicture jpeg =
        test::MakeJpeg(source, {.subsample = false, .progressive = c.progressive});
    test::RecordingSink sink;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kJpeg, jpeg.bytes, sink, c.accepted));
    const PictureLayout& layout = sink.layout();
    EXPECT_EQ(layout.width, 203);
    EXPECT_EQ(layout.height, 101);
    EXPECT_EQ(layout.shrink, c.shrink);
    // Rounds up the same way as BoxShrink, so a shrink of 8 gives 26 columns and 13 rows for 203 x
    // 101.
    EXPECT_EQ(layout.rows_width, (203 + c.shrink - 1) / c.shrink);
    EXPECT_EQ(layout.rows_height, (101 + c.shrink - 1) / c.shrink);
    EXPECT_EQ(sink.rows(), layout.rows_height);
    // Compared with the box mean of the coded picture, not the source, so coding loss and scaling
    // error are not counted twice.
    EXPECT_LE(test::MaxDifference(sink.image(), BoxShrink(jpeg.expected, c.shrink)), 10);
  }
}

// Offsets of the frame header's height and width fields.
size_t FrameSizeOffset(const std::string& jpeg) {
  // Starts past the 2-byte SOI and keeps i + 9 (the component count) in range. It matches only the
  // SOF0 and SOF2 markers. Offset 0 can never be a match, so 0 means no frame was found.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const uint8_t marker = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) return i + 5;
  }
  return 0;
}

std::string WithFrameSize(std::string jpeg, int width, int height) {
  const size_t at = FrameSizeOffset(jpeg);
  // The frame header stores height before width, each as big-endian 16 bits: 16385 is written as
  // 0x40, 0x01.
  jpeg[at] = static_cast<char>(height >> 8);
  jpeg[at + 1] = static_cast<char>(height & 0xFF);
  jpeg[at + 2] = static_cast<char>(width >> 8);
  jpeg[at + 3] = static_cast<char>(width & 0xFF);
  return jpeg;
}

TEST(JpegDecoder, RefusesOversizedAndEmptyPicturesBeforeDecoding) {
  const RgbImage source = test::MakeGradient(16, 16);
  const std::string baseline = test::MakeJpeg(source).bytes;
  // 16000 x 16000 is inside the pixel budget, but its progressive coefficients at full chroma
  // resolution need 1.5 GB: more than libjpeg may use.
  const std::string progressive = test::MakeJpeg(source, {.subsample = false, .progressive = true}).bytes;
  const std::string cases[] = {
      WithFrameSize(baseline, 65000, 65000),
      WithFrameSize(baseline, 16385, 16384),
      WithFrameSize(baseline, 16, 0),
      WithFrameSize(progressive, 16000, 16000),
  };
  for (const std::string& jpeg : cases) {
    test::RecordingSink sink;
    EXPECT_FALSE(test::DecodeBytes(PictureFormat::kJpeg, jpeg, sink));
    // No start on the sink means the refusal came from the header alone, before any row was
    // decoded.
    EXPECT_EQ(sink.starts(), 0);
  }
}

TEST(JpegDecoder, HarmlessWarningsDoNotFailTheDecode) {
  const test::EncodedPicture jpeg = test::MakeJpeg(test::MakeGradient(40, 30));
  // Stray bytes after the JFIF segment: libjpeg warns about extraneous data and carries on.
  std::string padded = jpeg.bytes;
  // 20 is the 2-byte SOI plus an 18-byte JFIF segment, so a marker must begin here. The stray
  // bytes then go between two segments.
  ASSERT_EQ(static_cast<uint8_t>(padded[20]), 0xFF);
  padded.insert(20, std::string("\x00\x17\x2A", 3));
  ImageCollector collector;
  ASSERT_TRUE(test::DecodeBytes(PictureFormat::kJpeg, padded, collector));
  EXPECT_LE(test::MaxDifference(collector.image(), jpeg.expected), 12);
}

// The sampling factors of the frame header's components, as "HxV" strings.
std::vector<std::string> SamplingFactors(const std::string& jpeg) {
  const size_t at = FrameSizeOffset(jpeg);
  std::vector<std::string> factors;
  // at - 4 is the marker byte itself (at = marker position + 4), so any frame other than SOF0
  // gives no factors.
  if (at == 0 || static_cast<uint8_t>(jpeg[at - 4]) != 0xC0) return factors;  // not baseline
  const int components = static_cast<uint8_t>(jpeg[at + 4]);
  for (int c = 0; c < components; ++c) {
    // The component entries start at at + 5, three bytes each (id, packed factors, table). The
    // packed byte holds horizontal in its high nibble and vertical in its low one, so 0x22 reads
    // "2x2".
    const auto packed = static_cast<uint8_t>(jpeg[at + 5 + c * 3 + 1]);
    factors.push_back(std::to_string(packed >> 4) + "x" + std::to_string(packed & 15));
  }
  return factors;
}

TEST(JpegEncoder, RoundTripsWithChromaByQuality) {
  struct Case {
    int quality;
    std::vector<std::string> factors;
    int tolerance;
  };
  const std::vector<std::string> subsampled = {"2x2", "1x1", "1x1"};
  const std::vector<std::string> full = {"1x1", "1x1", "1x1"};
  // Qualities below 90 give 4:2:0 and 90 or more give full chroma; 0 and 101 behave like 1 and
  // 100. A tolerance of 255 bounds nothing.
  const Case cases[] = {{1, subsampled, 255}, {75, subsampled, 16}, {89, subsampled, 12},
                        {90, full, 8},        {100, full, 3},       {0, subsampled, 255},
                        {101, full, 3}};
  const RgbImage source = test::MakeGradient(45, 29);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quality " << c.quality);
    // value_or turns a refused encode into an empty string, which the assertion below reports.
    const std::string jpeg = EncodeJpeg(source, c.quality).value_or("");
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(SamplingFactors(jpeg), c.factors);
    ImageCollector collector;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kJpeg, jpeg, collector));
    EXPECT_LE(test::MaxDifference(collector.image(), source), c.tolerance);
  }
}

// Rows encoded as they come give the same file as the whole picture, and a picture whose rows did
// not all come gives none.
TEST(JpegEncoder, RowsAsTheyComeMakeTheSameFileAndAllAreNeeded) {
  const RgbImage source = test::MakeGradient(45, 29);
  const PictureLayout layout{45, 29, 45, 29, 1};
  // 28 rows leaves the last of the 29 rows unsent.
  for (const int32_t rows : {29, 28}) {
    SCOPED_TRACE(rows);
    JpegRowEncoder encoder(80);
    ASSERT_TRUE(encoder.Start(layout));
    for (int32_t y = 0; y < rows; ++y) encoder.PutRow(source.Row(y));
    const std::optional<std::string> jpeg = encoder.Finish();
    if (rows == source.height) {
      // The row encoder must give the same bytes as the one-shot encoder at the same quality.
      EXPECT_EQ(jpeg, EncodeJpeg(source, 80));
    } else {
      EXPECT_FALSE(jpeg.has_value());
    }
  }
}

TEST(JpegEncoder, RefusesPicturesItCannotWrite) {
  RgbImage empty;
  RgbImage short_block;
  short_block.width = 4;
  short_block.height = 4;
  // 10 bytes where 4 x 4 x 3 = 48 are needed.
  short_block.pixels.resize(10);
  RgbImage too_wide;
  // 70000 is more than the 65535 that the frame header's 16-bit width can hold.
  too_wide.Allocate(70000, 1);
  for (const RgbImage* image : {&empty, &short_block, &too_wide}) {
    EXPECT_FALSE(EncodeJpeg(*image, 80).has_value());
  }
}

}  // namespace
}  // namespace pixnib
