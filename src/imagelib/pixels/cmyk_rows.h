// CMYK rows turned into RGB rows, as the JPEG decoder's readers give CMYK pictures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/pixels/colour.h"

namespace pixnib {

// `width` CMYK pixels (4 bytes each, inks stored inverted when `inverted`, as Adobe software
// writes them) become sRGB pixels (3 bytes each): through the profile's conversion `cmyk_to_srgb`
// when it is active, else as plain inks, each channel the product of its lightness and K's.
void CmykRowToRgb(const uint8_t* cmyk, size_t width, const SrgbConversion& cmyk_to_srgb,
                  bool inverted, uint8_t* rgb);

}  // namespace pixnib
