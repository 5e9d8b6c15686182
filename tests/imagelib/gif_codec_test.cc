/*
 * Tests a GIF decoder's first frame and its refusals, mostly by decoding the same bytes with the
 * library's decoder and with a giflib-backed one and requiring the same outcome and pixels. Decode
 * drives any decoder through ReadHeader and then DecodeRows. DecodeOurs and DecodeWithGiflib wrap
 * a byte string in a memory reader for it, and ExpectSameAsGiflib compares the header result, the
 * decode result and, when both decode, every pixel. The streams come from test helpers: noise
 * indices, hand-made code lists, cut-off or overwritten data and patched header fields. One test
 * changes the file on disk between the two readings an interlaced frame takes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/decode.h"
#include "support/fixtures.h"
#include "support/gif_writer.h"
#include "support/giflib_decoder.h"
#include "support/image_collector.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

// header records whether ReadHeader succeeded and decoded whether DecodeRows did. image comes from
// the internal recording sink.
struct Outcome {
  bool header = false;
  bool decoded = false;
  RgbImage image;
};

// Rows go to the caller's sink when one is given. Otherwise they go to a local recording sink,
// whose picture is returned.
Outcome Decode(std::unique_ptr<PictureDecoder> decoder, RowSink* sink = nullptr) {
  Outcome out;
  PictureHeader header;
  out.header = decoder->ReadHeader(header);
  test::RecordingSink recording;
  // DecodeRows is only reached after a successful header, so a refused header leaves decoded
  // false.
  if (out.header) out.decoded = decoder->DecodeRows(1, sink != nullptr ? *sink : recording);
  // The image is always taken from the local recorder, so with a caller's sink it holds nothing
  // that this decode recorded.
  out.image = recording.image();
  return out;
}

Outcome DecodeOurs(const std::string& bytes) {
  InputReader reader = InputReader::OverBytes(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return Decode(MakeDecoder(PictureFormat::kGif, reader));
}

Outcome DecodeWithGiflib(const std::string& bytes) {
  InputReader reader = InputReader::OverBytes(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return Decode(MakeGiflibDecoder(reader));
}

void ExpectSameAsGiflib(const std::string& bytes) {
  const Outcome ours = DecodeOurs(bytes);
  const Outcome giflib = DecodeWithGiflib(bytes);
  EXPECT_EQ(ours.header, giflib.header);
  EXPECT_EQ(ours.decoded, giflib.decoded);
  // Pixels are compared only when both decoders succeed, because a failed decode's partial picture
  // is not part of the outcome.
  if (ours.decoded && giflib.decoded) {
    EXPECT_EQ(test::MaxDifference(ours.image, giflib.image), 0);
  }
}

// Indices below 2^bits, no two neighbours alike for long: strings stay short and the table fills.
std::vector<uint8_t> NoiseIndices(size_t count, int bits) {
  // A fixed seed makes every call with the same arguments give the same indices, so both decoders
  // and reruns see identical streams.
  std::vector<uint8_t> indices(count);
  uint32_t seed = 12345;
  for (uint8_t& index : indices) {
    seed = seed * 1103515245 + 12345;
    // A linear congruential step whose bits from 16 up are masked to the index width. For bits = 3
    // the mask is 7 and indices are 0 to 7; for bits = 0 the mask is 0 and every index is 0.
    index = static_cast<uint8_t>((seed >> 16) & ((1u << bits) - 1));
  }
  return indices;
}

// Width and height default to 23 by 19 when a case does not set them.
struct Case {
  const char* name;
  test::AlphaFunction alpha;
  test::GifOptions options;
  int32_t width = 23;
  int32_t height = 19;
};

TEST(GifDecoder, GivesTheFirstFrameOnAWhiteScreen) {
  const Case cases[] = {
      {"global palette", test::Opaque, {}},
      {"local palette", test::Opaque, {.local_palette = true}},
      {"transparency", test::Holes, {}},
      {"interlaced", test::Opaque, {.interlaced = true}},
      {"interlaced, few rows", test::Holes, {.interlaced = true}, 5, 3},
      {"frame inside a larger screen", test::Holes,
       {.screen_width = 40, .screen_height = 30, .left = 9, .top = 6}},
      {"frame beyond the screen", test::Opaque,
       {.screen_width = 10, .screen_height = 10, .left = 4, .top = 2}},
      {"later frames", test::Holes, {.extra_frames = 2}},
      {"everything", test::Holes,
       {.screen_width = 50, .screen_height = 41, .left = 3, .top = 17, .interlaced = true,
        .local_palette = true, .extra_frames = 1}},
  };
  // Each case encodes a block picture with the given alpha, decodes it in full into a collector,
  // and requires an exact match with the picture the encoder expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedPicture gif = test::MakeGif(
        test::AddAlpha(test::MakeBlocks(c.width, c.height, 40), c.alpha), c.options);
    ASSERT_FALSE(gif.bytes.empty());
    ImageCollector collector;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kGif, gif.bytes, collector));
    EXPECT_EQ(test::MaxDifference(collector.image(), gif.expected), 0);
  }
}

TEST(GifDecoder, ReadsNothingAfterTheFirstFrame) {
  const test::EncodedPicture gif =
      test::MakeGif(test::AddAlpha(test::MakeBlocks(30, 20, 12), test::Opaque),
                    {.extra_frames = 1});
  const test::EncodedPicture single =
      test::MakeGif(test::AddAlpha(test::MakeBlocks(30, 20, 12), test::Opaque));
  // The second frame cut off in its middle, and no trailer.
  const std::string cut = gif.bytes.substr(0, (single.bytes.size() + gif.bytes.size()) / 2);
  ImageCollector collector;
  ASSERT_TRUE(test::DecodeBytes(PictureFormat::kGif, cut, collector));
  // Success with exact pixels shows that the truncated second frame is never read.
  EXPECT_EQ(test::MaxDifference(collector.image(), gif.expected), 0);
}

TEST(GifDecoder, RefusesOversizedScreensBeforeDecoding) {
  std::string gif = test::MakeGif(test::AddAlpha(test::MakeBlocks(8, 8, 4), test::Opaque)).bytes;
  // Bytes 6 to 9 hold the logical screen width and height as little-endian 16-bit words.
  gif[6] = gif[7] = gif[8] = gif[9] = '\xFF';  // logical screen 65535 x 65535
  test::RecordingSink sink;
  EXPECT_FALSE(test::DecodeBytes(PictureFormat::kGif, gif, sink));
  // No Start call on the sink shows the refusal comes before any row is handed over.
  EXPECT_EQ(sink.starts(), 0);
}

TEST(GifDecoder, RowsEqualGiflibsForEveryCodeWidthAndTable) {
  struct LzwCase {
    const char* name;
    test::GifFrameOptions frame;
    std::vector<uint8_t> indices;
    bool clear_when_full = true;
  };
  std::vector<LzwCase> cases;
  for (int bits = 0; bits <= 8; ++bits) {
    for (const bool interlaced : {false, true}) {
      // The palette has at least one bit while the minimum code size runs down to 0, so the 0-bit
      // cases still get a valid palette.
      const test::GifFrameOptions frame = {.width = 37, .height = 29, .interlaced = interlaced,
                                           .palette_bits = std::max(bits, 1),
                                           .min_code_size = bits};
      cases.push_back({"minimum code size 0 to 8", frame, NoiseIndices(37 * 29, bits)});
    }
  }
  for (const bool interlaced : {false, true}) {
    for (const bool clear : {true, false}) {
      // Both fill the table to 4096 codes and go on at 12 bits, with a clear code or without.
      cases.push_back({"a full table, 8-bit indices",
                       {.width = 120, .height = 100, .interlaced = interlaced},
                       NoiseIndices(120 * 100, 8), clear});
      cases.push_back({"a full table, 2-bit indices",
                       {.width = 300, .height = 200, .interlaced = interlaced, .palette_bits = 2,
                        .min_code_size = 2},
                       NoiseIndices(300 * 200, 2), clear});
    }
    // Strings longer than a row, so that one runs over several rows (and passes).
    cases.push_back({"strings longer than a row",
                     {.width = 40, .height = 900, .interlaced = interlaced, .palette_bits = 1,
                      .min_code_size = 2},
                     std::vector<uint8_t>(40 * 900, 1)});
    cases.push_back({"one byte a sub-block",
                     {.width = 9, .height = 11, .interlaced = interlaced, .palette_bits = 1,
                      .min_code_size = 2, .block_size = 1},
                     NoiseIndices(9 * 11, 1)});
  }
  for (const LzwCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", code size " << c.frame.min_code_size
                                    << (c.frame.interlaced ? ", interlaced" : "")
                                    << (c.clear_when_full ? "" : ", no clear code"));
    const std::string gif = test::WrapGif(
        c.frame, test::EncodeLzw(c.indices, {.min_code_size = c.frame.min_code_size,
                                             .clear_when_full = c.clear_when_full}));
    EXPECT_TRUE(DecodeOurs(gif).decoded);
    ExpectSameAsGiflib(gif);
  }
}

TEST(GifDecoder, FailsWhereverTheDataAreCutShort) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    const test::GifFrameOptions frame = {.width = 13, .height = 10, .interlaced = interlaced,
                                         .palette_bits = 3, .min_code_size = 3, .block_size = 7};
    const std::string gif = test::WrapGif(
        frame, test::EncodeLzw(NoiseIndices(13 * 10, 3), {.min_code_size = 3}));
    // Sizes run from one byte before the data up to the file minus two bytes. Each of these
    // prefixes must fail and must match giflib's outcome.
    for (size_t size = test::GifDataOffset(frame) - 1; size + 1 < gif.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_FALSE(DecodeOurs(gif.substr(0, size)).decoded);
      ExpectSameAsGiflib(gif.substr(0, size));
    }
    // Only the trailer missing: every pixel is there.
    EXPECT_TRUE(DecodeOurs(gif.substr(0, gif.size() - 1)).decoded);
  }
}

TEST(GifDecoder, DecodesOrRefusesDamagedDataAsGiflibDoes) {
  // 16 pixels of a 3-bit palette: codes from 4 bits on (the clear code is 8, the end code 9, the
  // first free entry 10), then zero codes for the pixels left, then the end code.
  const test::GifFrameOptions frame = {.width = 8, .height = 2, .palette_bits = 3,
                                       .min_code_size = 3, .block_size = 1};
  // The 16 zero codes cover every pixel whatever the listed codes produce, so the damage alone
  // decides the outcome. The code size passed to packing is 3.
  const auto codes = [&](std::vector<int> list) {
    list.insert(list.end(), 16, 0);
    list.push_back(9);
    return test::WrapGif(frame, test::PackLzwCodes(list, 3));
  };
  std::string empty_block = test::WrapGif(
      frame, test::EncodeLzw(NoiseIndices(16, 3), {.min_code_size = 3}));
  // A zero byte placed two bytes past the data offset, which the case below treats as an empty
  // sub-block.
  empty_block.insert(test::GifDataOffset(frame) + 2, 1, '\0');
  // A one-pixel frame with the given minimum code size. Size 8 must decode and size 9 must be
  // refused.
  const auto one_pixel = [](int min_code_size) {
    return test::WrapGif({.min_code_size = min_code_size},
                         test::EncodeLzw({0}, {.min_code_size = min_code_size}));
  };
  struct Damage {
    const char* name;
    std::string gif;
    bool decodes;
  };
  const Damage cases[] = {
      {"the end code before the last pixel", codes({8, 1, 9}), false},
      {"an empty sub-block before the last pixel", empty_block, false},
      {"a minimum code size of 8", one_pixel(8), true},
      {"a minimum code size of 9", one_pixel(9), false},
      {"a code beyond the table right after a clear code", codes({8, 1, 8, 11}), false},
      // The code before's string and a made-up pixel; the next entry waits for code 12, which
      // the entry after defines, so that entry 11 can be read.
      {"a code past the next free entry", codes({8, 1, 12, 0, 0, 11}), true},
      {"an entry read while it waits", codes({8, 1, 12, 0, 11}), false},
      {"entries waiting for waiting entries", codes({8, 1, 14, 0, 0, 15, 0, 0, 11, 14}), true},
      {"a code past the next free entry, then the entry being defined", codes({8, 1, 12, 11}),
       false},
      {"two codes past the next free entry", codes({8, 1, 12, 13}), false},
      {"an entry defined as its own prefix, read", codes({8, 1, 11, 0, 11}), false},
      {"an entry defined as its own prefix, unread", codes({8, 1, 11, 0, 3}), true},
      {"a code past the next free entry right after a clear code", codes({8, 12}), false},
      {"a code past the next free entry, then a clear code", codes({8, 1, 13, 0, 8, 1, 11}),
       true},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeOurs(c.gif).decoded, c.decodes);
    ExpectSameAsGiflib(c.gif);
  }
}

// Frames whose data have bytes overwritten: whatever the codes become, the outcome and every pixel
// are giflib's.
TEST(GifDecoder, OverwrittenDataDecodeAsWithGiflib) {
  // Counts the rounds our decoder accepts, to show below that damage gives both outcomes.
  int decoded = 0;
  uint32_t seed = 777;
  const auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245 + 12345;
    // Uses bits from 8 up of the step, reduced into [0, range).
    return (seed >> 8) % range;
  };
  for (int round = 0; round < 400; ++round) {
    const int bits = 1 + round % 8;
    // Code sizes cycle through 1 to 8, and every third round is interlaced.
    const test::GifFrameOptions frame = {.width = 29, .height = 23, .interlaced = round % 3 == 0,
                                         .palette_bits = bits, .min_code_size = bits};
    std::string gif =
        test::WrapGif(frame, test::EncodeLzw(NoiseIndices(29 * 23, bits), {.min_code_size = bits}));
    const size_t data = test::GifDataOffset(frame) + 1;
    const size_t data_size = gif.size() - 3 - data;  // not the last sub-block's end
    for (int n = 1 + round % 3; n > 0; --n) {
      size_t at = data + next(static_cast<uint32_t>(data_size));
      // Sub-blocks here are 255 bytes after their length byte, so offsets 255, 511 and so on from
      // data are length bytes. For example, data + 255 moves on to data + 256, which changes a
      // code byte instead.
      if ((at - data) % 256 == 255) ++at;  // a sub-block's length byte: keep it
      gif[at] = static_cast<char>(next(256));
    }
    SCOPED_TRACE(round);
    ExpectSameAsGiflib(gif);
    decoded += DecodeOurs(gif).decoded ? 1 : 0;
  }
  // Both outcomes are met.
  EXPECT_GT(decoded, 20);
  EXPECT_LT(decoded, 380);
}

TEST(GifDecoder, PixelBudgetHoldsAtItsBoundAndOnePast) {
  struct Budget {
    int screen_width, screen_height, frame_top, frame_height;
    bool accepted;
  };
  // The bound is 16384 × 16384 = 2^28 pixels. A frame whose top plus height passes the screen
  // height counts as a taller screen: top 16383 and height 1 give 16384 rows, and top 16384 gives
  // 16385.
  const Budget cases[] = {
      {16384, 16384, 0, 1, true},       // exactly 2^28 pixels
      {16384, 16385, 0, 1, false},      // one row past
      {16384, 16383, 16383, 1, true},   // the frame widens the screen to the bound
      {16384, 16384, 16384, 1, false},  // and one row past it
  };
  for (const Budget& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen_width << " x " << c.screen_height);
    std::string gif = test::WrapGif({.width = 1, .height = 1, .palette_bits = 1,
                                     .min_code_size = 2},
                                    test::EncodeLzw({0}, {.min_code_size = 2}));
    // Writes value as a little-endian 16-bit word, the byte order of GIF header fields.
    const auto put_word = [&](size_t at, int value) {
      gif[at] = static_cast<char>(value & 0xFF);
      gif[at + 1] = static_cast<char>(value >> 8);
    };
    put_word(6, c.screen_width);
    put_word(8, c.screen_height);
    // 13 bytes of header and screen descriptor plus a 6-byte palette (two 3-byte colours for 1
    // palette bit) reach the image descriptor. Its top is at offset 3 and its height at offset 7.
    put_word(13 + 6 + 3, c.frame_top);
    put_word(13 + 6 + 7, c.frame_height);
    InputReader reader = InputReader::OverBytes(
        {reinterpret_cast<const uint8_t*>(gif.data()), gif.size()});
    PictureHeader header;
    // Only ReadHeader is run, since the budget decision must come before decoding.
    EXPECT_EQ(MakeDecoder(PictureFormat::kGif, reader)->ReadHeader(header), c.accepted);
  }
}

// Flips a byte of the file when the picture starts, which for an interlaced frame is after the
// first reading of its data and before the second.
class ChangingSink : public test::RecordingSink {
 public:
  ChangingSink(std::string path, size_t offset) : path_(std::move(path)), offset_(offset) {}
  bool Start(const PictureLayout& layout) override {
    std::string bytes = test::ReadFile(path_);
    // XOR with 0x10 flips one bit, so the byte always differs from what was read before.
    bytes[offset_] = static_cast<char>(bytes[offset_] ^ 0x10);
    // The file is rewritten before the base Start runs, and Start fails if the write fails.
    return test::WriteFile(path_, bytes) && test::RecordingSink::Start(layout);
  }

 private:
  std::string path_;
  size_t offset_;
};

TEST(GifDecoder, InterlacedFrameFailsWhenTheFileChangesBetweenItsTwoReadings) {
  const test::GifFrameOptions frame = {.width = 64, .height = 64, .interlaced = true};
  const std::string gif =
      test::WrapGif(frame, test::EncodeLzw(NoiseIndices(64 * 64, 8), {.min_code_size = 8}));
  const test::TempDir dir;
  const std::string path = dir.File("changing.gif");
  ASSERT_TRUE(test::WriteFile(path, gif));
  {
    InputReader reader = InputReader::OpenFile(path);
    // A clean decode of the unchanged file shows the later failure comes from the change alone.
    EXPECT_TRUE(Decode(MakeDecoder(PictureFormat::kGif, reader)).decoded);
  }
  // A byte of the first pass's data, which the first reading has passed.
  InputReader reader = InputReader::OpenFile(path);
  // Offset 40 into the frame data lies in the first pass's data, which the first reading has
  // already passed when Start fires.
  ChangingSink sink(path, test::GifDataOffset(frame) + 40);
  EXPECT_FALSE(Decode(MakeDecoder(PictureFormat::kGif, reader), &sink).decoded);
}

}  // namespace
}  // namespace pixnib
