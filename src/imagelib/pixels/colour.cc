#include "imagelib/pixels/colour.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace pixnib {
namespace {

// Little CMS guards each profile with a mutex of its own, and its built-in mutexes use the memory
// they ask for without looking whether they got it: when the allocation fails, the process dies
// in pthread_mutex_init. These are the same mutexes with that check. A profile whose mutex cannot
// be had goes without one, which code that uses each profile from one thread never misses.
void* CreateMutex(cmsContext) {
  auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (mutex != nullptr) pthread_mutex_init(mutex, nullptr);
  return mutex;
}

void DestroyMutex(cmsContext, void* mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  std::free(mutex);
}

cmsBool LockMutex(cmsContext, void* mutex) {
  return mutex == nullptr || pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0;
}

void UnlockMutex(cmsContext, void* mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

// Installs the checked mutexes before the first profile is made. Installing them allocates
// nothing, and installing them again changes nothing.
void UseCheckedMutexes() {
  static cmsPluginMutex checked_mutexes{
      {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMutexSig, nullptr},
      CreateMutex,
      DestroyMutex,
      LockMutex,
      UnlockMutex};
  static const bool installed = cmsPlugin(&checked_mutexes);
  static_cast<void>(installed);
}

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

// The profile that says what values encoded as `encoding` mean; null when they are taken as sRGB.
Profile ProfileFor(const ColourEncoding& encoding) {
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
  return profile;
}

// The tone curve tags of an RGB or grey profile, one a channel.
std::array<cmsTagSignature, 3> CurveTags(const Profile& profile) {
  if (ColourSpaceOf(profile) == cmsSigGrayData) {
    return {cmsSigGrayTRCTag, cmsSigGrayTRCTag, cmsSigGrayTRCTag};
  }
  return {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
}

// One point of each curve, its value for a half, rather than Little CMS's cmsEstimateGamma, which
// fits the whole curve at some 4,000 points: for sRGB's curve this gives 2.22, for Adobe RGB's
// 2.2, for a linear one exactly 1. The curves are the ones the conversion reads anyway (Little CMS
// keeps a tag it has read), so this costs a few evaluations.
double ToneGammaOf(const Profile& profile) {
  double lowest = 0;
  for (const cmsTagSignature tag : CurveTags(profile)) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), tag));
    if (curve == nullptr) return 0;
    const double half = cmsEvalToneCurveFloat(curve, 0.5f);
    if (!(half > 0 && half < 1)) return 0;
    const double gamma = std::log(half) / std::log(0.5);
    if (lowest == 0 || gamma < lowest) lowest = gamma;
  }
  return lowest;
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

// Each channel's values to linear light through the profile's curve (a table with an entry for
// every sample value: 256 for bytes, 65536 for 16-bit samples), the matrix from the profile's
// linear RGB to sRGB's (both through XYZ D50, which is what relative colorimetric rendering means
// for such profiles), and sRGB's curve as a table.
struct SrgbConversion::CurvesAndMatrix {
  std::array<std::vector<float>, 3> linear;
  std::array<float, 9> matrix;
  std::array<uint8_t, kEncodeSteps + 1> encode;
  // When the matrix mixes no channels (a gamma with sRGB's primaries), each channel's whole way
  // from a sample to its sRGB byte as one table: a 16-bit picture's rows then cost 3 lookups a
  // pixel instead of a matrix and 3 conversions to integers, a seventh of the instructions.
  std::array<std::vector<uint8_t>, 3> direct;

  // Empty when the profile cannot be read this way.
  static std::unique_ptr<CurvesAndMatrix> From(const Profile& profile, int sample_bits);
  bool IsIdentity() const;
  // Bytes index a 16-bit table at value x 257, the same level.
  void Convert(const uint8_t* in, uint8_t* out, size_t count) const {
    ConvertSamples(in, linear[0].size() == 256 ? 1 : 257, out, count);
  }
  void ConvertWide(const uint16_t* in, uint8_t* out, size_t count) const {
    ConvertSamples(in, 1, out, count);
  }

 private:
  template <typename Sample>
  void ConvertSamples(const Sample* in, uint32_t scale, uint8_t* out, size_t count) const;
};

