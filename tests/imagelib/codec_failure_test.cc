// What every decoder shares: damaged, foreign and refused input fails cleanly, and pictures are
// read from files as well as from memory, also when the file changes while it is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/decode.h"
#include "support/fixtures.h"
#include "support/image_collector.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

struct Format {
  const char* name;
  std::string bytes;
  PictureFormat format;
};

std::vector<Format> Formats() {
  const RgbImage gradient = test::MakeGradient(57, 41);
  const test::RgbaImage ramp = test::AddAlpha(gradient, test::AlphaRamp);
  const test::RgbaImage blocks = test::AddAlpha(test::MakeBlocks(57, 41, 30), test::Holes);
  return {
      {"jpeg", test::MakeJpeg(gradient).bytes, PictureFormat::kJpeg},
      {"progressive jpeg", test::MakeJpeg(gradient, {.progressive = true}).bytes,
       PictureFormat::kJpeg},
      {"arithmetic jpeg", test::MakeJpeg(gradient, {.arithmetic = true}).bytes,
       PictureFormat::kJpeg},
      {"png", test::MakePng(ramp, {.color = test::PngColor::kRgba}).bytes, PictureFormat::kPng},
      {"interlaced png", test::MakePng(ramp, {.color = test::PngColor::kRgba, .interlaced = true}).bytes,
       PictureFormat::kPng},
      {"gif", test::MakeGif(blocks).bytes, PictureFormat::kGif},
      {"interlaced gif", test::MakeGif(blocks, {.interlaced = true}).bytes, PictureFormat::kGif},
  };
}

TEST(Decoders, FailOnDataCutShort) {
  for (const Format& format : Formats()) {
    ASSERT_FALSE(format.bytes.empty()) << format.name;
    for (const size_t keep : {size_t{0}, size_t{1}, size_t{16}, format.bytes.size() / 4,
                              format.bytes.size() / 2, format.bytes.size() * 9 / 10}) {
      SCOPED_TRACE(testing::Message() << format.name << " cut to " << keep);
      const std::string cut = format.bytes.substr(0, keep);
      test::RecordingSink sink;
      EXPECT_FALSE(test::DecodeBytes(format.format, cut, sink));
      // A decoder that started may stop early, never deliver too much.
      EXPECT_LE(sink.rows(), sink.layout().rows_height);
    }
  }
}

TEST(Decoders, FailOnForeignAndRandomData) {
  std::string noise(3000, '\0');
  uint32_t state = 12345;
  for (char& byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  const std::vector<Format> formats = Formats();
  for (const Format& format : formats) {
    for (const Format& other : formats) {
      if (other.format == format.format) continue;
      SCOPED_TRACE(testing::Message() << format.name << " decoder on " << other.name);
      test::RecordingSink sink;
      EXPECT_FALSE(test::DecodeBytes(format.format, other.bytes, sink));
    }
    // The right signature followed by noise.
    const std::string damaged = format.bytes.substr(0, 8) + noise;
    test::RecordingSink sink;
    EXPECT_FALSE(test::DecodeBytes(format.format, damaged, sink)) << format.name;
    EXPECT_FALSE(test::DecodeBytes(format.format, "", sink)) << format.name;
  }
}

TEST(Decoders, StopWhenTheSinkRefusesThePicture) {
  for (const Format& format : Formats()) {
    test::RecordingSink sink(/*refuse=*/true);
    EXPECT_FALSE(test::DecodeBytes(format.format, format.bytes, sink))
        << format.name;
    EXPECT_EQ(sink.starts(), 1) << format.name;
    EXPECT_EQ(sink.rows(), 0) << format.name;
  }
}

// A sink of 16-bit rows that only counts what it is given.
class SixteenBitCounter : public WideRowSink {
 public:
  bool Start(const PictureLayout&) override {
    ++starts_;
    return true;
  }
  void PutRow(const uint16_t*) override { ++rows_; }
  int starts() const { return starts_; }
  int64_t rows() const { return rows_; }

 private:
  int starts_ = 0;
  int64_t rows_ = 0;
};

// 16-bit rows only come from a picture stored with 16-bit samples: asked of an 8-bit picture, at
// full size or through the JPEG decoder's 1/8 reader, the decode fails before the sink starts.
TEST(Decoders, GiveSixteenBitRowsOnlyWhereTheHeaderOffersThem) {
  for (const Format& format : Formats()) {
    for (const int shrink : {1, 8}) {
      SCOPED_TRACE(testing::Message() << format.name << " at 1/" << shrink);
      InputReader reader = InputReader::OverBytes(
          {reinterpret_cast<const uint8_t*>(format.bytes.data()), format.bytes.size()});
      const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format.format, reader);
      PictureHeader header;
      ASSERT_TRUE(decoder && decoder->ReadHeader(header));
      EXPECT_EQ(header.sample_bits, 8);
      SixteenBitCounter sink;
      EXPECT_FALSE(decoder->DecodeRows(shrink, sink));
      EXPECT_EQ(sink.starts(), 0);
      EXPECT_EQ(sink.rows(), 0);
    }
  }
}

