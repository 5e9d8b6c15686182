// Pictures stored turned or mirrored (EXIF orientation 2 to 8), and how to see them upright.
#pragma once

#include <optional>

#include "imagelib/rgb_image.h"

namespace pixnib {

// The steps from upright coordinates to stored ones: first swap x and y (`transpose`), then, in
// the stored picture, count x and/or y from the far side.
struct Orientation {
  bool transpose = false;
  bool flip_x = false;
  bool flip_y = false;
};

// For an EXIF orientation value; values outside 1 to 8 count as 1 (as stored).
Orientation OrientationOf(int exif_value);

// The stored picture as seen upright. Empty when it has an impossible size.
std::optional<RgbImage> OrientRgb(RgbImage stored, int exif_value);

}  // namespace pixnib
