/*
 * Builds the inputs of the look tests. Pictures are stored for an EXIF orientation through turns
 * and flips built on Remap, and MakeExif writes a minimal EXIF block that carries the orientation.
 * RGB and grey ICC profiles are made with lcms, and a CMYK one is read from disk. Pictures can be
 * converted out of sRGB into a profile or re-encoded with a file gamma. Profiles are held in a
 * unique_ptr that closes them, and Save turns one into bytes. An lcms failure in Save or FromSrgb
 * gives an empty result.
 */
#include "support/look_fixtures.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "support/run_binary.h"

namespace pixnib::test {
namespace {

using Pixel = const uint8_t*;

// The picture `out_width` x `out_height` whose pixel (x, y) is the source's pixel from `from`.
template <typename From>
RgbImage Remap(const RgbImage& in, int32_t out_width, int32_t out_height, From from) {
  RgbImage out;
  out.Allocate(out_width, out_height);
  for (int32_t y = 0; y < out_height; ++y) {
    for (int32_t x = 0; x < out_width; ++x) {
      // `from` maps each output pixel to the source pixel it copies, so each transform is written
      // as its inverse mapping.
      const auto [sx, sy] = from(x, y);
      std::memcpy(out.Row(y) + static_cast<size_t>(x) * 3, in.Row(sy) + static_cast<size_t>(sx) * 3,
                  3);
    }
  }
  return out;
}

RgbImage Mirror(const RgbImage& in) {
  return Remap(in, in.width, in.height, [&](int32_t x, int32_t y) {
    return std::pair{in.width - 1 - x, y};
  });
}

RgbImage FlipUpsideDown(const RgbImage& in) {
  return Remap(in, in.width, in.height, [&](int32_t x, int32_t y) {
    return std::pair{x, in.height - 1 - y};
  });
}

// Top-left corner to top-right.
RgbImage TurnClockwise(const RgbImage& in) {
  return Remap(in, in.height, in.width, [&](int32_t x, int32_t y) {
    // The output is H wide and W high, with out(x, y) = in(y, H − 1 − x), so the source's
    // bottom-left lands at the top-left.
    return std::pair{y, in.height - 1 - x};
  });
}

RgbImage TurnCounterClockwise(const RgbImage& in) {
  return Remap(in, in.height, in.width, [&](int32_t x, int32_t y) {
    // Here out(x, y) = in(W − 1 − y, x), so the source's top-right lands at the top-left.
    return std::pair{in.width - 1 - y, x};
  });
}

RgbImage Transpose(const RgbImage& in) {
  return Remap(in, in.height, in.width, [](int32_t x, int32_t y) { return std::pair{y, x}; });
}

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

std::string Save(const Profile& profile) {
  cmsUInt32Number size = 0;
  // This is lcms's two-call form: a null buffer asks only for the size, and the second call fills
  // the string.
  if (profile == nullptr || !cmsSaveProfileToMem(profile.get(), nullptr, &size)) return {};
  std::string bytes(size, '\0');
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return {};
  return bytes;
}

std::string RgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const Profile profile(cmsCreateRGBProfile(&d65, &primaries, curves));
  // The profile keeps its own copy of the curve, so the one curve shared by all three channels is
  // freed here whether or not the profile was made.
  cmsFreeToneCurve(curve);
  return Save(profile);
}

void PutBytes(std::string& out, uint32_t value, int count, bool big_endian) {
  for (int i = 0; i < count; ++i) {
    const int shift = big_endian ? 8 * (count - 1 - i) : 8 * i;
    out.push_back(static_cast<char>(value >> shift & 0xFF));
  }
}

}  // namespace

std::string MakeExif(int orientation, bool big_endian) {
  std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  PutBytes(tiff, 8, 4, big_endian);  // IFD0 right after the header
  PutBytes(tiff, 2, 2, big_endian);  // two entries
  // Make: ASCII "pixnib\0", 7 bytes, kept after the IFD.
  PutBytes(tiff, 0x010F, 2, big_endian);
  PutBytes(tiff, 2, 2, big_endian);
  PutBytes(tiff, 7, 4, big_endian);
  // The Make string's offset is 38: 8 header bytes, the 2-byte count, two 12-byte entries and the
  // 4-byte next-IFD link, after which the string is appended.
  PutBytes(tiff, 8 + 2 + 2 * 12 + 4, 4, big_endian);
  // Orientation: one SHORT, left-justified in the value field.
  PutBytes(tiff, 0x0112, 2, big_endian);
  PutBytes(tiff, 3, 2, big_endian);
  PutBytes(tiff, 1, 4, big_endian);
  // A SHORT fills only the first two of the four value bytes, and the next line zeroes the other
  // two.
  PutBytes(tiff, static_cast<uint32_t>(orientation), 2, big_endian);
  PutBytes(tiff, 0, 2, big_endian);
  PutBytes(tiff, 0, 4, big_endian);  // no next IFD
  tiff.append("pixnib\0", 7);
  // APP1 puts this identifier before the TIFF data, and the metadata walk looks for it.
  return std::string("Exif\0\0", 6) + tiff;
}

