#include "imagelib/pixels/cmyk_rows.h"

namespace pixnib {
namespace {

// Plain inks: a channel is the product of its lightness and K's.
void CmykToRgb(const uint8_t* cmyk, size_t width, bool inverted, uint8_t* rgb) {
  for (size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

}  // namespace

void CmykRowToRgb(const uint8_t* cmyk, size_t width, const SrgbConversion& cmyk_to_srgb,
                  bool inverted, uint8_t* rgb) {
  if (cmyk_to_srgb.active()) {
    cmyk_to_srgb.Convert(cmyk, rgb, width);
  } else {
    CmykToRgb(cmyk, width, inverted, rgb);
  }
}

}  // namespace pixnib
