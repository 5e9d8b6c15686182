/*
 * Checks the PNG decoder against the RGB the encoder says each picture should decode to,
 * composited onto white. Each test builds an RGBA source, encodes it with `test::MakePng`, decodes
 * it through an `ImageCollector` or `RecordingSink`, and demands a zero difference or a refusal.
 * The table test runs every colour type at its allowed depths, with and without a transparency
 * chunk and Adam7. Other tests work alpha compositing by hand and over every level and opacity.
 * The last two show that damaged image data or a damaged checksum fails the decode, and that
 * oversized or empty headers fail before the sink is ever started.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "imagelib/codecs/decoder.h"
#include "support/image_collector.h"
#include "support/decode.h"
#include "support/fixtures.h"

namespace pixnib {
namespace {

using test::PngColor;

// Holes of one colour that appears nowhere else, so that a colour key marks exactly them.
test::RgbaImage KeyedHoles(int32_t width, int32_t height) {
  // Pixels are 4 bytes of RGBA. Only pixels whose alpha byte (i + 3) is zero are recoloured, so
  // every transparent pixel shares one colour that a tRNS key can name.
  test::RgbaImage image = test::AddAlpha(test::MakeGradient(width, height), test::Holes);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] == 0) {
      image.pixels[i] = 250;
      image.pixels[i + 1] = 3;
      image.pixels[i + 2] = 250;
    }
  }
  return image;
}

// Cycles the opacities along diagonals. For example, (0,0) gives 0, (1,0) gives 96 and (1,1) gives
// 255; coordinates are never negative, so the index stays in 0..2.
uint8_t ThreeOpacities(int32_t x, int32_t y) {
  constexpr uint8_t kAlpha[3] = {0, 96, 255};
  return kAlpha[(x + y) % 3];
}

enum class Source { kGradient, kRamp, kHoles, kBlocks };

// One encoding to test. Trailing initialisers in the table can override the default 21x13 size, as
// the 1x1, 3x2 and 9x17 interlaced cases do.
struct Case {
  PngColor color;
  int depth;
  bool trns;
  bool interlaced;
  Source source;
  int32_t width = 21;
  int32_t height = 13;
};

test::RgbaImage MakeSource(const Case& c) {
  switch (c.source) {
    case Source::kGradient:
      return test::AddAlpha(test::MakeGradient(c.width, c.height), test::Opaque);
    case Source::kRamp:
      return test::AddAlpha(test::MakeGradient(c.width, c.height), test::AlphaRamp);
    case Source::kHoles:
      return KeyedHoles(c.width, c.height);
    case Source::kBlocks:
      break;
  }
  // As many palette entries as the depth allows; with alpha, each colour comes in three
  // opacities.
  const int entries = 1 << std::min(c.depth, 8);
  if (!c.trns) return test::AddAlpha(test::MakeBlocks(c.width, c.height, entries), test::Opaque);
  // The integer division keeps colours times three within the palette. Depth 4 gives 16 / 3 = 5
  // colours, or 15 entries; depth 8 gives 85 colours, or 255 entries.
  return test::AddAlpha(test::MakeBlocks(c.width, c.height, entries / 3), ThreeOpacities);
}

TEST(PngDecoder, GivesExactRgbOnWhiteForEveryVariant) {
  const Case cases[] = {
      {PngColor::kGrey, 1, false, false, Source::kGradient},
      {PngColor::kGrey, 2, false, false, Source::kGradient},
      {PngColor::kGrey, 4, false, false, Source::kGradient},
      {PngColor::kGrey, 8, false, false, Source::kGradient},
      {PngColor::kGrey, 16, false, false, Source::kGradient},
      {PngColor::kGrey, 2, true, false, Source::kHoles},
      {PngColor::kGrey, 8, true, false, Source::kHoles},
      {PngColor::kGrey, 16, true, false, Source::kHoles},
      {PngColor::kGreyAlpha, 8, false, false, Source::kRamp},
      {PngColor::kGreyAlpha, 16, false, false, Source::kRamp},
      {PngColor::kRgb, 8, false, false, Source::kGradient},
      {PngColor::kRgb, 16, false, false, Source::kGradient},
      {PngColor::kRgb, 8, true, false, Source::kHoles},
      {PngColor::kRgb, 16, true, false, Source::kHoles},
      {PngColor::kRgba, 8, false, false, Source::kRamp},
      {PngColor::kRgba, 16, false, false, Source::kRamp},
      {PngColor::kPalette, 1, false, false, Source::kBlocks},
      {PngColor::kPalette, 2, false, false, Source::kBlocks},
      {PngColor::kPalette, 4, true, false, Source::kBlocks},
      {PngColor::kPalette, 8, false, false, Source::kBlocks},
      {PngColor::kPalette, 8, true, false, Source::kBlocks},
      // Adam7, with sizes that leave passes partial or empty.
      {PngColor::kGrey, 1, false, true, Source::kGradient},
      {PngColor::kRgb, 8, true, true, Source::kHoles},
      {PngColor::kRgba, 16, false, true, Source::kRamp},
      {PngColor::kPalette, 2, false, true, Source::kBlocks},
      {PngColor::kRgba, 8, false, true, Source::kRamp, 1, 1},
      {PngColor::kRgba, 8, false, true, Source::kRamp, 3, 2},
      {PngColor::kGreyAlpha, 8, false, true, Source::kRamp, 9, 17},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case, since one test runs them all.
    SCOPED_TRACE(testing::Message() << "color " << static_cast<int>(c.color) << " depth "
                                    << c.depth << " trns " << c.trns << " interlaced "
                                    << c.interlaced << " " << c.width << "x" << c.height);
    const test::EncodedPicture png = test::MakePng(
        MakeSource(c),
        {.color = c.color, .bit_depth = c.depth, .interlaced = c.interlaced,
         .transparency_chunk = c.trns});
    // An empty result means the encoder refused the options, and comparing would say nothing.
    ASSERT_FALSE(png.bytes.empty());
    ImageCollector collector;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kPng, png.bytes, collector));
    // Zero means every channel of every pixel matches exactly, not within rounding.
    EXPECT_EQ(test::MaxDifference(collector.image(), png.expected), 0);
  }
}

TEST(PngDecoder, CompositesAlphaOntoWhite) {
  // The end points and a mid value, worked by hand: 128/255 of 0 over white is 127.
  test::RgbaImage image{3, 1, {10, 20, 30, 255, 10, 20, 30, 0, 0, 100, 255, 128}};
  const test::EncodedPicture png = test::MakePng(image, {.color = PngColor::kRgba});
  ImageCollector collector;
  ASSERT_TRUE(test::DecodeBytes(PictureFormat::kPng, png.bytes, collector));
  // The third pixel worked through: red 0 at 128/255 over white gives 127; green 100 gives
  // 100·128/255 + 255·127/255 ≈ 50.2 + 127 = 177; blue 255 stays 255. The transparent second pixel
  // becomes pure white.
  const std::vector<uint8_t> expected = {10, 20, 30, 255, 255, 255, 127, 177, 255};
  EXPECT_EQ(collector.image().pixels, expected);
}

TEST(PngDecoder, CompositesEveryLevelAtEveryOpacity) {
  // One opacity a row, every level in every channel; rows of 257 pixels are not a whole number
  // of the groups wide rows are worked in.
  test::RgbaImage image{257, 256, {}};
  // The row index is the alpha, so the 256 rows cover every opacity. The uint8_t casts wrap level
  // back to 0 at x = 256 and make level * 7 wrap modulo 256.
  for (int32_t alpha = 0; alpha < image.height; ++alpha) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t level = static_cast<uint8_t>(x);
      image.pixels.insert(image.pixels.end(), {level, static_cast<uint8_t>(255 - level),
                                               static_cast<uint8_t>(level * 7),
                                               static_cast<uint8_t>(alpha)});
    }
  }
  const test::EncodedPicture png = test::MakePng(image, {.color = PngColor::kRgba});
  ImageCollector collector;
  ASSERT_TRUE(test::DecodeBytes(PictureFormat::kPng, png.bytes, collector));
  EXPECT_EQ(test::MaxDifference(collector.image(), png.expected), 0);
}

TEST(PngDecoder, RefusesDamagedImageData) {
  const std::string png =
      test::MakePng(test::AddAlpha(test::MakeGradient(40, 30), test::AlphaRamp),
                    {.color = PngColor::kRgba}).bytes;
  // The first "IDAT" found is the first image data chunk's type. The 4 bytes before it hold its
  // data length, big-endian.
  const size_t type = png.find("IDAT");
  ASSERT_NE(type, std::string::npos);
  size_t length = 0;
  // Builds the big-endian length one byte at a time, high byte first.
  for (size_t i = type - 4; i < type; ++i) length = length << 8 | static_cast<uint8_t>(png[i]);
  const size_t data = type + 4;
  // A changed byte of compressed data, and a changed checksum over intact data.
  for (const size_t at : {data + length / 2, data + length + 3}) {
    std::string damaged = png;
    // Flipping one bit is enough: the first target is inside the compressed stream, and the second
    // is the last byte of the chunk's CRC.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ImageCollector collector;
    EXPECT_FALSE(test::DecodeBytes(PictureFormat::kPng, damaged, collector)) << "byte " << at;
  }
}

// PNG chunks carry a CRC, so a changed header needs a new one.
uint32_t Crc32(const std::string& bytes, size_t begin, size_t end) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = begin; i < end; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    // CRC-32 with the reflected polynomial, one bit at a time. The expression 0u - (crc & 1) is
    // all ones when the low bit is set and zero otherwise, so the polynomial is XORed in only
    // then.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string WithHeaderSize(std::string png, uint32_t width, uint32_t height) {
  const auto put = [&png](size_t at, uint32_t value) {
    // Writes the value big-endian, as PNG stores integers.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(16, width);  // signature 8, length 4, "IHDR" 4
  put(20, height);
  // The IHDR CRC covers its type and 13 data bytes, offsets 12 to 28, and is stored right after
  // them at 29.
  put(29, Crc32(png, 12, 29));
  return png;
}

TEST(PngDecoder, RefusesOversizedAndEmptyPicturesBeforeDecoding) {
  const std::string png = test::MakePng(test::AddAlpha(test::MakeGradient(8, 8), test::Opaque)).bytes;
  // A 20000x20000 picture of 400 million pixels, a 2^28 by 2 picture that is too wide, and a zero
  // width.
  const std::string cases[] = {WithHeaderSize(png, 20000, 20000), WithHeaderSize(png, 1 << 28, 2),
                               WithHeaderSize(png, 0, 8)};
  for (const std::string& bytes : cases) {
    test::RecordingSink sink;
    EXPECT_FALSE(test::DecodeBytes(PictureFormat::kPng, bytes, sink));
    // Zero starts shows the refusal came from the header alone, before any row output was set up.
    EXPECT_EQ(sink.starts(), 0);
  }
}

}  // namespace
}  // namespace pixnib
