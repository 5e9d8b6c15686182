#include "imagelib/pixels/srgb_rows.h"

namespace pixnib {

bool SrgbRows::Start(const PictureLayout& layout) {
  row_samples_ = static_cast<size_t>(layout.rows_width) * 3;
  converted_.resize(row_samples_);
  // A 16-bit picture comes in wide rows; an 8-bit one given to a wide conversion is widened.
  if (to_srgb_.wide() && !layout.wide_rows) widened_.resize(row_samples_);
  PictureLayout converted = layout;
  converted.wide_rows = false;
  return next_.Start(converted);
}

void SrgbRows::PutRow(const uint8_t* rgb) {
  const size_t pixels = row_samples_ / 3;
  if (to_srgb_.wide()) {
    for (size_t i = 0; i < row_samples_; ++i) widened_[i] = static_cast<uint16_t>(rgb[i] * 257);
    to_srgb_.ConvertWide(widened_.data(), converted_.data(), pixels);
  } else {
    to_srgb_.Convert(rgb, converted_.data(), pixels);
  }
  next_.PutRow(converted_.data());
}

void SrgbRows::PutWideRow(const uint16_t* rgb) {
  to_srgb_.ConvertWide(rgb, converted_.data(), row_samples_ / 3);
  next_.PutRow(converted_.data());
}

}  // namespace pixnib
