// Interlaced PNGs: the decoder's streamed rows against the whole-picture way of reading them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/adam7_oracle.h"
#include "support/decode.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using test::PngColor;

// Every sample a decoder hands on, from 8-bit rows or 16-bit rows alike.
class SampleSink : public RowSink, public WideRowSink {
 public:
  bool Start(const PictureLayout& layout) override {
    layout_ = layout;
    return true;
  }
  void PutRow(const uint8_t* rgb) override {
    samples_.insert(samples_.end(), rgb, rgb + RowSize());
  }
  void PutRow(const uint16_t* rgb) override {
    samples_.insert(samples_.end(), rgb, rgb + RowSize());
  }
  const PictureLayout& layout() const { return layout_; }
  const std::vector<uint16_t>& samples() const { return samples_; }

 private:
  size_t RowSize() const { return static_cast<size_t>(layout_.rows_width) * 3; }
  PictureLayout layout_;
  std::vector<uint16_t> samples_;
};

struct Rows {
  bool decoded = false;
  bool wide = false;
  std::vector<uint16_t> samples;
};

// `wide_sink`: 16-bit rows are asked for where the picture has them.
Rows DecodePng(const std::string& png, bool wide_sink) {
  SampleSink sink;
  Rows rows;
  rows.decoded = wide_sink ? test::DecodeBytesAsStored(PictureFormat::kPng, png, sink, sink)
                           : test::DecodeBytes(PictureFormat::kPng, png, static_cast<RowSink&>(sink));
  rows.wide = sink.layout().format == SampleFormat::kSixteenBit;
  rows.samples = sink.samples();
  return rows;
}

// The streamed rows of `png` (interlaced) equal the plain path's rows of the whole-picture
// oracle's copy: as 16-bit rows for 16-bit samples, and as bytes.
void ExpectStreamedRowsEqualTheOracle(const std::string& png) {
  const std::string plain = test::DeinterlacedPng(png);
  ASSERT_FALSE(plain.empty());
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide sink" : "byte sink");
    const Rows expected = DecodePng(plain, wide);
    const Rows got = DecodePng(png, wide);
    ASSERT_TRUE(expected.decoded);
    ASSERT_TRUE(got.decoded);
    EXPECT_EQ(got.wide, expected.wide);
    ASSERT_EQ(got.samples, expected.samples);
    if (!got.wide) break;  // 8-bit samples: the byte rows were just compared
  }
}

struct Format {
  const char* name;
  PngColor color;
  int depth;
};
constexpr Format kFormats[] = {
    {"grey 1", PngColor::kGrey, 1},        {"grey 2", PngColor::kGrey, 2},
    {"grey 4", PngColor::kGrey, 4},        {"grey 8", PngColor::kGrey, 8},
    {"grey 16", PngColor::kGrey, 16},      {"rgb 8", PngColor::kRgb, 8},
    {"rgb 16", PngColor::kRgb, 16},        {"palette 1", PngColor::kPalette, 1},
    {"palette 2", PngColor::kPalette, 2},  {"palette 4", PngColor::kPalette, 4},
    {"palette 8", PngColor::kPalette, 8},  {"grey alpha 8", PngColor::kGreyAlpha, 8},
    {"grey alpha 16", PngColor::kGreyAlpha, 16}, {"rgba 8", PngColor::kRgba, 8},
    {"rgba 16", PngColor::kRgba, 16},
};

test::RgbaImage Picture(const Format& format, int32_t width, int32_t height) {
  if (format.color == PngColor::kPalette) {
    return test::AddAlpha(test::MakeBlocks(width, height, 1 << format.depth), test::Opaque);
  }
  return test::AddAlpha(test::MakeNoise(width, height, 11), test::AlphaRamp);
}

// Every colour type and depth at a size where every pass is partial, with every filter; and
// every size from 1 x 1 to 9 x 9 (where passes are partial or empty, and an empty pass holds no
// bytes at all) for each sample layout: samples within bytes, of one byte, and of two.
TEST(PngAdam7, StreamedRowsEqualTheWholePicturePath) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const test::PngOptions options{.color = format.color,
                                   .bit_depth = format.depth,
                                   .interlaced = true,
                                   .filter = test::PngFilter::kAdaptive};
    const test::EncodedPicture png = test::MakePng(Picture(format, 45, 37), options);
    ASSERT_FALSE(png.bytes.empty());
    ExpectStreamedRowsEqualTheOracle(png.bytes);
    const std::string_view name = format.name;
    if (name != "grey 1" && name != "palette 2" && name != "grey 4" && name != "rgb 8" &&
        name != "rgba 16") {
      continue;
    }
    for (int32_t height = 1; height <= 9; ++height) {
      for (int32_t width = 1; width <= 9; ++width) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const test::EncodedPicture small = test::MakePng(Picture(format, width, height), options);
        ASSERT_FALSE(small.bytes.empty());
        ExpectStreamedRowsEqualTheOracle(small.bytes);
      }
    }
  }
}

