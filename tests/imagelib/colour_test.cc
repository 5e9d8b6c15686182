// The conversion to sRGB gives what Little CMS's own transform gives, to within one level, for
// profiles of every kind, and leaves sRGB alone.
#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/pixels/colour.h"
#include "support/look_fixtures.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

// Every 15th level of each channel together with all 256 greys.
std::vector<uint8_t> Samples() {
  std::vector<uint8_t> rgb;
  // Levels 0 to 255 in steps of 15 give 18 values per channel, since 255 is 17 × 15, so white is
  // included and the cube holds 18³ = 5832 colours; with the 256 greys below that makes 6088
  // pixels, 18264 bytes.
  for (int r = 0; r < 256; r += 15) {
    for (int g = 0; g < 256; g += 15) {
      for (int b = 0; b < 256; b += 15) rgb.insert(rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    }
  }
  for (int v = 0; v < 256; ++v) rgb.insert(rgb.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
  return rgb;
}

// Converts the same packed pixels with Little CMS to its built-in sRGB profile, giving three bytes
// out for each three bytes in, so that the result lines up index by index with the conversion
// under test.
std::vector<uint8_t> ByLittleCms(const std::string& profile, const std::vector<uint8_t>& rgb) {
  cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // The profile's own colour space picks the input layout: a grey profile takes one channel, so it
  // must not be fed plain RGB.
  const bool grey = cmsGetColorSpace(in) == cmsSigGrayData;
  // Grey: the first of each three bytes.
  const cmsUInt32Number format =
      grey ? COLORSPACE_SH(PT_GRAY) | EXTRA_SH(2) | CHANNELS_SH(1) | BYTES_SH(1) : TYPE_RGB_8;
  // cmsFLAGS_NOOPTIMIZE keeps Little CMS from replacing the transform with its optimised pipeline,
  // so the reference is the plain evaluation of the profiles.
  cmsHTRANSFORM transform = cmsCreateTransform(in, format, srgb, TYPE_RGB_8,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  // The output format is RGB even for a grey profile, so the output always has as many bytes as
  // the input.
  std::vector<uint8_t> out(rgb.size());
  cmsDoTransform(transform, rgb.data(), out.data(), static_cast<cmsUInt32Number>(rgb.size() / 3));
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(in);
  return out;
}

// Views the string's own storage without copying, so the span is only good while that string lives
// unchanged; this is why every profile below is kept in a named string for the whole test.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kGhostscript = "/usr/share/color/icc/ghostscript/";

TEST(SrgbConversionTest, MatchesLittleCms) {
  const struct {
    const char* name;
    std::string profile;
  } cases[] = {
      {"Adobe RGB", test::AdobeRgbProfile()},
      {"Display P3", test::DisplayP3Profile()},
      {"Adobe RGB as ghostscript ships it", test::ReadFile(kGhostscript + "a98.icc")},
      {"grey, gamma 1.8", test::GreyProfile(1.8)},
  };
  const std::vector<uint8_t> rgb = Samples();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.profile.empty());
    // Only the profile is set; active() must hold, or nothing would be compared.
    const SrgbConversion conversion = SrgbConversion::ForRgb({.icc_profile = Bytes(c.profile)});
    ASSERT_TRUE(conversion.active());
    std::vector<uint8_t> ours(rgb.size());
    conversion.Convert(rgb.data(), ours.data(), rgb.size() / 3);
    const std::vector<uint8_t> theirs = ByLittleCms(c.profile, rgb);
    // Little CMS reads the first channel of grey: only greys are comparable there.
    const bool grey = std::string(c.name).starts_with("grey");
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
      // Steps back to the pixel's first byte: for i = 7, i % 3 is 1 and the pixel starts at byte
      // 6, so bytes 6, 7 and 8 are checked for being a grey.
      const uint8_t* pixel = &rgb[i - i % 3];
      if (grey && (pixel[0] != pixel[1] || pixel[0] != pixel[2])) continue;
      // The bytes are promoted to int before subtracting, so a negative difference reaches
      // std::abs intact.
      worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(SrgbConversionTest, NothingToDo) {
  std::string cut = test::AdobeRgbProfile();
  // An ICC header alone takes 128 bytes, so 100 bytes leaves even the header incomplete.
  cut.resize(100);
  const std::string srgb = test::ReadFile(kGhostscript + "default_rgb.icc");
  const std::string garbage(600, 'x');
  ASSERT_FALSE(srgb.empty());
  const struct {
    const char* name;
    ColourEncoding encoding;
  } cases[] = {
      {"untagged", {}},
      {"an sRGB profile", {.icc_profile = Bytes(srgb)}},
      {"a profile cut short", {.icc_profile = Bytes(cut)}},
      {"garbage", {.icc_profile = Bytes(garbage)}},
      {"gamma near sRGB's", {.file_gamma = 0.45455}},
      {"impossible gamma", {.file_gamma = 1e-9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must leave the conversion inactive: no tag, a profile that is already sRGB, one
    // that cannot be read, or a gamma of about 1/2.2, the value expected from an sRGB file.
    EXPECT_FALSE(SrgbConversion::ForRgb(c.encoding).active());
  }
  // An RGB profile offered for CMYK data must not give an active conversion either.
  EXPECT_FALSE(SrgbConversion::ForCmyk(Bytes(srgb), true).active());
}

// A wide conversion reads 16-bit samples, the levels between bytes included, as Little CMS does.
TEST(SrgbConversionTest, WideConversionsMatchLittleCms) {
  const std::string linear = test::LinearRgbProfile();
  const std::string scrgb = test::ReadFile(kGhostscript + "scrgb.icc");
  const std::string adobe = test::AdobeRgbProfile();
  const struct {
    const char* name;
    ColourEncoding encoding;
    std::string profile;  // for Little CMS; empty for a gamma
  } cases[] = {
      {"linear Adobe RGB", {.icc_profile = Bytes(linear)}, linear},
      {"ghostscript's scRGB", {.icc_profile = Bytes(scrgb)}, scrgb},
      {"Adobe RGB", {.icc_profile = Bytes(adobe)}, adobe},
      {"gamma 1", {.file_gamma = 1.0}, test::LinearSrgbProfile()},
  };
  // Every 16-bit level of grey, and colours in steps of 4369 (0x1111).
  std::vector<uint16_t> rgb;
  for (int v = 0; v < 65536; ++v) rgb.insert(rgb.end(), {uint16_t(v), uint16_t(v), uint16_t(v)});
  // A step of 4369 reaches 65535 exactly (15 × 4369), giving 16 levels per channel and 4096
  // colours on top of the 65536 greys.
  for (int r = 0; r < 65536; r += 4369) {
    for (int g = 0; g < 65536; g += 4369) {
      for (int b = 0; b < 65536; b += 4369) {
        rgb.insert(rgb.end(), {uint16_t(r), uint16_t(g), uint16_t(b)});
      }
    }
  }
  const size_t count = rgb.size() / 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.profile.empty());
    // The 16 asks for a conversion over 16-bit samples; wide() must report it, or ConvertWide
    // would not be the path under test.
    const SrgbConversion conversion = SrgbConversion::ForRgb(c.encoding, 16);
    ASSERT_TRUE(conversion.wide());
    std::vector<uint8_t> ours(rgb.size());
    conversion.ConvertWide(rgb.data(), ours.data(), count);
    cmsHPROFILE in =
        cmsOpenProfileFromMem(c.profile.data(), static_cast<cmsUInt32Number>(c.profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // TYPE_RGB_16 reads the same uint16_t buffer in native byte order, so both sides see identical
    // samples.
    cmsHTRANSFORM transform = cmsCreateTransform(in, TYPE_RGB_16, srgb, TYPE_RGB_8,
                                                 INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    std::vector<uint8_t> theirs(rgb.size());
    cmsDoTransform(transform, rgb.data(), theirs.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(in);
    int worst = 0;
    // Every input here is RGB, so unlike the 8-bit test no pixel is skipped.
    for (size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 1);
  }
}

// A file gamma is inverted into the curve's exponent: 0.625 gives 1 / 0.625 = 1.6. A profile is
// preferred over a file gamma, and untagged or near-sRGB input reports 0.
TEST(SrgbConversionTest, ToneGammaIsTheExponentOfTheEncodingsCurves) {
  const std::string linear = test::LinearRgbProfile();
  const std::string adobe = test::AdobeRgbProfile();
  const std::string p3 = test::DisplayP3Profile();
  const std::string grey = test::GreyProfile(1.8);
  const std::string scrgb = test::ReadFile(kGhostscript + "scrgb.icc");
  const struct {
    const char* name;
    ColourEncoding encoding;
    double gamma;
  } cases[] = {
      {"linear Adobe RGB", {.icc_profile = Bytes(linear)}, 1.0},
      {"ghostscript's scRGB", {.icc_profile = Bytes(scrgb)}, 1.0},
      {"Adobe RGB", {.icc_profile = Bytes(adobe)}, 2.2},
      {"sRGB's curve", {.icc_profile = Bytes(p3)}, 2.2},
      {"grey, gamma 1.8", {.icc_profile = Bytes(grey)}, 1.8},
      {"file gamma 1", {.file_gamma = 1.0}, 1.0},
      {"file gamma 1/1.6", {.file_gamma = 0.625}, 1.6},
      {"the profile wins over the gamma", {.icc_profile = Bytes(adobe), .file_gamma = 1.0}, 2.2},
      {"untagged", {}, 0},
      {"file gamma near sRGB's", {.file_gamma = 0.45455}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tolerance of 0.03 lets a measured curve count as its nominal exponent, such as Display
    // P3's sRGB curve as 2.2.
    EXPECT_NEAR(SrgbConversion::ForRgb(c.encoding).tone_gamma(), c.gamma, 0.03);
  }
}

}  // namespace
}  // namespace pixnib
