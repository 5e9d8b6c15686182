// The PNG decoder on arbitrary bytes, and checked against libpng (the oracle in the tests'
// support): both must accept and refuse the same files and give the same header and rows.
//
// Inputs of even length have their chunk CRCs made right before decoding, so that mutations
// reach past the CRC check into the chunks' contents and the compressed data; inputs of odd
// length are decoded as they are.
//
// Two differences are known and allowed (see libpng_rules.h): when the compressed data is damaged
// only past the picture's own data, libpng decodes the picture and our decoder fails, since ISA-L
// reports damage late and cannot say where it lies; and where a dynamic block's code set is
// incomplete, zlib refuses it (at the block's header, or at a code the set leaves out) and ISA-L
// decodes it, in the image data and in a profile.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decode_harness.h"
#include "fuzz_check.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/libpng_decoder.h"

namespace pixnib::fuzz {
namespace {

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void RepairCrcs(std::vector<uint8_t>& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint64_t length = Load32(&png[at]);
    if (length > png.size() - at - 12) return;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(length + 4)));
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

struct ZlibVerdict {
  int status = Z_OK;
  const char* message = nullptr;  // zlib's, for Z_DATA_ERROR
  uint64_t produced = 0;          // bytes inflated before it stopped
};

// `stream` through zlib, as far as it goes.
ZlibVerdict Inflate(std::span<const uint8_t> stream) {
  ZlibVerdict verdict;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    verdict.status = Z_MEM_ERROR;
    return verdict;
  }
  std::vector<uint8_t> out(65536);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  while (verdict.status == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    verdict.status = inflate(&z, Z_NO_FLUSH);
    verdict.produced += out.size() - z.avail_out;
    if (verdict.status == Z_OK && z.avail_out == out.size()) break;
  }
  verdict.message = z.msg;  // a static string of zlib's
  inflateEnd(&z);
  return verdict;
}

// The image data of the first header's picture, inflated by zlib as far as it goes; `needed`
// gets the bytes the picture's rows take.
ZlibVerdict InflateImageData(const std::vector<uint8_t>& png, uint64_t& needed) {
  std::vector<uint8_t> stream;
  needed = 0;
  bool have_header = false;
  bool had_image_data = false;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Load32(&png[at]);
    if (length > png.size() - at - 12) break;
    const uint8_t* data = &png[at + 8];
    const bool image_data = std::memcmp(&png[at + 4], "IDAT", 4) == 0;
    if (!image_data && had_image_data) break;
    had_image_data = image_data;
    if (!have_header && std::memcmp(&png[at + 4], "IHDR", 4) == 0 && length == 13) {
      have_header = true;
      const uint64_t width = Load32(data), height = Load32(data + 4);
      constexpr uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const uint64_t bits = kChannels[data[9] % 7] * data[8];
      static constexpr struct { int x0, y0, dx, dy; } kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
      if (data[12] != 1) needed = height * (1 + (width * bits + 7) / 8);
      for (const auto& [x0, y0, dx, dy] : kPasses) {
        if (data[12] != 1) break;
        const uint64_t w = width > uint64_t(x0) ? (width - x0 + dx - 1) / dx : 0;
        const uint64_t h = height > uint64_t(y0) ? (height - y0 + dy - 1) / dy : 0;
        if (w > 0) needed += h * (1 + (w * bits + 7) / 8);
      }
    } else if (image_data) {
      stream.insert(stream.end(), data, data + length);
    }
    at += 12 + length;
  }
  return Inflate(stream);
}

// Whether zlib, inflating the image data, finds damage only after the picture's own bytes. The
// picture is the first header's, and its data the first run of image data chunks: bytes after
// them (a second picture pasted in, say) are no part of it.
bool DamagedOnlyPastThePicture(const std::vector<uint8_t>& png) {
  uint64_t needed = 0;
  const ZlibVerdict verdict = InflateImageData(png, needed);
  return verdict.status == Z_DATA_ERROR && verdict.produced >= needed;
}