RgbImage StoreForOrientation(const RgbImage& upright, int orientation) {
  switch (orientation) {
    // Each case applies the inverse of what the tag asks a viewer to do, so a reader that honours
    // the tag recovers `upright`. Cases 2, 3, 4, 5 and 7 are their own inverses. Case 6 (turn
    // clockwise to view) is stored turned counter-clockwise, and case 8 the other way.
    case 2: return Mirror(upright);
    case 3: return Mirror(FlipUpsideDown(upright));
    case 4: return FlipUpsideDown(upright);
    case 5: return Transpose(upright);
    case 6: return TurnCounterClockwise(upright);
    case 7: return Mirror(FlipUpsideDown(Transpose(upright)));
    case 8: return TurnClockwise(upright);
    default: return upright;
  }
}

std::string LinearRgbProfile() {
  return RgbProfile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                    cmsBuildGamma(nullptr, 1.0));
}

std::string LinearSrgbProfile() {
  return RgbProfile({{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}},
                    cmsBuildGamma(nullptr, 1.0));
}

std::string AdobeRgbProfile() {
  // A pure power of 563/256 ≈ 2.1992 on every channel.
  return RgbProfile({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                    cmsBuildGamma(nullptr, 563.0 / 256.0));
}

std::string DisplayP3Profile() {
  // lcms parametric type 4 with these parameters is the sRGB transfer curve: v/12.92 below
  // 0.04045, and ((v + 0.055)/1.055)^2.4 from there up.
  const double srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return RgbProfile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                    cmsBuildParametricToneCurve(nullptr, 4, srgb_curve));
}

std::string GreyProfile(double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  const Profile profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return Save(profile);
}

std::string PressCmykProfile() {
  return ReadFile("/usr/share/color/icc/ghostscript/default_cmyk.icc");
}

std::vector<uint8_t> FromSrgb(const RgbImage& image, const std::string& profile,
                              bool inverted_cmyk) {
  const Profile srgb(cmsCreate_sRGBProfile());
  const Profile target(cmsOpenProfileFromMem(profile.data(),
                                             static_cast<cmsUInt32Number>(profile.size())));
  if (target == nullptr) return {};
  const bool cmyk = cmsGetColorSpace(target.get()) == cmsSigCmykData;
  // The _REV format stores each CMYK sample inverted, as 255 minus its ink amount.
  const cmsUInt32Number format = cmyk ? (inverted_cmyk ? TYPE_CMYK_8_REV : TYPE_CMYK_8) : TYPE_RGB_8;
  cmsHTRANSFORM transform = cmsCreateTransform(srgb.get(), TYPE_RGB_8, target.get(), format,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
  if (transform == nullptr) return {};
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> samples(pixels * (cmyk ? 4 : 3));
  // The picture's pixels are taken as one contiguous run of width × height RGB triples.
  cmsDoTransform(transform, image.pixels.data(), samples.data(),
                 static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(transform);
  return samples;
}

RgbImage WithFileGamma(const RgbImage& image, double file_gamma) {
  RgbImage out = image;
  for (uint8_t& value : out.pixels) {
    const double v = value / 255.0;
    // Decodes each sRGB value to linear light and re-encodes it as linear^file_gamma. With
    // file_gamma 0.5, for example, 128 gives 0.2159 linear, then 0.4646, then 118.
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    value = static_cast<uint8_t>(std::lround(255 * std::pow(linear, file_gamma)));
  }
  return out;
}

RgbImage AsImage(const std::vector<uint8_t>& samples, const RgbImage& like) {
  RgbImage image;
  image.Allocate(like.width, like.height);
  // Samples of any other length are not copied, and the picture stays as Allocate made it.
  if (samples.size() == image.pixels.size()) image.pixels = samples;
  return image;
}

}  // namespace pixnib::test
