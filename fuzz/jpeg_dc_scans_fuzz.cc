// The DC-scan reader on arbitrary bytes: it never hands a row unless it decodes the picture, and
// then hands exactly the announced rows, each of full length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "imagelib/codecs/jpeg/jpeg_dc_scans.h"
#include "imagelib/row_sink.h"

namespace {

class ContractOutput : public pixnib::RowSink {
 public:
  bool Start(const pixnib::PictureLayout& layout) override {
    FUZZ_CHECK(!started_);
    started_ = true;
    FUZZ_CHECK(layout.width > 0 && layout.height > 0);
    FUZZ_CHECK(layout.width <= pixnib::kMaxPicturePixels / layout.height);
    FUZZ_CHECK(layout.shrink == 8 && layout.format == pixnib::SampleFormat::kEightBit);
    FUZZ_CHECK(layout.rows_width == (layout.width + 7) / 8);
    FUZZ_CHECK(layout.rows_height == (layout.height + 7) / 8);
    FUZZ_CHECK(layout.channels == 3 || layout.channels == 4);
    layout_ = layout;
    row_copy_.resize(static_cast<size_t>(layout.rows_width * layout.channels));
    return true;
  }
  void PutRow(const uint8_t* samples) override {
    FUZZ_CHECK(started_ && rows_ < layout_.rows_height);
    // The sanitizer checks the whole source range of a memcpy: a short row is caught here.
    std::memcpy(row_copy_.data(), samples, row_copy_.size());
    ++rows_;
  }
  bool started() const { return started_; }
  bool complete() const { return started_ && rows_ == layout_.rows_height; }

 private:
  bool started_ = false;
  pixnib::PictureLayout layout_;
  int64_t rows_ = 0;
  std::vector<uint8_t> row_copy_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  ContractOutput output;
  pixnib::JpegHeader header;
  header.Walk(input);
  FUZZ_CHECK(header.ReturnToScan(input));
  const pixnib::DcScansResult result = pixnib::DecodeJpegDcScans(input, header, output);
  if (result == pixnib::DcScansResult::kDecoded) FUZZ_CHECK(output.complete());
  if (result == pixnib::DcScansResult::kNotHandled) FUZZ_CHECK(!output.started());
  return 0;
}
