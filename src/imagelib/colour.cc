#include "imagelib/colour.h"

#include <lcms2.h>

#include <cmath>
#include <utility>

namespace pixnib {
namespace {

// Grey held as RGB: the first of three bytes is read, the other two skipped.
constexpr cmsUInt32Number kGreyInRgb =
    COLORSPACE_SH(PT_GRAY) | EXTRA_SH(2) | CHANNELS_SH(1) | BYTES_SH(1);

// Perceptual rendering maps a press profile's paper and ink range onto the screen's the way
// photo viewers do; black point compensation keeps shadows open for profiles that lack it.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// A file gamma this close to sRGB's overall 1/2.2 is taken as sRGB, as libpng does.
constexpr double kGammaThreshold = 0.05;

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

Profile OpenProfile(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  Profile profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (profile == nullptr) return nullptr;
  // Links, abstract and named-colour profiles do not describe a picture's pixels.
  const cmsProfileClassSignature device_class = cmsGetDeviceClass(profile.get());
  if (device_class == cmsSigLinkClass || device_class == cmsSigAbstractClass ||
      device_class == cmsSigNamedColorClass) {
    return nullptr;
  }
  return profile;
}

// sRGB primaries and D65 white with a plain power-law curve.
Profile GammaProfile(double file_gamma) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0 / file_gamma);
  if (curve == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return profile;
}

cmsHTRANSFORM ToSrgb(const Profile& input, cmsUInt32Number input_format) {
  if (input == nullptr) return nullptr;
  const Profile srgb(cmsCreate_sRGBProfile());
  if (srgb == nullptr) return nullptr;
  return cmsCreateTransform(input.get(), input_format, srgb.get(), TYPE_RGB_8, kIntent, kFlags);
}

}  // namespace

void SrgbConversion::TransformDeleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

SrgbConversion SrgbConversion::ForRgb(const ColourEncoding& encoding) {
  if (!encoding.icc_profile.empty()) {
    const Profile profile = OpenProfile(encoding.icc_profile);
    if (profile != nullptr) {
      const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
      if (space == cmsSigRgbData) return SrgbConversion(ToSrgb(profile, TYPE_RGB_8));
      if (space == cmsSigGrayData) return SrgbConversion(ToSrgb(profile, kGreyInRgb));
    }
  }
  const double gamma = encoding.file_gamma;
  if (gamma > 0.01 && gamma < 10 && std::abs(gamma * 2.2 - 1) >= kGammaThreshold) {
    return SrgbConversion(ToSrgb(GammaProfile(gamma), TYPE_RGB_8));
  }
  return SrgbConversion();
}

SrgbConversion SrgbConversion::ForCmyk(std::span<const uint8_t> icc_profile, bool inverted) {
  const Profile profile = OpenProfile(icc_profile);
  if (profile == nullptr || cmsGetColorSpace(profile.get()) != cmsSigCmykData) {
    return SrgbConversion();
  }
  return SrgbConversion(ToSrgb(profile, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8));
}

void SrgbConversion::Convert(const uint8_t* in, uint8_t* out, size_t count) const {
  // Rows and thumbnails stay far below 2^32 pixels.
  if (transform_ == nullptr || count > UINT32_MAX) return;
  cmsDoTransform(transform_.get(), in, out, static_cast<cmsUInt32Number>(count));
}

void SrgbConversion::Apply(RgbImage& image) const {
  if (transform_ == nullptr) return;
  RgbImage converted;
  if (!converted.Allocate(image.width, image.height)) return;
  Convert(image.pixels.data(), converted.pixels.data(),
          static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  image = std::move(converted);
}

}  // namespace pixnib
