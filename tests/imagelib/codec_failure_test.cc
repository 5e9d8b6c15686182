// What every decoder shares: damaged, foreign and refused input fails cleanly, and pictures are
// read from files as well as from memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "imagelib/codecs/codecs.h"
#include "support/image_collector.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using BytesDecoder = bool (*)(const uint8_t*, size_t, RowSink&);
using FileDecoder = bool (*)(const std::string&, RowSink&);

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Format {
  const char* name;
  std::string bytes;
  BytesDecoder decode_bytes;
  FileDecoder decode_file;
};

std::vector<Format> Formats() {
  const RgbImage gradient = test::MakeGradient(57, 41);
  const test::RgbaImage ramp = test::AddAlpha(gradient, test::AlphaRamp);
  const test::RgbaImage blocks = test::AddAlpha(test::MakeBlocks(57, 41, 30), test::Holes);
  return {
      {"jpeg", test::MakeJpeg(gradient).bytes, DecodeJpegBytes, DecodeJpeg},
      {"progressive jpeg", test::MakeJpeg(gradient, {.progressive = true}).bytes,
       DecodeJpegBytes, DecodeJpeg},
      {"arithmetic jpeg", test::MakeJpeg(gradient, {.arithmetic = true}).bytes, DecodeJpegBytes,
       DecodeJpeg},
      {"png", test::MakePng(ramp, {.color = test::PngColor::kRgba}).bytes, DecodePngBytes,
       DecodePng},
      {"interlaced png", test::MakePng(ramp, {.color = test::PngColor::kRgba, .interlaced = true}).bytes,
       DecodePngBytes, DecodePng},
      {"gif", test::MakeGif(blocks).bytes, DecodeGifBytes, DecodeGif},
      {"interlaced gif", test::MakeGif(blocks, {.interlaced = true}).bytes, DecodeGifBytes,
       DecodeGif},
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
      EXPECT_FALSE(format.decode_bytes(Bytes(cut), cut.size(), sink));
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
      if (other.decode_bytes == format.decode_bytes) continue;
      SCOPED_TRACE(testing::Message() << format.name << " decoder on " << other.name);
      test::RecordingSink sink;
      EXPECT_FALSE(format.decode_bytes(Bytes(other.bytes), other.bytes.size(), sink));
    }
    // The right signature followed by noise.
    const std::string damaged = format.bytes.substr(0, 8) + noise;
    test::RecordingSink sink;
    EXPECT_FALSE(format.decode_bytes(Bytes(damaged), damaged.size(), sink)) << format.name;
    EXPECT_FALSE(format.decode_bytes(nullptr, 0, sink)) << format.name;
  }
}

TEST(Decoders, StopWhenTheSinkRefusesThePicture) {
  for (const Format& format : Formats()) {
    test::RecordingSink sink(1, /*refuse=*/true);
    EXPECT_FALSE(format.decode_bytes(Bytes(format.bytes), format.bytes.size(), sink))
        << format.name;
    EXPECT_EQ(sink.starts(), 1) << format.name;
    EXPECT_EQ(sink.rows(), 0) << format.name;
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
    ASSERT_TRUE(format.decode_file(path, from_file));
    ASSERT_TRUE(format.decode_bytes(Bytes(format.bytes), format.bytes.size(), from_memory));
    EXPECT_EQ(from_file.image().pixels, from_memory.image().pixels);

    ImageCollector unused;
    EXPECT_FALSE(format.decode_file(dir.File("missing"), unused));
    EXPECT_FALSE(format.decode_file(dir.File("empty"), unused));
    EXPECT_FALSE(format.decode_file(dir.path(), unused));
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
