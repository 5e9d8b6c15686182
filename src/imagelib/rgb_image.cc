#include "imagelib/rgb_image.h"

#include <cstdint>
#include <limits>

namespace pixnib {

bool RgbImage::Allocate(int32_t w, int32_t h) {
  width = 0;
  height = 0;
  pixels = std::vector<uint8_t>();
  if (w < 0 || h < 0) return false;
  // int64 cannot overflow here (both factors below 2^31), but size_t may be narrower.
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3;
  if (bytes > std::numeric_limits<size_t>::max() || bytes > pixels.max_size()) return false;
  pixels.resize(static_cast<size_t>(bytes));
  width = w;
  height = h;
  return true;
}

}  // namespace pixnib
