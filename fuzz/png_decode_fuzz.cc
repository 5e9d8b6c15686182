// The PNG decoder on arbitrary bytes, and our own row path against libpng: both must accept and
// refuse the same files, and give the same rows and colour encoding.
//
// Inputs of even length have their chunk CRCs made right before decoding, so that mutations
// reach past the CRC check into the chunks' contents and the compressed data; inputs of odd
// length are decoded as they are.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode_harness.h"
#include "fuzz_check.h"
#include "imagelib/codecs/codecs.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/png_rows.h"

namespace pixnib::fuzz {
namespace {

bool DecodeWithRowPath(const uint8_t* data, size_t size, RowSink& sink) {
  InputReader input = InputReader::OverBytes({data, size});
  PngRowDecoder decoder(input);
  return decoder.ReadHeader() && decoder.DecodeRows(sink);
}

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void RepairCrcs(std::vector<uint8_t>& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint64_t length = Load32(&png[at]);
    if (length > png.size() - at - 12) return;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(length + 4)));
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

// Keeps what a decoder hands on, for pictures up to the fuzzers' size.
class RecordingSink : public RowSink {
 public:
  int AcceptedShrink(const PictureLayout&) const override { return 1; }
  bool Start(const PictureLayout& layout) override {
    ++starts;
    if (layout.width * layout.height > kFuzzMaxPixels) return false;
    row_bytes_ = static_cast<size_t>(layout.width) * 3;
    profile.assign(layout.colour.icc_profile.begin(), layout.colour.icc_profile.end());
    file_gamma = layout.colour.file_gamma;
    rows.reserve(row_bytes_ * static_cast<size_t>(layout.height));
    return true;
  }
  void PutRow(const uint8_t* rgb) override { rows.insert(rows.end(), rgb, rgb + row_bytes_); }

  int starts = 0;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> profile;
  double file_gamma = 0;

 private:
  size_t row_bytes_ = 0;
};

}  // namespace
}  // namespace pixnib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pixnib::fuzz;
  std::vector<uint8_t> png(data, data + size);
  if (size % 2 == 0) RepairCrcs(png);

  RecordingSink by_libpng;
  RecordingSink by_row_path;
  const bool libpng_decoded = pixnib::DecodePngBytes(png.data(), png.size(), by_libpng);
  const bool row_path_decoded = DecodeWithRowPath(png.data(), png.size(), by_row_path);
  FUZZ_CHECK(libpng_decoded == row_path_decoded);
  FUZZ_CHECK(by_libpng.starts == by_row_path.starts);
  if (libpng_decoded) {
    FUZZ_CHECK(by_libpng.rows == by_row_path.rows);
    FUZZ_CHECK(by_libpng.profile == by_row_path.profile);
    FUZZ_CHECK(by_libpng.file_gamma == by_row_path.file_gamma);
  }

  FuzzDecoder(pixnib::DecodePngBytes, png.data(), png.size());
  return FuzzDecoder(DecodeWithRowPath, png.data(), png.size());
}
