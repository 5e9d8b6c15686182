#include <cstring>
#include <limits>

#include "support/image_collector.h"

namespace pixnib {

bool ImageCollector::Start(const PictureLayout& layout) {
  next_row_ = 0;
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (layout.rows_width <= 0 || layout.rows_height <= 0 || layout.rows_width > kMaxSide ||
      layout.rows_height > kMaxSide) {
    image_ = RgbImage();
    return false;
  }
  return image_.Allocate(static_cast<int32_t>(layout.rows_width),
                         static_cast<int32_t>(layout.rows_height));
}

void ImageCollector::PutRow(const uint8_t* rgb) {
  if (next_row_ >= image_.height) return;
  std::memcpy(image_.Row(next_row_), rgb, static_cast<size_t>(image_.width) * 3);
  ++next_row_;
}

}  // namespace pixnib
