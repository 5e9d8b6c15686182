#include "imagelib/pixels/orientation.h"

#include <cstring>
#include <utility>

namespace pixnib {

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

std::optional<RgbImage> OrientRgb(RgbImage stored, int exif_value) {
  const Orientation o = OrientationOf(exif_value);
  if (!o.transpose && !o.flip_x && !o.flip_y) return stored;
  RgbImage upright;
  if (!upright.Allocate(o.transpose ? stored.height : stored.width,
                        o.transpose ? stored.width : stored.height)) {
    return std::nullopt;
  }
  for (int32_t uy = 0; uy < upright.height; ++uy) {
    uint8_t* out = upright.Row(uy);
    for (int32_t ux = 0; ux < upright.width; ++ux, out += 3) {
      int32_t sx = o.transpose ? uy : ux;
      int32_t sy = o.transpose ? ux : uy;
      if (o.flip_x) sx = stored.width - 1 - sx;
      if (o.flip_y) sy = stored.height - 1 - sy;
      std::memcpy(out, stored.Row(sy) + static_cast<size_t>(sx) * 3, 3);
    }
  }
  return upright;
}

}  // namespace pixnib
