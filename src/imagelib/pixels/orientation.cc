/*
 * Maps EXIF orientation values to transpose and flip steps, and uses them to read a stored picture
 * row by row as it looks upright, without building a turned copy.
 */
#include "imagelib/pixels/orientation.h"

#include <cstring>

namespace pixnib {

// Only values 5 to 8 transpose, so only they swap the upright width and height.
Orientation OrientationOf(int exif_value) {
  switch (exif_value) {
    case 2: return {false, true, false};
    case 3: return {false, true, true};
    case 4: return {false, false, true};
    case 5: return {true, false, false};
    case 6: return {true, false, true};
    case 7: return {true, true, true};
    case 8: return {true, true, false};
    default: return {};
  }
}

int32_t UprightWidth(const RgbImage& stored, int exif_value) {
  return OrientationOf(exif_value).transpose ? stored.height : stored.width;
}

int32_t UprightHeight(const RgbImage& stored, int exif_value) {
  return OrientationOf(exif_value).transpose ? stored.width : stored.height;
}

// `uy` must be below UprightHeight and `out` hold UprightWidth * 3 bytes. For example, value 6 on
// a 4x3 stored picture maps upright (0,0) to stored (0,2).
void CopyUprightRow(const RgbImage& stored, int exif_value, int32_t uy, uint8_t* out) {
  const Orientation o = OrientationOf(exif_value);
  const int32_t width = o.transpose ? stored.height : stored.width;
  for (int32_t ux = 0; ux < width; ++ux, out += 3) {
    int32_t sx = o.transpose ? uy : ux;
    int32_t sy = o.transpose ? ux : uy;
    if (o.flip_x) sx = stored.width - 1 - sx;
    if (o.flip_y) sy = stored.height - 1 - sy;
    std::memcpy(out, stored.Row(sy) + static_cast<size_t>(sx) * 3, 3);
  }
}

void MirrorRow(const uint8_t* rgb, int32_t width, uint8_t* out) {
  // Pixels are read from the far end while `out` is written from the near end, so `out` must not
  // overlap `rgb`.
  for (int32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, rgb + 3 * (width - 1 - x), 3);
}

}  // namespace pixnib
