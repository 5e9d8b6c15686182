/*
 * Converts each RGB row, 8- or 16-bit, to 8-bit sRGB in one reused buffer and forwards it. Start
 * must come first, since it sizes that buffer and relabels the layout as 8-bit for the next sink.
 */
#include "imagelib/pixels/srgb_rows.h"

#include <type_traits>

namespace pixnib {

template <typename Sample>
bool SrgbRows<Sample>::Start(const PictureLayout& layout) {
  constexpr bool wide_rows = std::is_same_v<Sample, uint16_t>;
  // Refuses rows that are not RGB, and a conversion made for the other sample width.
  if (layout.channels != 3 || to_srgb_.wide() != wide_rows) return false;
  pixels_ = static_cast<size_t>(layout.rows_width);
  converted_.resize(pixels_ * 3);
  PictureLayout converted = layout;
  converted.format = SampleFormat::kEightBit;
  return next_.Start(converted);
}

template <typename Sample>
void SrgbRows<Sample>::PutRow(const Sample* rgb) {
  if constexpr (std::is_same_v<Sample, uint16_t>) {
    to_srgb_.ConvertWide(rgb, converted_.data(), pixels_);
  } else {
    to_srgb_.Convert(rgb, converted_.data(), pixels_);
  }
  next_.PutRow(converted_.data());
}

template class SrgbRows<uint8_t>;
template class SrgbRows<uint16_t>;

}  // namespace pixnib
