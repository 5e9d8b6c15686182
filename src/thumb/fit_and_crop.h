// Fit-and-crop: scale a picture, proportions kept, to the smallest size that covers W x H, then
// cut W x H out of the middle of the longer side.
#pragma once

#include <cstdint>
#include <optional>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/pixels/colour.h"
#include "imagelib/pixels/resample.h"
#include "imagelib/rgb_image.h"

namespace pixnib {

struct FitGeometry {
  bool tall = false;          // sh / H >= sw / W (equal proportions are tall)
  int64_t scaled_width = 0;
  int64_t scaled_height = 0;
  int64_t x = 0;              // crop offsets in the scaled picture
  int64_t y = 0;
};

// Exact integer geometry: the case test in 64 bits, one half-to-even rounding of the scaled side,
// offsets with the remainder dropped. sw, sh >= 1; W, H in 1..2048.
FitGeometry ComputeFit(int64_t sw, int64_t sh, int32_t w, int32_t h);

// The shrink-on-load factor (1, 2, 4 or 8) for a picture of sw x sh going to a W x H thumbnail:
// the largest that still leaves at least a factor of two for the filter.
int ChooseShrink(int64_t sw, int64_t sh, int32_t w, int32_t h);

// Where the colour conversion to sRGB happens.
enum class ColourStage {
  kOnWindow,  // on the W x H window after resampling, where it costs least
  kOnRows,    // on every decoded row before resampling, for values too far from perceptual
};

// How a picture becomes its W x H thumbnail, decided once from its header before any row is
// decoded.
struct ThumbPlan {
  int shrink = 1;          // the shrink-on-load factor to ask the decoder for
  ResampleWindow window;   // the crop, in the picture as stored, scaled
  int orientation = 1;     // how the window is then turned upright (EXIF value)
  // From the picture's own colours to sRGB, made for samples of `row_format` when on the rows.
  SrgbConversion to_srgb;
  ColourStage colour_stage = ColourStage::kOnWindow;
  // The rows to ask the decoder for: 16-bit only for rows converted before the resampler, of a
  // picture stored with 16-bit samples; the resampler itself takes 8-bit rows.
  SampleFormat row_format = SampleFormat::kEightBit;
};

// The plan for a picture with `header` going to a W x H thumbnail: the geometry is that of the
// picture as seen upright, and the shrink-on-load factor that of ChooseShrink when the decoder
// shrinks on load. Empty when the picture's sides are out of range.
std::optional<ThumbPlan> PlanThumb(const PictureHeader& header, int32_t w, int32_t h);

}  // namespace pixnib
