// Whole-picture forms of the resampler, for tests that compare the streamed window with resizing
// the whole picture and then cropping it. Empty image on failure.
#pragma once

#include <cstdint>

#include "imagelib/rgb_image.h"

namespace pixnib::test {

// The whole picture resized to new_width x new_height by the product's resampler.
RgbImage ResizeFiltered(const RgbImage& source, int64_t new_width, int64_t new_height);

// The rectangle at (x, y) of width x height, which must lie inside the source.
RgbImage CropRgb(const RgbImage& source, int64_t x, int64_t y, int32_t width, int32_t height);

}  // namespace pixnib::test