// Passes whose rows are wider than a batch (the seventh here) are unfiltered a piece at a time,
// and passes wider than a run of spread pixels are spread run by run.
TEST(PngAdam7, WideRowsEqualTheWholePicturePath) {
  const struct {
    const char* name;
    Format format;
    int32_t width;
  } cases[] = {{"rgb 8", kFormats[5], 50003}, {"rgba 16", kFormats[14], 20011},
               {"grey 2", kFormats[1], 600011}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedPicture png =
        test::MakePng(Picture(c.format, c.width, 5), {.color = c.format.color,
                                                      .bit_depth = c.format.depth,
                                                      .interlaced = true,
                                                      .filter = test::PngFilter::kAdaptive});
    ASSERT_FALSE(png.bytes.empty());
    ExpectStreamedRowsEqualTheOracle(png.bytes);
  }
}

// The resumed inflaters step over the chunk framing wherever a pass starts: image data in chunks
// of 1 and 7 bytes, each followed by an empty chunk.
TEST(PngAdam7, PassesResumeAcrossChunkBoundaries) {
  const test::EncodedPicture png = test::MakePng(
      Picture(kFormats[13], 23, 19), {.color = PngColor::kRgba, .interlaced = true});
  ASSERT_FALSE(png.bytes.empty());
  for (const size_t piece : {size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    std::string split(png.bytes, 0, 8);
    std::string data;
    for (size_t at = 8; at + 12 <= png.bytes.size();) {
      uint32_t length = 0;
      for (size_t i = at; i < at + 4; ++i) {
        length = length << 8 | static_cast<uint8_t>(png.bytes[i]);
      }
      const std::string type = png.bytes.substr(at + 4, 4);
      if (type == "IDAT") {
        data += png.bytes.substr(at + 8, length);
      } else {
        if (type == "IEND") {
          for (size_t from = 0; from < data.size(); from += piece) {
            split += test::PngChunk("IDAT", data.substr(from, piece)) + test::PngChunk("IDAT", "");
          }
        }
        split += png.bytes.substr(at, 12 + length);
      }
      at += 12 + length;
    }
    ExpectStreamedRowsEqualTheOracle(split);
  }
}

// A picture stored in linear light with 16-bit samples keeps its 16-bit rows when interlaced.
TEST(PngAdam7, SixteenBitLinearPictureKeepsItsWideRows) {
  for (const PngColor color : {PngColor::kGrey, PngColor::kRgba}) {
    const test::EncodedPicture png =
        test::MakePng(test::AddAlpha(test::MakeGradient(41, 29), test::AlphaRamp),
                      {.color = color, .bit_depth = 16, .interlaced = true, .gamma = 100000});
    ASSERT_FALSE(png.bytes.empty());
    InputReader input = InputReader::OverBytes(
        {reinterpret_cast<const uint8_t*>(png.bytes.data()), png.bytes.size()});
    std::unique_ptr<PictureDecoder> decoder = MakeDecoder(PictureFormat::kPng, input);
    PictureHeader header;
    ASSERT_TRUE(decoder->ReadHeader(header));
    EXPECT_EQ(header.colour.file_gamma, 1.0);
    EXPECT_EQ(header.sample_bits, 16);
    ExpectStreamedRowsEqualTheOracle(png.bytes);
    EXPECT_TRUE(DecodePng(png.bytes, true).wide);
  }
}

// Rewrites a byte of the file when the first row arrives: after the first read of the image data,
// before the seventh pass (the odd rows) is read again.
class RewritingSink : public RowSink {
 public:
  RewritingSink(const std::string& path, off_t at) : path_(path), at_(at) {}
  bool Start(const PictureLayout&) override { return true; }
  void PutRow(const uint8_t*) override {
    if (rows_++ != 0 || at_ < 0) return;
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t byte = 0;
    if (fd >= 0 && pread(fd, &byte, 1, at_) == 1) {
      byte ^= 0x5A;
      rewritten_ = pwrite(fd, &byte, 1, at_) == 1;
    }
    if (fd >= 0) close(fd);
  }
  bool rewritten() const { return rewritten_; }
  int rows() const { return rows_; }

 private:
  std::string path_;
  off_t at_;
  int rows_ = 0;
  bool rewritten_ = false;
};

TEST(PngAdam7, AFileChangedBetweenTheTwoReadsFails) {
  // Stored without compression, so that the changed byte still inflates, to other samples; large
  // enough that the inflaters hold far less than the seventh pass when they note its start.
  const test::EncodedPicture png = test::MakePng(
      test::AddAlpha(test::MakeNoise(300, 200, 5), test::Opaque),
      {.interlaced = true, .filter = test::PngFilter::kNone, .zlib_level = 0});
  ASSERT_FALSE(png.bytes.empty());
  // A sample of the last rows of the seventh pass: before the image data's checksum and the
  // chunk's CRC, and IEND.
  const off_t late_sample = static_cast<off_t>(png.bytes.size() - 12 - 4 - 4 - 10);
  test::TempDir dir;
  const std::string path = dir.File("picture.png");
  for (const off_t at : {off_t{-1}, late_sample}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(test::WriteFile(path, png.bytes));
    RewritingSink sink(path, at);
    const bool decoded = test::DecodeFile(PictureFormat::kPng, path, sink);
    EXPECT_EQ(decoded, at < 0);
    EXPECT_EQ(sink.rewritten(), at >= 0);
  }
}

}  // namespace
}  // namespace pixnib