TEST(Decoders, ReadFiles) {
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File("empty"), ""));
  for (const Format& format : Formats()) {
    SCOPED_TRACE(format.name);
    const std::string path = dir.File("picture");
    ASSERT_TRUE(test::WriteFile(path, format.bytes));
    ImageCollector from_file;
    ImageCollector from_memory;
    ASSERT_TRUE(test::DecodeFile(format.format, path, from_file));
    ASSERT_TRUE(test::DecodeBytes(format.format, format.bytes, from_memory));
    EXPECT_EQ(from_file.image().pixels, from_memory.image().pixels);

    ImageCollector unused;
    EXPECT_FALSE(test::DecodeFile(format.format, dir.File("missing"), unused));
    EXPECT_FALSE(test::DecodeFile(format.format, dir.File("empty"), unused));
    EXPECT_FALSE(test::DecodeFile(format.format, dir.path(), unused));
  }
}

// Pictures several times the reader's buffer, so that a file cut after the header was read still
// has its rows to come from the file.
std::vector<Format> LargeFormats() {
  const RgbImage noise = test::MakeNoise(640, 400, 7);
  // 216 colours for the GIF: each channel on six levels.
  RgbImage levels = noise;
  for (uint8_t& v : levels.pixels) v = static_cast<uint8_t>(v / 43 * 51);
  const test::RgbaImage opaque = test::AddAlpha(levels, test::Opaque);
  return {
      {"jpeg", test::MakeJpeg(noise, {.quality = 100, .subsample = false}).bytes,
       PictureFormat::kJpeg},
      {"progressive jpeg",
       test::MakeJpeg(noise, {.quality = 100, .subsample = false, .progressive = true}).bytes,
       PictureFormat::kJpeg},
      {"png", test::MakePng(opaque).bytes, PictureFormat::kPng},
      {"interlaced png", test::MakePng(opaque, {.interlaced = true}).bytes, PictureFormat::kPng},
      {"gif", test::MakeGif(opaque).bytes, PictureFormat::kGif},
      {"interlaced gif", test::MakeGif(opaque, {.interlaced = true}).bytes, PictureFormat::kGif},
  };
}

// A file that another program cuts short or makes longer while it is read: the decode ends the
// ordinary way, a failure when rows are missing and a success when every row's data arrived.
// (A mapping of the file would have ended the process with SIGBUS on the cut.)
TEST(Decoders, EndTheOrdinaryWayWhenTheFileChangesWhileRead) {
  enum class Change { kCutBeforeHeader, kCutAfterHeader, kGrownAfterHeader };
  const struct {
    const char* name;
    Change change;
    bool decodes;
  } changes[] = {
      {"cut before the header", Change::kCutBeforeHeader, false},
      {"cut after the header", Change::kCutAfterHeader, false},
      {"grown after the header", Change::kGrownAfterHeader, true},
  };
  test::TempDir dir;
  const std::string path = dir.File("picture");
  for (const Format& format : LargeFormats()) {
    ASSERT_GT(format.bytes.size(), 3 * InputReader::kBufferSize) << format.name;
    for (const auto& c : changes) {
      SCOPED_TRACE(testing::Message() << format.name << ", " << c.name);
      ASSERT_TRUE(test::WriteFile(path, format.bytes));
      InputReader reader = InputReader::OpenFile(path);
      ASSERT_TRUE(reader.ok());
      const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format.format, reader);
      ASSERT_NE(decoder, nullptr);
      const auto cut = static_cast<off_t>(format.bytes.size() / 2);
      if (c.change == Change::kCutBeforeHeader) {
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
      }
      PictureHeader header;
      const bool header_read = decoder->ReadHeader(header);
      if (c.change == Change::kCutAfterHeader) {
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
      }
      if (c.change == Change::kGrownAfterHeader) {
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100000, '\x5A');
      }
      test::RecordingSink sink;
      EXPECT_EQ(header_read && decoder->DecodeRows(1, sink), c.decodes);
      EXPECT_LE(sink.rows(), 400);
    }
  }
}

TEST(RgbImage, AllocatesOnlySizesItCanHold) {
  struct Case {
    int32_t width;
    int32_t height;
    bool ok;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {{3, 2, true}, {0, 0, true}, {-1, 4, false}, {kMax, kMax, false}};
  for (const Case& c : cases) {
    RgbImage image;
    EXPECT_EQ(image.Allocate(c.width, c.height), c.ok) << c.width << "x" << c.height;
    EXPECT_EQ(image.pixels.size(), c.ok ? size_t(c.width) * c.height * 3 : 0u);
    EXPECT_EQ(image.width, c.ok ? c.width : 0);
  }
}

}  // namespace
}  // namespace pixnib
