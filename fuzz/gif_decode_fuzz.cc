// The GIF decoder on arbitrary bytes, and checked against giflib (the oracle in the tests'
// support): both must read the same header, decode the same pictures and refuse the same, with the
// same rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "decode_harness.h"
#include "fuzz_check.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/giflib_decoder.h"

namespace pixnib::fuzz {
namespace {

struct Decoded {
  bool header = false;
  bool decoded = false;
  PictureHeader picture;
  std::vector<uint8_t> rows;
};

// Keeps what a decoder hands on, for pictures up to the fuzzers' size.
class RecordingSink : public RowSink {
 public:
  explicit RecordingSink(Decoded& out) : out_(out) {}
  bool Start(const PictureLayout& layout) override {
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
  RecordingSink sink(out);
  out.decoded = decoder->DecodeRows(1, sink);
  return out;
}

}  // namespace
}  // namespace pixnib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pixnib;
  using namespace pixnib::fuzz;
  const std::span<const uint8_t> bytes(data, size);
  InputReader for_giflib = InputReader::OverBytes(bytes);
  InputReader for_ours = InputReader::OverBytes(bytes);
  const Decoded expected = Decode(MakeGiflibDecoder(for_giflib));
  const Decoded got = Decode(MakeDecoder(PictureFormat::kGif, for_ours));
  FUZZ_CHECK(got.header == expected.header);
  if (expected.header) {
    FUZZ_CHECK(got.picture.width == expected.picture.width);
    FUZZ_CHECK(got.picture.height == expected.picture.height);
  }
  FUZZ_CHECK(got.decoded == expected.decoded);
  if (got.decoded) FUZZ_CHECK(got.rows == expected.rows);
  return FuzzDecoder(PictureFormat::kGif, data, size);
}
