// A sink that checks the row contract every decoder promises: the header first, then exactly the
// announced rows, each of full length. It refuses pictures above a pixel count, which keeps the
// fuzzers fast: a few bytes of GIF or JPEG may legally claim a canvas of 2^28 pixels.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "imagelib/row_sink.h"

namespace pixnib::fuzz {

// Larger pictures are refused: decoding them fully takes seconds under the sanitizers.
inline constexpr int64_t kFuzzMaxPixels = int64_t{1} << 22;

// Takes 8-bit rows, or 16-bit rows once asked to (AskForSixteenBitRows), through Target().
class ContractSink : public RowSink, public WideRowSink {
 public:
  // `asked_shrink`: the shrink-on-load factor the decoder was asked for, the largest it may use.
  ContractSink(int asked_shrink, int64_t max_pixels)
      : asked_shrink_(asked_shrink), max_pixels_(max_pixels) {}

  void AskForSixteenBitRows() { wide_ = true; }
  RowTarget Target() {
    if (wide_) return static_cast<WideRowSink&>(*this);
    return static_cast<RowSink&>(*this);
  }

  bool Start(const PictureLayout& layout) override {
    FUZZ_CHECK(!started_);
    started_ = true;
    FUZZ_CHECK(layout.width > 0 && layout.height > 0);
    FUZZ_CHECK(layout.width <= kMaxPicturePixels / layout.height);
    const int s = layout.shrink;
    FUZZ_CHECK(s == 1 || s == 2 || s == 4 || s == 8);
    FUZZ_CHECK(s <= asked_shrink_);
    FUZZ_CHECK(layout.rows_width == (layout.width + s - 1) / s);
    FUZZ_CHECK(layout.rows_height == (layout.height + s - 1) / s);
    FUZZ_CHECK(layout.channels == 3);
    FUZZ_CHECK(layout.format ==
               (wide_ ? SampleFormat::kSixteenBit : SampleFormat::kEightBit));
    layout_ = layout;
    refused_ = layout.width * layout.height > max_pixels_;
    if (!refused_) row_copy_.resize(static_cast<size_t>(layout.rows_width) * (wide_ ? 6 : 3));
    return !refused_;
  }

  void PutRow(const uint8_t* rgb) override {
    FUZZ_CHECK(started_ && !refused_ && !wide_);
    FUZZ_CHECK(rows_ < layout_.rows_height);
    // The sanitizer checks the whole source range of a memcpy: a short row is caught here.
    std::memcpy(row_copy_.data(), rgb, row_copy_.size());
    ++rows_;
  }

  void PutRow(const uint16_t* rgb) override {
    FUZZ_CHECK(started_ && !refused_ && wide_);
    FUZZ_CHECK(rows_ < layout_.rows_height);
    std::memcpy(row_copy_.data(), rgb, row_copy_.size());
    ++rows_;
  }

  bool started() const { return started_; }
  bool refused() const { return refused_; }
  const PictureLayout& layout() const { return layout_; }
  int64_t rows() const { return rows_; }
  bool complete() const { return started_ && !refused_ && rows_ == layout_.rows_height; }

 private:
  int asked_shrink_;
  int64_t max_pixels_;
  bool wide_ = false;
  bool started_ = false;
  bool refused_ = false;
  PictureLayout layout_;
  int64_t rows_ = 0;
  std::vector<uint8_t> row_copy_;
};

}  // namespace pixnib::fuzz
