/*
 * Builds reference results for tests: a whole picture streamed row by row through the product's
 * window resampler, and a plain byte copy of a rectangle.
 */
#include "support/whole_picture.h"

#include <cstring>

#include "imagelib/pixels/resample.h"

namespace pixnib::test {

RgbImage ResizeFiltered(const RgbImage& source, int64_t new_width, int64_t new_height) {
  if (source.width < 1 || source.height < 1 || new_width > kMaxImageSide ||
      new_height > kMaxImageSide) {
    return RgbImage();
  }
  const PictureLayout layout{source.width, source.height, source.width, source.height, 1};
  const auto width = static_cast<int32_t>(new_width);
  const auto height = static_cast<int32_t>(new_height);
  // A window of the full new size at the origin makes the resampler yield the whole resized
  // picture rather than a crop of it.
  const ResampleWindow window{new_width, new_height, 0, 0, width, height};
  WindowResampler resampler(window);
  if (!resampler.Start(layout)) return RgbImage();
  for (int32_t y = 0; y < source.height; ++y) resampler.PutRow(source.Row(y));
  return resampler.Finish().value_or(RgbImage());
}

RgbImage CropRgb(const RgbImage& source, int64_t x, int64_t y, int32_t width, int32_t height) {
  RgbImage result;
  // Comparing x with source.width - width bounds the rectangle without adding; a 10-wide source
  // with width 4 allows x from 0 to 6.
  if (width < 1 || height < 1 || x < 0 || y < 0 || x > source.width - width ||
      y > source.height - height || !result.Allocate(width, height)) {
    return RgbImage();
  }
  for (int32_t row = 0; row < height; ++row) {
    std::memcpy(result.Row(row), source.Row(y + row) + x * 3, static_cast<size_t>(width) * 3);
  }
  return result;
}

}  // namespace pixnib::test
