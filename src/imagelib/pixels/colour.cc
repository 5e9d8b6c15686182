#include "imagelib/pixels/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <utility>

namespace pixnib {
namespace {

// Relative colorimetric rendering keeps every colour both spaces share exactly where it is, as
// prepress and photo software do by default; black point compensation keeps the shadows of press
// profiles open instead of clipping them.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// A file gamma this close to sRGB's overall 1/2.2 is taken as sRGB, as libpng does.
constexpr double kGammaThreshold = 0.05;

// sRGB's colorants adapted to D50 (Bradford), as in the sRGB profiles that colour management
// systems build: the matrix from linear sRGB to XYZ D50, by rows.
constexpr std::array<double, 9> kSrgbToPcs{0.4360747, 0.3850649, 0.1430804,  //
                                           0.2225045, 0.7168786, 0.0606169,  //
                                           0.0139322, 0.0971045, 0.7141733};

// Linear light 0..1 in this many steps on the way back to sRGB values: fine enough that every
// result is within one level of the exact one.
constexpr int kEncodeSteps = 4096;

constexpr double kMaxMatrixEntry = 100;

// Little CMS samples a CMYK transform on a grid of this many points per ink (17 by default) before
// interpolating. On the benchmark's 16 MP press-CMYK photo 11 points take 776 M instead of 1,022 M
// instructions for the whole run, and the thumbnail comes out no further from the reference
// (44.5 dB against 44.1).
constexpr cmsUInt32Number kCmykGridPoints = 11;

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// A profile's signatures are whatever 32 bits its file holds, which need not be one of the enum's
// values: they are compared as plain numbers, never held in the enum type.
uint32_t ColourSpaceOf(const Profile& profile) {
  return static_cast<uint32_t>(cmsGetColorSpace(profile.get()));
}

Profile OpenProfile(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  Profile profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (profile == nullptr) return nullptr;
  // Links, abstract and named-colour profiles do not describe a picture's pixels.
  const auto device_class = static_cast<uint32_t>(cmsGetDeviceClass(profile.get()));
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

cmsHTRANSFORM ToSrgb(const Profile& input, cmsUInt32Number input_format,
                     cmsUInt32Number extra_flags = 0) {
  if (input == nullptr) return nullptr;
  const Profile srgb(cmsCreate_sRGBProfile());
  if (srgb == nullptr) return nullptr;
  return cmsCreateTransform(input.get(), input_format, srgb.get(), TYPE_RGB_8, kIntent,
                            kFlags | extra_flags);
}

// True when the profile is read through its curves and matrix: it has them and no lookup table
// that a colour management system would prefer.
bool IsCurvesAndMatrix(const Profile& profile) {
  for (const cmsTagSignature table : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag,
                                      cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag}) {
    if (cmsIsTag(profile.get(), table)) return false;
  }
  return cmsIsMatrixShaper(profile.get());
}

double SrgbEncode(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// The colorants of an RGB profile as the columns of the matrix from linear RGB to XYZ (D50).
bool ColorantMatrix(const Profile& profile, std::array<double, 9>& m) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile.get(), tags[c]));
    if (xyz == nullptr) return false;
    m[c] = xyz->X;
    m[3 + c] = xyz->Y;
    m[6 + c] = xyz->Z;
  }
  return true;
}

bool Invert(const std::array<double, 9>& m, std::array<double, 9>& inverse) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::abs(det) < 1e-9) return false;
  inverse = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
             (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
             (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
             (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
             (m[0] * m[4] - m[1] * m[3]) / det};
  return true;
}

std::array<double, 9> Multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> product{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) product[3 * r + c] += a[3 * r + k] * b[3 * k + c];
    }
  }
  return product;
}

}  // namespace

// Each channel's 256 values to linear light through the profile's curve, the matrix from the
// profile's linear RGB to sRGB's (both through XYZ D50, which is what relative colorimetric
// rendering means for such profiles), and sRGB's curve as a table.
struct SrgbConversion::CurvesAndMatrix {
  std::array<std::array<float, 256>, 3> linear;
  std::array<float, 9> matrix;
  std::array<uint8_t, kEncodeSteps + 1> encode;

  // Empty when the profile cannot be read this way.
  static std::unique_ptr<CurvesAndMatrix> From(const Profile& profile);
  bool IsIdentity() const;
  void Convert(const uint8_t* in, uint8_t* out, size_t count) const;
};

std::unique_ptr<SrgbConversion::CurvesAndMatrix> SrgbConversion::CurvesAndMatrix::From(
    const Profile& profile) {
  const bool grey = ColourSpaceOf(profile) == cmsSigGrayData;
  std::array<double, 9> to_pcs{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 9> from_pcs{1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (!grey) {
    // A grey profile's values are lightness along the white axis, which sRGB's matrix maps onto
    // equal channels: only its curve counts, and it is applied to each channel.
    if (!ColorantMatrix(profile, to_pcs) || !Invert(kSrgbToPcs, from_pcs)) return nullptr;
  }
  std::unique_ptr<CurvesAndMatrix> tables(new (std::nothrow) CurvesAndMatrix);
  if (tables == nullptr) return nullptr;
  const std::array<double, 9> matrix = Multiply(from_pcs, to_pcs);
  for (int i = 0; i < 9; ++i) {
    // Real colorants give entries of a few units; others are left to Little CMS.
    if (!(std::abs(matrix[i]) < kMaxMatrixEntry)) return nullptr;
    tables->matrix[i] = static_cast<float>(matrix[i]);
  }
  const cmsTagSignature curve_tags[3] = {grey ? cmsSigGrayTRCTag : cmsSigRedTRCTag,
                                         grey ? cmsSigGrayTRCTag : cmsSigGreenTRCTag,
                                         grey ? cmsSigGrayTRCTag : cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), curve_tags[c]));
    if (curve == nullptr) return nullptr;
    for (int v = 0; v < 256; ++v) {
      // Curves run from 0 to 1; NaN becomes 0.
      const float linear = cmsEvalToneCurveFloat(curve, static_cast<float>(v / 255.0));
      tables->linear[c][v] = linear > 0 ? std::min(linear, 1.0f) : 0.0f;
    }
  }
  for (int i = 0; i <= kEncodeSteps; ++i) {
    const double linear = static_cast<double>(i) / kEncodeSteps;
    tables->encode[i] = static_cast<uint8_t>(std::lround(255 * SrgbEncode(linear)));
  }
  return tables;
}

