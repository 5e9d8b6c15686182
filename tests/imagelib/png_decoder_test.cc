/*
 * Decodes the same PNG bytes with this library's decoder and with a libpng-backed reference, and
 * requires the same outcome from both. `Decode` reads the header, keeps the ICC profile and gamma,
 * then streams rows into `OutcomeSink`, which copies them and builds a resampled, sRGB-converted
 * thumbnail. The main test encodes a picture and splits it into `Chunk`s. It then applies `Edit`s
 * in order (splitting, inserting, removing, damaging CRCs, altering data) and rejoins the chunks
 * with fresh CRCs before comparing. Further tests cover rows wider than one batch, iCCP streams
 * damaged a set distance past the profile, a fuzz file zlib refuses, and 16-bit rows given to a
 * sink that takes them.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/pixels/colour.h"
#include "imagelib/pixels/resample.h"
#include "support/adam7_oracle.h"
#include "support/decode.h"
#include "support/fixtures.h"
#include "support/libpng_decoder.h"
#include "support/look_fixtures.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using test::PngColor;
using test::PngFilter;

// Everything a decode gives a thumbnail: the rows, what their colours mean, and the thumbnail
// they make (resampled, then converted to sRGB).
struct Outcome {
  bool decoded = false;
  // The number of Start calls, so that a decoder that starts twice, or starts before failing, is
  // caught.
  int starts = 0;
  RgbImage rows;
  std::vector<uint8_t> profile;
  double file_gamma = 0;
  // Stays empty unless every row of the picture arrives.
  RgbImage thumbnail;
};

// Each row is copied into `rows` and also fed to the resampler. When the last row arrives, the
// thumbnail is finished and converted to sRGB using the header's colour encoding, which is held by
// reference and must outlive the sink.
class OutcomeSink : public RowSink {
 public:
  OutcomeSink(Outcome& outcome, const ColourEncoding& colour)
      : outcome_(outcome), colour_(colour), resampler_(ResampleWindow{7, 5, 0, 0, 7, 5}) {}
  bool Start(const PictureLayout& layout) override {
    ++outcome_.starts;
    // A failed allocation or resampler start returns false, so the decoder is told to stop.
    return outcome_.rows.Allocate(static_cast<int32_t>(layout.width),
                                  static_cast<int32_t>(layout.height)) &&
           resampler_.Start(layout);
  }
  void PutRow(const uint8_t* rgb) override {
    // Copies width × 3 bytes, one packed RGB row.
    std::memcpy(outcome_.rows.Row(next_row_++), rgb, static_cast<size_t>(outcome_.rows.width) * 3);
    resampler_.PutRow(rgb);
    if (next_row_ == outcome_.rows.height) {
      // If Finish gives no image, the thumbnail is empty rather than left half made.
      outcome_.thumbnail = resampler_.Finish().value_or(RgbImage());
      SrgbConversion::ForRgb(colour_).Apply(outcome_.thumbnail);
    }
  }

 private:
  Outcome& outcome_;
  const ColourEncoding& colour_;
  WindowResampler resampler_;
  int64_t next_row_ = 0;
};

Outcome Decode(std::unique_ptr<PictureDecoder> decoder) {
  Outcome outcome;
  PictureHeader header;
  // A missing decoder or an unreadable header leaves `decoded` false and `starts` at zero.
  if (decoder == nullptr || !decoder->ReadHeader(header)) return outcome;
  outcome.profile.assign(header.colour.icc_profile.begin(), header.colour.icc_profile.end());
  outcome.file_gamma = header.colour.file_gamma;
  // The sink refers to header.colour, so the header stays alive here until DecodeRows returns.
  OutcomeSink sink(outcome, header.colour);
  outcome.decoded = decoder->DecodeRows(1, sink);
  return outcome;
}

InputReader Reader(const std::string& png) {
  return InputReader::OverBytes({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
}

Outcome WithLibpng(const std::string& png) {
  // The decoder is created from `input` and used up inside Decode before `input` leaves scope.
  InputReader input = Reader(png);
  return Decode(MakeLibpngDecoder(input));
}

Outcome WithOurDecoder(const std::string& png) {
  InputReader input = Reader(png);
  return Decode(MakeDecoder(PictureFormat::kPng, input));
}

// ---- Editing the chunks of a PNG file ----

struct Chunk {
  std::string type;
  std::string data;
  // When set, JoinChunks flips the low bit of the freshly computed CRC so that it mismatches.
  bool bad_crc = false;
};

using test::Load32;
using test::Store32;

std::vector<Chunk> SplitChunks(const std::string& png) {
  std::vector<Chunk> chunks;
  // Starts after the 8-byte signature. Each chunk takes 12 bytes besides its data (length, type,
  // CRC), and the loop stops when fewer than 12 remain. CRCs are dropped here because JoinChunks
  // computes new ones.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Load32(png, at);
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

std::string JoinChunks(const std::vector<Chunk>& chunks) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const Chunk& chunk : chunks) {
    const std::string body = chunk.type + chunk.data;
    // The zlib crc32 runs over type and data together, which is what a PNG chunk CRC covers, so
    // every edited chunk gets a valid CRC.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    if (chunk.bad_crc) crc ^= 1;
    png += Store32(static_cast<uint32_t>(chunk.data.size())) + body + Store32(crc);
  }
  return png;
}

using Edit = std::function<void(std::vector<Chunk>&)>;

// Gives the first chunk of the type, or chunks.size() when there is none. InsertBefore therefore
// appends at the end if the type is absent.
size_t Find(const std::vector<Chunk>& chunks, const std::string& type) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type == type) return i;
  }
  return chunks.size();
}

Edit InsertBefore(const std::string& before, Chunk chunk) {
  return [=](std::vector<Chunk>& chunks) {
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(Find(chunks, before)), chunk);
  };
}

// The image data spread over chunks of `piece` bytes, with an empty chunk after each.
Edit SplitImageData(size_t piece) {
  // All IDAT data is gathered in order and the original chunks are dropped. The data is re-emitted
  // in pieces just before IEND, each piece followed by an empty IDAT; for example, 20 bytes in
  // 7-byte pieces become 7, 7 and 6. Pieces are written only when IEND is met, so this edit must
  // come before Remove("IEND").
  return [=](std::vector<Chunk>& chunks) {
    std::string data;
    std::vector<Chunk> out;
    for (const Chunk& chunk : chunks) {
      if (chunk.type == "IDAT") {
        data += chunk.data;
        continue;
      }
      if (chunk.type == "IEND") {
        for (size_t at = 0; at < data.size(); at += piece) {
          out.push_back({"IDAT", data.substr(at, piece)});
          out.push_back({"IDAT", ""});
        }
      }
      out.push_back(chunk);
    }
    chunks = out;
  };
}

Edit Remove(const std::string& type) {
  // Removes the first chunk of the type only.
  return [=](std::vector<Chunk>& chunks) { chunks.erase(chunks.begin() + Find(chunks, type)); };
}

Edit DamageCrc(const std::string& type) {
  return [=](std::vector<Chunk>& chunks) { chunks[Find(chunks, type)].bad_crc = true; };
}

// The first image data chunk's data changed by `change`.
Edit ChangeImageData(std::function<void(std::string&)> change) {
  // Only the first IDAT is changed. After a split, the other pieces stay intact.
  return [=](std::vector<Chunk>& chunks) { change(chunks[Find(chunks, "IDAT")].data); };
}

// The header's height made one row less than the image data holds.
Edit OneRowLess() {
  return [](std::vector<Chunk>& chunks) {
    std::string& header = chunks[Find(chunks, "IHDR")].data;
    // Height is bytes 4 to 7 of the IHDR data, big-endian, so byte 7 is its low byte. For the
    // 10-row pictures used here, it drops to 9.
    header[7] = static_cast<char>(header[7] - 1);
  };
}

// ---- Pictures ----

test::RgbaImage Opaque(int32_t w, int32_t h) {
  return test::AddAlpha(test::MakeNoise(w, h, 7), test::Opaque);
}
test::RgbaImage Smooth(int32_t w, int32_t h) {
  return test::AddAlpha(test::MakeGradient(w, h), test::Opaque);
}
test::RgbaImage Ramp(int32_t w, int32_t h) {
  return test::AddAlpha(test::MakeGradient(w, h), test::AlphaRamp);
}
test::RgbaImage Holes(int32_t w, int32_t h) {
  return test::AddAlpha(test::MakeGradient(w, h), test::Holes);
}
test::RgbaImage Blocks(int colours) {
  return test::AddAlpha(test::MakeBlocks(37, 23, colours), test::Opaque);
}
uint8_t ThreeOpacities(int32_t x, int32_t y) {
  constexpr uint8_t kAlpha[3] = {0, 96, 255};
  return kAlpha[(x + y) % 3];
}
// Each of `colours` colours at three opacities.
test::RgbaImage SeeThroughBlocks(int colours) {
  return test::AddAlpha(test::MakeBlocks(37, 23, colours), ThreeOpacities);
}

// An iCCP chunk's data: name, compression method 0, the zlib stream.
std::string ProfileChunk(const std::string& profile) {
  // compressBound is zlib's worst-case size. The buffer is then cut to what compress wrote.
  std::string compressed(compressBound(profile.size()), '\0');
  uLongf size = compressed.size();
  compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
           reinterpret_cast<const Bytef*>(profile.data()), profile.size());
  compressed.resize(size);
  // The explicit length of 5 keeps the embedded NULs: a keyword of "icc", its terminator and the
  // compression method byte.
  return std::string("icc\0\0", 5) + compressed;
}

std::string Text(const char* keyword, const char* text) {
  // tEXt data is the keyword, a NUL separator and then the text.
  return std::string(keyword) + '\0' + text;
}

// `edits` run in order on the split chunks. `decodes` is what libpng must report, and this decoder
// must match it.
struct Case {
  const char* name;
  test::RgbaImage picture;
  test::PngOptions options;
  std::vector<Edit> edits = {};
  bool decodes = true;
};

TEST(PngDecoder, GivesWhatLibpngGives) {
  // PNG stores gamma times 100000, so this is a gAMA value of 0.45455. The cases below use it to
  // add a second or conflicting gamma chunk.
  const std::string gamma_chunk = Store32(45455);
  const Case cases[] = {
      // Each filter, adaptive filtering, and every pixel size the filters see (1 to 8 bytes).
      {"rgb none", Opaque(61, 17), {.filter = PngFilter::kNone}},
      {"rgb sub", Opaque(61, 17), {.filter = PngFilter::kSub}},
      {"rgb up", Opaque(61, 17), {.filter = PngFilter::kUp}},
      {"rgb average", Opaque(61, 17), {.filter = PngFilter::kAverage}},
      {"rgb paeth", Opaque(61, 17), {.filter = PngFilter::kPaeth}},
      {"rgb adaptive", Smooth(61, 17), {.filter = PngFilter::kAdaptive}},
      {"rgba paeth", Ramp(33, 9), {.color = PngColor::kRgba, .filter = PngFilter::kPaeth}},
      {"rgba average", Ramp(33, 9), {.color = PngColor::kRgba, .filter = PngFilter::kAverage}},
      {"rgba adaptive", Ramp(200, 40), {.color = PngColor::kRgba, .filter = PngFilter::kAdaptive}},
      {"rgb16 paeth", Opaque(19, 7), {.bit_depth = 16, .filter = PngFilter::kPaeth}},
      {"rgb16 adaptive", Smooth(19, 7), {.bit_depth = 16, .filter = PngFilter::kAdaptive}},
      {"rgba16 paeth", Ramp(19, 7),
       {.color = PngColor::kRgba, .bit_depth = 16, .filter = PngFilter::kPaeth}},
      {"rgba16 sub", Ramp(19, 7),
       {.color = PngColor::kRgba, .bit_depth = 16, .filter = PngFilter::kSub}},
      {"grey paeth", Opaque(23, 11), {.color = PngColor::kGrey, .filter = PngFilter::kPaeth}},
      {"grey16 average", Opaque(23, 11),
       {.color = PngColor::kGrey, .bit_depth = 16, .filter = PngFilter::kAverage}},
      {"grey alpha paeth", Ramp(23, 11),
       {.color = PngColor::kGreyAlpha, .filter = PngFilter::kPaeth}},
      {"grey alpha16 adaptive", Ramp(23, 11),
       {.color = PngColor::kGreyAlpha, .bit_depth = 16, .filter = PngFilter::kAdaptive}},
      // Small samples, palettes, transparency.
      {"grey 1 bit", Smooth(37, 13), {.color = PngColor::kGrey, .bit_depth = 1}},
      {"grey 2 bits", Smooth(37, 13), {.color = PngColor::kGrey, .bit_depth = 2}},
      {"grey 4 bits", Smooth(37, 13), {.color = PngColor::kGrey, .bit_depth = 4}},
      {"grey 4 bits paeth", Opaque(37, 13),
       {.color = PngColor::kGrey, .bit_depth = 4, .filter = PngFilter::kPaeth}},
      {"palette 1 bit", Blocks(2), {.color = PngColor::kPalette, .bit_depth = 1}},
      {"palette 2 bits", Blocks(4), {.color = PngColor::kPalette, .bit_depth = 2}},
      {"palette 4 bits", Blocks(16), {.color = PngColor::kPalette, .bit_depth = 4}},
      {"palette 8 bits", Blocks(200), {.color = PngColor::kPalette, .bit_depth = 8}},
      {"palette tRNS", SeeThroughBlocks(80),
       {.color = PngColor::kPalette, .bit_depth = 8, .transparency_chunk = true}},
      {"palette 4 bits tRNS", SeeThroughBlocks(5),
       {.color = PngColor::kPalette, .bit_depth = 4, .transparency_chunk = true}},
      {"grey key", Holes(29, 19), {.color = PngColor::kGrey, .transparency_chunk = true}},
      {"grey 2 bits key", Holes(29, 19),
       {.color = PngColor::kGrey, .bit_depth = 2, .transparency_chunk = true}},
      {"grey16 key", Holes(29, 19),
       {.color = PngColor::kGrey, .bit_depth = 16, .transparency_chunk = true}},
      {"rgb key", Holes(29, 19), {.transparency_chunk = true}},
      {"rgb16 key", Holes(29, 19), {.bit_depth = 16, .transparency_chunk = true}},
      // Adam7, with passes left partial or empty by small sizes.
      {"interlaced rgb", Opaque(61, 17), {.interlaced = true}},
      {"interlaced rgba16", Ramp(13, 11),
       {.color = PngColor::kRgba, .bit_depth = 16, .interlaced = true}},
      {"interlaced grey 1 bit", Smooth(37, 13),
       {.color = PngColor::kGrey, .bit_depth = 1, .interlaced = true}},
      {"interlaced palette 2 bits", Blocks(4),
       {.color = PngColor::kPalette, .bit_depth = 2, .interlaced = true}},
      {"interlaced grey alpha 3x2", Ramp(3, 2),
       {.color = PngColor::kGreyAlpha, .interlaced = true}},
      {"interlaced rgb key 1x1", Holes(1, 1), {.interlaced = true, .transparency_chunk = true}},
      {"interlaced adaptive", Ramp(45, 33),
       {.color = PngColor::kRgba, .interlaced = true, .filter = PngFilter::kAdaptive}},
      // zlib levels, and a stream that declares a small window.
      {"zlib level 0", Smooth(300, 20), {.zlib_level = 0}},
      {"zlib level 1", Smooth(300, 20), {.zlib_level = 1}},
      {"zlib level 6", Smooth(300, 20), {.zlib_level = 6}},
      {"zlib level 9", Ramp(300, 20), {.color = PngColor::kRgba, .zlib_level = 9}},
      {"256-byte window", Smooth(300, 20), {.window_bits = 8}},
      // Wide rows in batches of one, many narrow rows to a batch.
      {"wide rows", Ramp(9000, 3), {.color = PngColor::kRgba, .filter = PngFilter::kPaeth}},
      {"narrow rows", Opaque(2, 3000), {.filter = PngFilter::kAdaptive}},
      // The chunks around the image data.
      {"image data in 1-byte chunks", Ramp(20, 10), {.color = PngColor::kRgba},
       {SplitImageData(1)}},
      {"image data in 7-byte chunks, interlaced", Ramp(20, 10),
       {.color = PngColor::kRgba, .interlaced = true}, {SplitImageData(7)}},
      {"no IEND", Opaque(20, 10), {}, {Remove("IEND")}},
      {"no IEND, 1-byte chunks", Opaque(20, 10), {}, {SplitImageData(1), Remove("IEND")}},
      {"text with a bad CRC", Opaque(20, 10), {},
       {InsertBefore("IDAT", {"tEXt", Text("Title", "x"), true})}},
      {"unknown ancillary chunk", Opaque(20, 10), {}, {InsertBefore("IDAT", {"prVt", "abc"})}},
      {"chunk after the image data", Opaque(20, 10), {}, {InsertBefore("IEND", {"ABCD", "x"})}},
      {"damaged chunk after the image data", Opaque(20, 10), {},
       {InsertBefore("IEND", {"tEXt", "x", true}), DamageCrc("IEND")}},
      {"more data than the picture", Opaque(20, 10), {}, {OneRowLess()}},
      {"more data than the picture, interlaced", Opaque(20, 10), {.interlaced = true},
       {OneRowLess()}},
      {"more data than the picture, then a chunk whose name has no letters", Opaque(20, 10), {},
       {OneRowLess(), InsertBefore("IEND", {std::string(4, '\0'), ""})}},
      {"image data chunk far longer than the rows need", Opaque(2, 2), {},
       {ChangeImageData([](std::string& data) { data.append(9000000, '\0'); })}},
      {"9 MB text chunk", Opaque(2, 2), {},
       {InsertBefore("IDAT", {"tEXt", Text("Comment", std::string(9000000, 'x').c_str())})}},
      // Colour chunks.
      {"gamma", Smooth(20, 10), {.gamma = 70000}},
      {"gamma and sRGB", Smooth(20, 10), {.srgb_chunk = true, .gamma = 70000}},
      {"profile", Smooth(20, 10), {.icc_profile = test::AdobeRgbProfile(), .gamma = 70000}},
      {"grey profile", Smooth(20, 10),
       {.color = PngColor::kGrey, .icc_profile = test::GreyProfile(1.8)}},
      {"gamma with a bad CRC", Smooth(20, 10), {.gamma = 70000}, {DamageCrc("gAMA")}},
      {"two gammas", Smooth(20, 10), {.gamma = 70000},
       {InsertBefore("IDAT", {"gAMA", gamma_chunk})}},
      {"gamma out of range", Smooth(20, 10), {},
       {InsertBefore("IDAT", {"gAMA", Store32(7)})}},
      {"gamma out of range, then gamma", Smooth(20, 10), {.gamma = 70000},
       {InsertBefore("gAMA", {"gAMA", Store32(0xFFFFFFFF)})}},
      {"profile, then two gammas", Smooth(20, 10),
       {.icc_profile = test::DisplayP3Profile(), .gamma = 70000},
       {InsertBefore("IDAT", {"gAMA", gamma_chunk})}},
      {"two profiles", Smooth(20, 10), {.icc_profile = test::DisplayP3Profile()},
       {InsertBefore("IDAT", {"iCCP", ProfileChunk(test::AdobeRgbProfile())})}},
      {"broken profile, then a good one", Smooth(20, 10), {},
       {InsertBefore("IDAT", {"iCCP", ProfileChunk(std::string(200, 'x'))}),
        InsertBefore("IDAT", {"iCCP", ProfileChunk(test::AdobeRgbProfile())})}},
      {"short profile chunk, then a good one", Smooth(20, 10), {},
       {InsertBefore("IDAT", {"iCCP", "abc"}),
        InsertBefore("IDAT", {"iCCP", ProfileChunk(test::AdobeRgbProfile())})}},
      {"profile with a bad CRC", Smooth(20, 10), {.icc_profile = test::DisplayP3Profile()},
       {DamageCrc("iCCP")}},
      {"sRGB chunk with a bad CRC", Smooth(20, 10), {.srgb_chunk = true, .gamma = 70000},
       {DamageCrc("sRGB")}},
      {"sRGB chunk before the header", Smooth(20, 10), {.gamma = 70000},
       {InsertBefore("IHDR", {"sRGB", std::string(1, '\0')})}},
      {"text chunk before the header", Smooth(20, 10), {},
       {InsertBefore("IHDR", {"tEXt", Text("Comment", "first")})}, false},
      {"gamma after the palette", Blocks(4), {.color = PngColor::kPalette, .bit_depth = 2},
       {InsertBefore("IDAT", {"gAMA", gamma_chunk})}},
      {"RGB profile on grey", Smooth(20, 10),
       {.color = PngColor::kGrey, .icc_profile = test::AdobeRgbProfile(), .gamma = 70000}},
      // Failures.
      {"image data with a bad CRC", Opaque(20, 10), {}, {DamageCrc("IDAT")}, false},
      {"header with a bad CRC", Opaque(20, 10), {}, {DamageCrc("IHDR")}, false},
      {"palette with a bad CRC", Blocks(4), {.color = PngColor::kPalette, .bit_depth = 2},
       {DamageCrc("PLTE")}, false},
      {"image data cut short", Opaque(20, 10), {},
       {ChangeImageData([](std::string& data) { data.resize(data.size() / 2); })}, false},
      {"corrupt image data", Opaque(20, 10), {.zlib_level = 0},
       {ChangeImageData([](std::string& data) { data[3] = static_cast<char>(data[3] ^ 0x40); })},
       false},
      {"wrong zlib header", Opaque(20, 10), {},
       {ChangeImageData([](std::string& data) { data[1] = static_cast<char>(data[1] ^ 1); })},
       false},
      {"stream without its checksum", Opaque(20, 10), {},
       {ChangeImageData([](std::string& data) { data.resize(data.size() - 4); })}, false},
      {"other chunk inside the image data", Opaque(20, 10), {},
       {SplitImageData(30), InsertBefore("IDAT", {"IDAT", ""}),
        [](std::vector<Chunk>& chunks) { chunks[Find(chunks, "IDAT") + 2].type = "tEXt"; }},
       false},
      {"more data than the picture, stream cut short", Opaque(20, 10), {},
       {OneRowLess(),
        ChangeImageData([](std::string& data) { data.resize(data.size() - 6); })},
       false},
      {"unknown critical chunk", Opaque(20, 10), {}, {InsertBefore("IDAT", {"ABCD", "x"})},
       false},
      {"no palette", Blocks(4), {.color = PngColor::kPalette, .bit_depth = 2}, {Remove("PLTE")},
       false},
      {"no image data", Opaque(20, 10), {}, {Remove("IDAT")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is encoded, split, edited and rejoined. Since joining computes new CRCs, only
    // chunks marked bad_crc carry a damaged one.
    test::EncodedPicture encoded = test::MakePng(c.picture, c.options);
    ASSERT_FALSE(encoded.bytes.empty());
    std::vector<Chunk> chunks = SplitChunks(encoded.bytes);
    for (const Edit& edit : c.edits) edit(chunks);
    const std::string png = JoinChunks(chunks);

    const Outcome expected = WithLibpng(png);
    const Outcome got = WithOurDecoder(png);
    // libpng must first agree with the case's own expectation, so a case whose edits no longer
    // make the file it names fails instead of passing unnoticed.
    ASSERT_EQ(expected.decoded, c.decodes);
    ASSERT_EQ(got.decoded, expected.decoded);
    EXPECT_EQ(got.starts, expected.starts);
    // For refused files, only success and the start count are compared.
    if (!expected.decoded) continue;
    EXPECT_EQ(got.rows.pixels, expected.rows.pixels);
    EXPECT_EQ(got.profile, expected.profile);
    EXPECT_EQ(got.file_gamma, expected.file_gamma);
    EXPECT_EQ(got.thumbnail.pixels, expected.thumbnail.pixels);
    // And what the picture was, where the edits left its size alone.
    if (got.rows.height == encoded.expected.height) {
      EXPECT_EQ(test::MaxDifference(got.rows, encoded.expected), 0);
    }
  }
}

// An iCCP chunk whose zlib stream holds `profile` and then `tail` bytes more (a negative `tail`
// cuts the profile short), then a block of the reserved type: damage that far past the profile's
// start.
std::string ProfileChunkDamagedAfter(const std::string& profile, int tail) {
  // With a negative tail, the profile loses that many final bytes; for example, -1 drops its last
  // byte. With a positive tail, that many 'x' bytes are appended.
  std::string data = profile.substr(0, profile.size() + std::min(tail, 0));
  data.append(std::max(tail, 0), 'x');
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  // Leaves room beyond deflateBound for the marker that the sync flush adds.
  std::string stream(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(stream.data());
  z.avail_out = static_cast<uInt>(stream.size());
  // Z_SYNC_FLUSH makes all of `data` decodable while writing no final block and no zlib checksum.
  deflate(&z, Z_SYNC_FLUSH);  // ends on a byte boundary, the stream still open
  // avail_out is the unused space, so this keeps only the bytes deflate wrote.
  stream.resize(stream.size() - z.avail_out);
  deflateEnd(&z);
  // An inflater reaches this byte only after all of `data`, so the damage sits exactly `tail`
  // bytes past the profile's end.
  return std::string("icc\0\0", 5) + stream + '\x07';  // final block, type 3
}

// A row wider than a batch is inflated a piece at a time and unfiltered in place over the row
// above: each filter, at every pixel size the filters see, across the pieces' edges (the rows are
// about two and a bit pieces long).
TEST(PngDecoder, RowsWiderThanABatchGiveWhatLibpngGives) {
  struct Wide {
    const char* name;
    PngColor color;
    int depth;
    int32_t width;
  };
  // Each width gives a row of about 200,000 bytes. For example, RGB is 66671 × 3 = 200013, RGBA16
  // is 25003 × 8 = 200024, and 1-bit grey is 1600003 bits, rounded up to 200001 bytes. The odd
  // widths keep a row from ending on a round boundary.
  const Wide formats[] = {
      {"grey 1 bit", PngColor::kGrey, 1, 1600003}, {"grey", PngColor::kGrey, 8, 200003},
      {"grey alpha", PngColor::kGreyAlpha, 8, 100003}, {"rgb", PngColor::kRgb, 8, 66671},
      {"rgba", PngColor::kRgba, 8, 50003},          {"rgb16", PngColor::kRgb, 16, 33339},
      {"rgba16", PngColor::kRgba, 16, 25003},
  };
  for (const Wide& format : formats) {
    // Formats with alpha get a varying alpha ramp; the rest get opaque noise.
    const test::RgbaImage picture = format.color == PngColor::kGreyAlpha ||
                                            format.color == PngColor::kRgba
                                        ? Ramp(format.width, 3)
                                        : Opaque(format.width, 3);
    for (const PngFilter filter : {PngFilter::kSub, PngFilter::kUp, PngFilter::kAverage,
                                   PngFilter::kPaeth, PngFilter::kAdaptive}) {
      SCOPED_TRACE(testing::Message() << format.name << ", filter " << static_cast<int>(filter));
      const test::EncodedPicture png = test::MakePng(
          picture, {.color = format.color, .bit_depth = format.depth, .filter = filter});
      ASSERT_FALSE(png.bytes.empty());
      const Outcome ours = WithOurDecoder(png.bytes);
      const Outcome libpng = WithLibpng(png.bytes);
      ASSERT_TRUE(ours.decoded);
      ASSERT_TRUE(libpng.decoded);
      // The comparison is to libpng's rows, not to the encoder's expected picture.
      EXPECT_EQ(test::MaxDifference(ours.rows, libpng.rows), 0);
    }
  }
}

// `profile` made `size` bytes long by zeros after its tags, as its header then says.
std::string PaddedProfile(std::string profile, uint32_t size) {
  // resize pads with zeros, or truncates if size is smaller. The first four bytes of an ICC
  // profile hold its length, so they are rewritten to match.
  profile.resize(size, '\0');
  profile.replace(0, 4, Store32(size));
  return profile;
}

// libpng keeps a profile once its declared length has inflated, whatever the stream does after
// it; ISA-L reports damage in the call that gives the profile's last bytes when it has decoded
// ahead, so the damage must count only where it leaves the profile short. The sizes put the end
// of the profile inside the inflater's first decoded batch, at its edge and past it.
TEST(PngDecoder, ProfileCountsWhenItsDeclaredLengthInflatesWhateverFollows) {
  const std::string adobe = test::AdobeRgbProfile();
  const struct {
    std::string profile;
    int tail;
  } cases[] = {
      {adobe, -1},
      {adobe, 0},
      {adobe, 1},
      {adobe, 70000},
      {PaddedProfile(adobe, 65536), -1},
      {PaddedProfile(adobe, 65536), 0},
      {PaddedProfile(adobe, 65536), 1},
      {PaddedProfile(adobe, 100000), -1},
      {PaddedProfile(adobe, 100000), 0},
      {PaddedProfile(adobe, 100000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.profile.size() << " bytes, damage " << c.tail
                                    << " bytes past its end");
    test::EncodedPicture encoded = test::MakePng(Smooth(20, 10), {});
    std::vector<Chunk> chunks = SplitChunks(encoded.bytes);
    // InsertBefore builds an Edit, which is applied to the chunks at once.
    InsertBefore("IDAT", {"iCCP", ProfileChunkDamagedAfter(c.profile, c.tail)})(chunks);
    const std::string png = JoinChunks(chunks);

    const Outcome expected = WithLibpng(png);
    const Outcome got = WithOurDecoder(png);
    ASSERT_TRUE(expected.decoded);
    const std::vector<uint8_t> whole(c.profile.begin(), c.profile.end());
    // With a negative tail, the declared length never finishes inflating, so libpng keeps no
    // profile. Otherwise it keeps the whole profile, however far past it the damage lies.
    EXPECT_EQ(expected.profile, c.tail < 0 ? std::vector<uint8_t>{} : whole);
    // Damage inside the iCCP stream costs only the profile, never the picture.
    ASSERT_TRUE(got.decoded);
    EXPECT_EQ(got.profile, expected.profile);
    EXPECT_EQ(got.thumbnail.pixels, expected.thumbnail.pixels);
  }
}

// The difference kept from libpng (libpng_rules.h): a dynamic block whose literal/length code set
// is incomplete, which zlib refuses when it reads the block's header, decodes here as ISA-L reads
// it (a fuzz finding: 20 x 3 RGBA, the set in the first block of image data).
TEST(PngDecoder, DecodesACodeSetZlibRefusesAsIsalReadsIt) {
  // The macro and the literal join into a single path string at compile time.
  const std::string png = test::ReadFile(
      PIXNIB_SOURCE_DIR "/fuzz/regressions/png_decode_fuzz/incomplete_literal_length_codes.png");
  ASSERT_FALSE(png.empty());
  // This precondition shows the file still holds the code set zlib refuses; without it, the test
  // would prove nothing.
  EXPECT_FALSE(WithLibpng(png).decoded);
  const Outcome got = WithOurDecoder(png);
  EXPECT_TRUE(got.decoded);
  // Three rows, the height the fuzz file declares.
  EXPECT_EQ(got.rows.height, 3);
}

// A sink that takes 16-bit rows, as the colour conversion before the resampler can, and 8-bit
// ones.
class WideSink : public RowSink, public WideRowSink {
 public:
  bool Start(const PictureLayout& layout) override {
    layout_ = layout;
    // The buffer is sized from rows_width and rows_height, the dimensions the rows arrive in.
    samples_.assign(static_cast<size_t>(layout.rows_width * layout.rows_height) * 3, 0);
    return true;
  }
  void PutRow(const uint8_t* rgb) override { std::copy_n(rgb, row_samples(), NextRow()); }
  void PutRow(const uint16_t* rgb) override { std::copy_n(rgb, row_samples(), NextRow()); }
  const PictureLayout& layout() const { return layout_; }
  const std::vector<uint16_t>& samples() const { return samples_; }

 private:
  size_t row_samples() const { return static_cast<size_t>(layout_.rows_width) * 3; }
  // Each call hands out the next row's slot and advances the row count.
  uint16_t* NextRow() { return samples_.data() + rows_++ * row_samples(); }
  PictureLayout layout_;
  size_t rows_ = 0;
  std::vector<uint16_t> samples_;
};

// 16-bit pictures keep their samples when 16-bit rows are asked for, composited onto white at 16
// bits; the rest come as bytes.
TEST(PngDecoder, SixteenBitPicturesGiveWideRowsToASinkThatTakesThem) {
  const test::RgbaImage picture = test::AddAlpha(test::MakeGradient(33, 17), test::AlphaRamp);
  const struct {
    const char* name;
    test::PngOptions options;
  } cases[] = {
      {"RGB", {.bit_depth = 16}},
      {"RGB, interlaced", {.bit_depth = 16, .interlaced = true}},
      {"RGB with a colour key", {.bit_depth = 16, .transparency_chunk = true}},
      {"RGBA", {.color = PngColor::kRgba, .bit_depth = 16}},
      {"RGBA, interlaced", {.color = PngColor::kRgba, .bit_depth = 16, .interlaced = true}},
      {"grey with a key", {.color = PngColor::kGrey, .bit_depth = 16, .transparency_chunk = true}},
      {"grey and alpha", {.color = PngColor::kGreyAlpha, .bit_depth = 16}},
      {"8-bit RGBA", {.color = PngColor::kRgba}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedPicture png = test::MakePng(picture, c.options);
    ASSERT_FALSE(png.bytes.empty());
    WideSink sink;
    // The same object is passed as both the 8-bit and the 16-bit sink, so the decoder can choose
    // either.
    ASSERT_TRUE(test::DecodeBytesAsStored(PictureFormat::kPng, png.bytes, sink, sink));
    // Only the 16-bit encodings should arrive as sixteen-bit rows.
    const bool wide = c.options.bit_depth == 16;
    EXPECT_EQ(sink.layout().format == SampleFormat::kSixteenBit, wide);
    ASSERT_EQ(sink.samples().size(), png.expected.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < sink.samples().size(); ++i) {
      // Rounds 16-bit samples to 8 bits. For example, 65535 gives 65663 / 257 = 255, and 32896
      // gives 33024 / 257 = 128.
      const int level = wide ? (sink.samples()[i] + 128) / 257 : sink.samples()[i];
      worst = std::max(worst, std::abs(level - png.expected.pixels[i]));
    }
    // Compositing at 16 bits may round differently from the 8-bit expectation, so one level either
    // way is allowed.
    EXPECT_LE(worst, 1);
    if (std::string(c.name) == "RGB") {  // opaque: the samples exactly as stored
      for (size_t i = 0; i < sink.samples().size(); ++i) {
        // The rows are packed RGB with the picture 33 wide, which gives the pixel and its
        // coordinates. The source picture is RGBA, hence 4 × pixel below.
        const size_t pixel = i / 3;
        const int32_t x = static_cast<int32_t>(pixel % 33);
        const int32_t y = static_cast<int32_t>(pixel / 33);
        const int channel = static_cast<int>(i % 3);
        ASSERT_EQ(sink.samples()[i],
                  test::ToSample(picture.pixels[4 * pixel + channel], 16, x, y, channel));
      }
    }
  }
}

}  // namespace
}  // namespace pixnib