std::unique_ptr<SrgbConversion::CurvesAndMatrix> SrgbConversion::CurvesAndMatrix::From(
    const Profile& profile, int sample_bits) {
  const bool grey = ColourSpaceOf(profile) == cmsSigGrayData;
  std::array<double, 9> to_pcs{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 9> from_pcs{1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (!grey) {
    // A grey profile's values are lightness along the white axis, which sRGB's matrix maps onto
    // equal channels: only its curve counts, and it is applied to each channel.
    if (!ColorantMatrix(profile, to_pcs) || !Invert(kSrgbToPcs, from_pcs)) return nullptr;
  }
  auto tables = std::make_unique<CurvesAndMatrix>();
  const std::array<double, 9> matrix = Multiply(from_pcs, to_pcs);
  for (int i = 0; i < 9; ++i) {
    // Real colorants give entries of a few units; others are left to Little CMS.
    if (!(std::abs(matrix[i]) < kMaxMatrixEntry)) return nullptr;
    tables->matrix[i] = static_cast<float>(matrix[i]);
  }
  const std::array<cmsTagSignature, 3> curve_tags = CurveTags(profile);
  const int max_value = sample_bits == 16 ? 65535 : 255;
  const cmsToneCurve* curves[3] = {};
  for (int c = 0; c < 3; ++c) {
    curves[c] = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), curve_tags[c]));
    if (curves[c] == nullptr) return nullptr;
    std::vector<float>& table = tables->linear[c];
    table.resize(static_cast<size_t>(max_value) + 1);
    // Channels that share one curve (grey, a gamma, linked tags) share its table: 65536 points
    // of a curve cost some 20 M instructions.
    if (c > 0 && curves[c] == curves[c - 1]) {
      std::copy(tables->linear[c - 1].begin(), tables->linear[c - 1].end(), table.begin());
      continue;
    }
    for (int v = 0; v <= max_value; ++v) {
      // Curves run from 0 to 1; NaN becomes 0.
      const float linear =
          cmsEvalToneCurveFloat(curves[c], static_cast<float>(static_cast<double>(v) / max_value));
      table[v] = linear > 0 ? std::min(linear, 1.0f) : 0.0f;
    }
  }
  for (int i = 0; i <= kEncodeSteps; ++i) {
    const double linear = static_cast<double>(i) / kEncodeSteps;
    tables->encode[i] = static_cast<uint8_t>(std::lround(255 * SrgbEncode(linear)));
  }
  // Off-diagonal entries this small move no sample by more than a fifth of a level.
  bool diagonal = true;
  for (int i = 0; i < 9; ++i) {
    const double expected = i % 4 == 0 ? 1 : 0;
    if (std::abs(matrix[i] - expected) > 2e-3) diagonal = false;
  }
  if (diagonal) {
    for (int c = 0; c < 3; ++c) {
      tables->direct[c].resize(tables->linear[c].size());
      for (size_t v = 0; v < tables->linear[c].size(); ++v) {
        const float value = std::min(tables->linear[c][v] * tables->matrix[4 * c], 1.0f);
        tables->direct[c][v] = tables->encode[static_cast<int>(value * kEncodeSteps + 0.5f)];
      }
    }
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

template <typename Sample>
void SrgbConversion::CurvesAndMatrix::ConvertSamples(const Sample* in, uint32_t scale, uint8_t* out,
                                                     size_t count) const {
  if (!direct[0].empty()) {
    const uint8_t* red = direct[0].data();
    const uint8_t* green = direct[1].data();
    const uint8_t* blue = direct[2].data();
    for (size_t i = 0; i < count; ++i, in += 3, out += 3) {
      out[0] = red[in[0] * scale];
      out[1] = green[in[1] * scale];
      out[2] = blue[in[2] * scale];
    }
    return;
  }
  const auto& m = matrix;
  const float* red = linear[0].data();
  const float* green = linear[1].data();
  const float* blue = linear[2].data();
  for (size_t i = 0; i < count; ++i, in += 3, out += 3) {
    const float r = red[in[0] * scale];
    const float g = green[in[1] * scale];
    const float b = blue[in[2] * scale];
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

SrgbConversion SrgbConversion::ForRgb(const ColourEncoding& encoding, int sample_bits) {
  UseCheckedMutexes();
  const Profile profile = ProfileFor(encoding);
  SrgbConversion conversion;
  if (profile == nullptr) return conversion;
  conversion.tone_gamma_ = ToneGammaOf(profile);
  conversion.wide_ = sample_bits == 16;
  if (IsCurvesAndMatrix(profile)) {
    conversion.curves_ = CurvesAndMatrix::From(profile, sample_bits);
    if (conversion.curves_ != nullptr && conversion.curves_->IsIdentity()) {
      conversion.curves_ = nullptr;
      return conversion;
    }
  }
  // Grey profiles are a curve by definition; one made otherwise is ignored.
  if (conversion.curves_ == nullptr && ColourSpaceOf(profile) == cmsSigRgbData) {
    conversion.transform_.reset(ToSrgb(profile, conversion.wide_ ? TYPE_RGB_16 : TYPE_RGB_8));
  }
  if (!conversion.active()) conversion.wide_ = false;
  return conversion;
}

SrgbConversion SrgbConversion::ForCmyk(std::span<const uint8_t> icc_profile, bool inverted) {
  UseCheckedMutexes();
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

void SrgbConversion::ConvertWide(const uint16_t* in, uint8_t* out, size_t count) const {
  if (curves_ != nullptr) {
    curves_->ConvertWide(in, out, count);
    return;
  }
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