bool SrgbConversion::CurvesAndMatrix::IsIdentity() const {
  uint8_t out[3];
  for (int v = 0; v < 256; ++v) {
    const uint8_t grey[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v),
                             static_cast<uint8_t>(v)};
    const uint8_t primaries[3][3] = {{static_cast<uint8_t>(v), 0, 0},
                                     {0, static_cast<uint8_t>(v), 0},
                                     {0, 0, static_cast<uint8_t>(v)}};
    Convert(grey, out, 1);
    if (!std::equal(out, out + 3, grey)) return false;
    for (const auto& primary : primaries) {
      Convert(primary, out, 1);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(out[c] - primary[c]) > 1) return false;
      }
    }
  }
  return true;
}

void SrgbConversion::CurvesAndMatrix::Convert(const uint8_t* in, uint8_t* out,
                                              size_t count) const {
  const auto& m = matrix;
  for (size_t i = 0; i < count; ++i, in += 3, out += 3) {
    const float r = linear[0][in[0]];
    const float g = linear[1][in[1]];
    const float b = linear[2][in[2]];
    const float rgb[3] = {m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b,
                          m[6] * r + m[7] * g + m[8] * b};
    for (int c = 0; c < 3; ++c) {
      const float clipped = rgb[c] > 0 ? std::min(rgb[c], 1.0f) : 0.0f;
      out[c] = encode[static_cast<int>(clipped * kEncodeSteps + 0.5f)];
    }
  }
}

void SrgbConversion::TransformDeleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

SrgbConversion::SrgbConversion() = default;
SrgbConversion::~SrgbConversion() = default;
SrgbConversion::SrgbConversion(SrgbConversion&&) noexcept = default;
SrgbConversion& SrgbConversion::operator=(SrgbConversion&&) noexcept = default;

SrgbConversion SrgbConversion::ForRgb(const ColourEncoding& encoding) {
  Profile profile;
  if (!encoding.icc_profile.empty()) {
    profile = OpenProfile(encoding.icc_profile);
    if (profile != nullptr) {
      const uint32_t space = ColourSpaceOf(profile);
      if (space != cmsSigRgbData && space != cmsSigGrayData) profile = nullptr;
    }
  }
  const double gamma = encoding.file_gamma;
  if (profile == nullptr && gamma > 0.01 && gamma < 10 &&
      std::abs(gamma * 2.2 - 1) >= kGammaThreshold) {
    profile = GammaProfile(gamma);
  }
  SrgbConversion conversion;
  if (profile == nullptr) return conversion;
  if (IsCurvesAndMatrix(profile)) {
    conversion.curves_ = CurvesAndMatrix::From(profile);
    if (conversion.curves_ != nullptr && conversion.curves_->IsIdentity()) {
      conversion.curves_ = nullptr;
      return conversion;
    }
  }
  // Grey profiles are a curve by definition; one made otherwise is ignored.
  if (conversion.curves_ == nullptr && ColourSpaceOf(profile) == cmsSigRgbData) {
    conversion.transform_.reset(ToSrgb(profile, TYPE_RGB_8));
  }
  return conversion;
}

SrgbConversion SrgbConversion::ForCmyk(std::span<const uint8_t> icc_profile, bool inverted) {
  SrgbConversion conversion;
  const Profile profile = OpenProfile(icc_profile);
  if (profile != nullptr && ColourSpaceOf(profile) == cmsSigCmykData) {
    conversion.transform_.reset(ToSrgb(profile, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                       cmsFLAGS_GRIDPOINTS(kCmykGridPoints)));
  }
  return conversion;
}

void SrgbConversion::Convert(const uint8_t* in, uint8_t* out, size_t count) const {
  if (curves_ != nullptr) {
    curves_->Convert(in, out, count);
    return;
  }
  // Rows and thumbnails stay far below 2^32 pixels.
  if (transform_ == nullptr || count > UINT32_MAX) return;
  cmsDoTransform(transform_.get(), in, out, static_cast<cmsUInt32Number>(count));
}

bool SrgbConversion::Apply(RgbImage& image) const {
  if (!active()) return true;
  if (curves_ != nullptr) {  // pixel by pixel: in place
    Convert(image.pixels.data(), image.pixels.data(),
            static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    return true;
  }
  RgbImage converted;
  if (!converted.Allocate(image.width, image.height)) return false;
  Convert(image.pixels.data(), converted.pixels.data(),
          static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  image = std::move(converted);
  return true;
}

}  // namespace pixnib
