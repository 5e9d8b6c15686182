// An independent reference for the resampler: Lanczos-3 written straight from the kernel's
// formula, in double precision, over every source pixel, with no tables, boxes or vectors.
#pragma once

#include <cstdint>

#include "imagelib/rgb_image.h"

namespace pixnib::test {

// The window (x, y, width, height) of `source` scaled to scaled_width x scaled_height. Output
// pixel j has its centre at (j + 0.5) * own / scaled source pixels; when shrinking, the kernel is
// stretched by the ratio; taps outside the picture are dropped and the rest normalised again.
RgbImage LanczosOracle(const RgbImage& source, int64_t scaled_width, int64_t scaled_height,
                       int64_t x, int64_t y, int32_t width, int32_t height);

// Peak signal-to-noise ratio of `a` against `b` over all channels, in dB (999 when equal).
double Psnr(const RgbImage& a, const RgbImage& b);

}  // namespace pixnib::test
