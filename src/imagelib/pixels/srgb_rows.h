// A stage between a decoder and the next sink (the resampler) that converts every row to sRGB
// before passing it on: for pictures whose stored values must not be filtered as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/colour.h"
#include "imagelib/row_sink.h"

namespace pixnib {

class SrgbRows : public RowSink {
 public:
  // Both must outlive this stage.
  SrgbRows(const SrgbConversion& to_srgb, RowSink& next) : to_srgb_(to_srgb), next_(next) {}

  // False when the next sink refuses the picture.
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  // A wide conversion takes 16-bit rows, so that a 16-bit picture is converted from its own
  // samples.
  bool TakesWideRows() const override { return to_srgb_.wide(); }
  void PutWideRow(const uint16_t* rgb) override;

 private:
  const SrgbConversion& to_srgb_;
  RowSink& next_;
  size_t row_samples_ = 0;
  std::vector<uint8_t> converted_;
  std::vector<uint16_t> widened_;  // bytes given to a wide conversion
};

}  // namespace pixnib