// Whether zlib stopped at a code set it refuses, or at a code that an incomplete set leaves out,
// both of which ISA-L reads.
bool RefusedForACode(const ZlibVerdict& verdict) {
  if (verdict.status != Z_DATA_ERROR || verdict.message == nullptr) return false;
  const std::string message = verdict.message;
  return message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
         message == "invalid distances set" || message == "invalid literal/length code" ||
         message == "invalid distance code";
}

bool ZlibRefusesACodeInTheImageData(const std::vector<uint8_t>& png) {
  uint64_t needed = 0;
  return RefusedForACode(InflateImageData(png, needed));
}

// Whether zlib refuses a code in any profile's compressed data.
bool ZlibRefusesACodeInAProfile(const std::vector<uint8_t>& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Load32(&png[at]);
    if (length > png.size() - at - 12) break;
    if (std::memcmp(&png[at + 4], "iCCP", 4) == 0) {
      const std::span<const uint8_t> data(&png[at + 8], length);
      const auto name_end = std::find(data.begin(), data.end(), uint8_t{0});
      const size_t stream = static_cast<size_t>(name_end - data.begin()) + 2;
      if (stream <= data.size() && RefusedForACode(Inflate(data.subspan(stream)))) return true;
    }
    at += 12 + length;
  }
  return false;
}

struct Decoded {
  bool decoded = false;
  bool header = false;
  PictureHeader picture;
  std::vector<uint8_t> profile;
  int starts = 0;
  std::vector<uint8_t> rows;
};

// Keeps what a decoder hands on, for pictures up to the fuzzers' size.
class RecordingSink : public RowSink {
 public:
  explicit RecordingSink(Decoded& out) : out_(out) {}
  bool Start(const PictureLayout& layout) override {
    ++out_.starts;
    if (layout.width * layout.height > kFuzzMaxPixels) return false;
    row_bytes_ = static_cast<size_t>(layout.rows_width) * 3;
    return true;
  }
  void PutRow(const uint8_t* rgb) override { out_.rows.insert(out_.rows.end(), rgb, rgb + row_bytes_); }

 private:
  Decoded& out_;
  size_t row_bytes_ = 0;
};

Decoded Decode(std::unique_ptr<PictureDecoder> decoder) {
  Decoded out;
  FUZZ_CHECK(decoder != nullptr);
  out.header = decoder->ReadHeader(out.picture);
  if (!out.header) return out;
  const std::span<const uint8_t> profile = out.picture.colour.icc_profile;
  out.profile.assign(profile.begin(), profile.end());
  RecordingSink sink(out);
  out.decoded = decoder->DecodeRows(1, sink);
  return out;
}

}  // namespace
}  // namespace pixnib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pixnib;
  using namespace pixnib::fuzz;
  std::vector<uint8_t> png(data, data + size);
  if (size % 2 == 0) RepairCrcs(png);

  InputReader for_libpng = InputReader::OverBytes(png);
  InputReader for_ours = InputReader::OverBytes(png);
  const Decoded expected = Decode(MakeLibpngDecoder(for_libpng));
  const Decoded got = Decode(MakeDecoder(PictureFormat::kPng, for_ours));
  FUZZ_CHECK(got.header == expected.header);
  if (expected.header) {
    FUZZ_CHECK(got.picture.width == expected.picture.width);
    FUZZ_CHECK(got.picture.height == expected.picture.height);
    FUZZ_CHECK(got.profile == expected.profile ||
               (expected.profile.empty() && ZlibRefusesACodeInAProfile(png)));
    FUZZ_CHECK(got.picture.colour.file_gamma == expected.picture.colour.file_gamma);
    FUZZ_CHECK(got.starts == expected.starts);
  }
  if (got.decoded != expected.decoded) {
    FUZZ_CHECK(expected.decoded ? DamagedOnlyPastThePicture(png)
                                : ZlibRefusesACodeInTheImageData(png));
  } else if (expected.decoded) {
    FUZZ_CHECK(got.rows == expected.rows);
  }
  return FuzzDecoder(PictureFormat::kPng, png.data(), png.size());
}
