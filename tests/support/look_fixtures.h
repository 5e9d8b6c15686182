// Pictures that must be turned or colour-converted to be seen as meant: EXIF payloads, pictures
// stored turned as cameras store them, and colour profiles with pixels converted into them
// (through Little CMS).
//
//   const RgbImage upright = test::MakeGradient(64, 48);
//   const EncodedPicture jpeg = test::MakeJpeg(test::StoreForOrientation(upright, 6),
//                                              {.exif = test::MakeExif(6, false)});
//   // the thumbnail of jpeg.bytes must show `upright`
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/rgb_image.h"

namespace pixnib::test {

// An APP1 payload ("Exif\0\0" and a TIFF structure) whose first IFD holds a camera make and the
// orientation tag, in the byte order asked for.
std::string MakeExif(int orientation, bool big_endian);

// The picture as a camera stores it when the EXIF orientation says it must be turned (2 mirrored,
// 3 half round, 4 flipped, 5 transposed, 6 a quarter clockwise, 7 transversed, 8 a quarter
// counter-clockwise) to show `upright`.
RgbImage StoreForOrientation(const RgbImage& upright, int orientation);

// ICC profiles with D65 white.
std::string AdobeRgbProfile();   // Adobe RGB (1998) primaries, gamma 563/256
std::string DisplayP3Profile();  // P3 primaries, sRGB's tone curve
std::string LinearRgbProfile();  // Adobe RGB (1998) primaries, linear light (gamma 1)
std::string LinearSrgbProfile();  // sRGB's primaries, linear light (gamma 1)
std::string PressCmykProfile();  // a press CMYK profile from the machine's ghostscript data
std::string GreyProfile(double gamma);  // grey with D50 white and a plain gamma

// The sRGB pixels of `image` converted into `profile`: 3 bytes a pixel for an RGB profile, 4 for
// CMYK (inks stored inverted, as Adobe software does, when `inverted_cmyk`).
std::vector<uint8_t> FromSrgb(const RgbImage& image, const std::string& profile,
                              bool inverted_cmyk = false);

// The picture's sRGB values re-encoded as linear light raised to `file_gamma`.
RgbImage WithFileGamma(const RgbImage& image, double file_gamma);

// The pixels of `samples` (3 bytes each) as a picture of the size of `like`.
RgbImage AsImage(const std::vector<uint8_t>& samples, const RgbImage& like);

}  // namespace pixnib::test
