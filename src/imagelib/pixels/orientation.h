// Pictures stored turned or mirrored (EXIF orientation 2 to 8), and how to see them upright.
#pragma once

#include <cstdint>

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

// The size of a stored picture as seen upright.
int32_t UprightWidth(const RgbImage& stored, int exif_value);
int32_t UprightHeight(const RgbImage& stored, int exif_value);

// Row `uy` of the stored picture as seen upright, UprightWidth pixels to `out`.
void CopyUprightRow(const RgbImage& stored, int exif_value, int32_t uy, uint8_t* out);

// A row of `width` RGB pixels mirrored, to `out` (not the row itself).
void MirrorRow(const uint8_t* rgb, int32_t width, uint8_t* out);

}  // namespace pixnib
