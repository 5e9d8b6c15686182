// A stage between a decoder and the next sink (the resampler) that converts every row to sRGB
// before passing it on: for pictures whose stored values must not be filtered as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/colour.h"
#include "imagelib/row_sink.h"

namespace pixnib {

// Takes rows of `Sample` (uint16_t: a 16-bit picture converted from its own samples) and hands
// the next sink 8-bit sRGB rows.
template <typename Sample>
class SrgbRows final : public BasicRowSink<Sample> {
 public:
  // Both must outlive this stage; `to_srgb` is a conversion for samples of this stage's width.
  SrgbRows(const SrgbConversion& to_srgb, RowSink& next) : to_srgb_(to_srgb), next_(next) {}

  // False when the conversion is not one for these rows, or the next sink refuses the picture.
  bool Start(const PictureLayout& layout) override;
  void PutRow(const Sample* rgb) override;

 private:
  const SrgbConversion& to_srgb_;
  RowSink& next_;
  size_t pixels_ = 0;
  std::vector<uint8_t> converted_;
};

extern template class SrgbRows<uint8_t>;
extern template class SrgbRows<uint16_t>;

}  // namespace pixnib
