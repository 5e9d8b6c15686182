// The GIF decoder on arbitrary bytes, and checked against giflib (the oracle in the tests'
// support): both must read the same header, and where ours decodes the picture, giflib must too,
// with the same rows.
//
// One difference is known and allowed: a code above the next free table entry is refused by our
// decoder, where giflib makes up a pixel for it and goes on. Where giflib decodes and ours does
// not, the first frame's codes are walked here, on their own, to find such a code.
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

// Reads the bytes front to back; every read past the end fails.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  bool Take(size_t count, const uint8_t*& out) {
    if (count > bytes.size() - at) return false;
    out = bytes.data() + at;
    at += count;
    return true;
  }
  int Byte() {
    const uint8_t* b = nullptr;
    return Take(1, b) ? *b : -1;
  }
};

// Whether the first frame's LZW codes hold, before its last pixel, a code past the next free
// entry of the table (counting codes as giflib does).
bool HasCodePastTheTable(std::span<const uint8_t> gif) {
  Cursor in{gif};
  const uint8_t* p = nullptr;
  if (!in.Take(13, p)) return false;
  if ((p[10] & 0x80) != 0 && !in.Take(size_t{3} << ((p[10] & 7) + 1), p)) return false;
  for (;;) {  // to the first frame, over extensions
    const int introducer = in.Byte();
    if (introducer == 0x2C) break;
    if (introducer != 0x21 || in.Byte() < 0) return false;
    for (int size; (size = in.Byte()) > 0;) {
      if (!in.Take(size, p)) return false;
    }
  }
  if (!in.Take(9, p)) return false;
  const uint64_t pixels = static_cast<uint64_t>(p[4] | p[5] << 8) * (p[6] | p[7] << 8);
  if ((p[8] & 0x80) != 0 && !in.Take(size_t{3} << ((p[8] & 7) + 1), p)) return false;
  const int min_code_size = in.Byte();
  if (min_code_size < 0 || min_code_size > 8) return false;
  std::vector<uint8_t> data;
  for (int size; (size = in.Byte()) > 0;) {
    if (!in.Take(size, p)) break;
    data.insert(data.end(), p, p + size);
  }
  const int clear = 1 << min_code_size;
  std::vector<uint64_t> lengths(4096, 1);
  int width = min_code_size + 1, running = clear + 2, widen_at = 1 << width, last = -1;
  int table_end = clear + 2;
  uint64_t done = 0;
  for (size_t bit = 0; done < pixels && bit + width <= data.size() * 8;) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code |= ((data[bit / 8] >> (bit % 8)) & 1) << i;
    if (running < 4097 && ++running > widen_at && width < 12) {
      widen_at <<= 1;
      ++width;
    }
    const int next_free = running - 2;
    if (code == clear) {
      width = min_code_size + 1;
      running = table_end = clear + 2;
      widen_at = 1 << width;
      last = -1;
      continue;
    }
    if (code == clear + 1) return false;
    if (code > clear && code >= table_end && (code != next_free || last < 0)) return true;
    if (last >= 0 && next_free >= table_end) {
      lengths[next_free] = lengths[last] + 1;
      table_end = next_free + 1;
    }
    done += code < clear ? 1 : lengths[code];
    last = code;
  }
  return false;
}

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
  if (got.decoded) {
    FUZZ_CHECK(expected.decoded);
    FUZZ_CHECK(got.rows == expected.rows);
  } else if (expected.decoded) {
    FUZZ_CHECK(HasCodePastTheTable(bytes));
  }
  return FuzzDecoder(PictureFormat::kGif, data, size);
}
