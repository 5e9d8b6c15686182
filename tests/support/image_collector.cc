/*
 * Collects a decoder's rows into one RgbImage: Start sizes it from the layout, and PutRow copies
 * each row in turn.
 */
#include "support/image_collector.h"

#include <cstring>

namespace pixnib {

bool ImageCollector::Start(const PictureLayout& layout) {
  next_row_ = 0;
  // Sides of zero or beyond kMaxImageSide are refused and leave an empty image.
  if (layout.rows_width <= 0 || layout.rows_height <= 0 || layout.rows_width > kMaxImageSide ||
      layout.rows_height > kMaxImageSide) {
    image_ = RgbImage();
    return false;
  }
  return image_.Allocate(static_cast<int32_t>(layout.rows_width),
                         static_cast<int32_t>(layout.rows_height));
}

void ImageCollector::PutRow(const uint8_t* rgb) {
  // Rows past the last are dropped.
  if (next_row_ >= image_.height) return;
  std::memcpy(image_.Row(next_row_), rgb, static_cast<size_t>(image_.width) * 3);
  ++next_row_;
}

}  // namespace pixnib
