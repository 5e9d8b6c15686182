// Thumbnails show the picture as a photo viewer does: turned upright by its EXIF orientation and
// in sRGB whatever colour profile it was stored in.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/codecs/decoder.h"
#include "support/fixtures.h"
#include "support/lanczos_oracle.h"
#include "support/look_fixtures.h"
#include "support/thumbnail.h"
#include "thumb/fit_and_crop.h"

namespace pixnib::test {
namespace {

// The mean difference over all channels; 256 when the sizes differ.
double MeanDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 256;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST(SeenAsMeant, EveryOrientationGivesTheUprightThumbnail) {
  // Landscape, so that a picture left sideways cannot fit the same crop; 60 x 40 shrinks on
  // load and cuts an uneven margin, 250 x 250 needs the whole picture.
  const RgbImage upright = MakeGradient(640, 400);
  const EncodedPicture reference = MakeJpeg(upright);
  for (const auto& [w, h] : {std::pair{60, 40}, std::pair{250, 250}}) {
    const RgbImage expected = ThumbnailOfBytes(PictureFormat::kJpeg, reference.bytes, w, h);
    ASSERT_EQ(expected.width, w);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", orientation " << orientation);
      const EncodedPicture stored =
          MakeJpeg(StoreForOrientation(upright, orientation),
                   {.exif = MakeExif(orientation, /*big_endian=*/orientation % 2 == 0)});
      const RgbImage thumb = ThumbnailOfBytes(PictureFormat::kJpeg, stored.bytes, w, h);
      ASSERT_EQ(thumb.width, w);
      ASSERT_EQ(thumb.height, h);
      EXPECT_LE(MaxDifference(thumb, expected), 6);
    }
  }
}

// Inverted CMYK read as plain inks, without a profile: each channel times K.
RgbImage PlainInks(const std::vector<uint8_t>& inverted_cmyk, const RgbImage& like) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i + 3 < inverted_cmyk.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      rgb.push_back(static_cast<uint8_t>(inverted_cmyk[i + c] * inverted_cmyk[i + 3] / 255));
    }
  }
  return AsImage(rgb, like);
}

struct ColourCase {
  const char* name;
  PictureFormat format;
  EncodedPicture file;
  RgbImage stored;  // the values as stored, read as if they were sRGB
};

TEST(SeenAsMeant, TaggedPicturesShowTheColoursOfTheirSrgbOriginal) {
  // Mid-tones and moderate saturation: inside every gamut here, the press one included.
  RgbImage original = MakeGradient(320, 240);
  for (uint8_t& v : original.pixels) v = static_cast<uint8_t>(80 + v * 100 / 255);
  const RgbImage expected = FitAndCrop(original, 100, 75);

  const std::vector<uint8_t> adobe = FromSrgb(original, AdobeRgbProfile());
  const std::vector<uint8_t> p3 = FromSrgb(original, DisplayP3Profile());
  const std::vector<uint8_t> press = FromSrgb(original, PressCmykProfile(), true);
  const RgbImage linearish = WithFileGamma(original, 1 / 1.6);
  const RgbaImage opaque_p3 = AddAlpha(AsImage(p3, original), Opaque);
  const RgbaImage opaque_linearish = AddAlpha(linearish, Opaque);
  ASSERT_FALSE(press.empty()) << "no press profile on this machine";
  const std::vector<ColourCase> cases = {
      {"Adobe RGB JPEG", PictureFormat::kJpeg,
       MakeJpeg(original, {.stored_samples = adobe, .icc_profile = AdobeRgbProfile()}),
       AsImage(adobe, original)},
      {"Display P3 PNG", PictureFormat::kPng, MakePng(opaque_p3, {.icc_profile = DisplayP3Profile()}),
       AsImage(p3, original)},
      {"press CMYK JPEG", PictureFormat::kJpeg,
       MakeJpeg(original, {.color = JpegColor::kCmyk, .stored_samples = press,
                           .icc_profile = PressCmykProfile()}),
       PlainInks(press, original)},
      {"PNG with a gamma of 1/1.6", PictureFormat::kPng, MakePng(opaque_linearish, {.gamma = 62500}),
       linearish},
      // The profile outranks an sRGB chunk, and an sRGB chunk a gamma.
      {"P3 PNG with an sRGB chunk", PictureFormat::kPng,
       MakePng(opaque_p3, {.icc_profile = DisplayP3Profile(), .srgb_chunk = true}),
       AsImage(p3, original)},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.bytes.empty());
    const RgbImage thumb = ThumbnailOfBytes(c.format, c.file.bytes, 100, 75);
    EXPECT_LE(MeanDifference(thumb, expected), 1.5);
    EXPECT_LE(MaxDifference(thumb, expected), 8);
    // The stored values alone are far from the original: the conversion is what brings them back.
    EXPECT_GE(MaxDifference(FitAndCrop(c.stored, 100, 75), expected), 20);
  }
}

TEST(SeenAsMeant, SrgbChunksAndBrokenProfilesLeaveTheValuesAlone) {
  const RgbImage original = MakeGradient(320, 240);
  const RgbaImage opaque = AddAlpha(original, Opaque);
  std::string broken = AdobeRgbProfile();
  broken.resize(broken.size() / 2);
  const RgbImage expected = FitAndCrop(original, 100, 75);
  const struct {
    const char* name;
    PictureFormat format;
    std::string bytes;
  } cases[] = {
      {"sRGB chunk over a gamma", PictureFormat::kPng,
       MakePng(opaque, {.srgb_chunk = true, .gamma = 62500}).bytes},
      {"gamma of 1/2.2", PictureFormat::kPng, MakePng(opaque, {.gamma = 45455}).bytes},
      {"cut profile in a JPEG", PictureFormat::kJpeg,
       MakeJpeg(original, {.quality = 100, .subsample = false, .icc_profile = broken}).bytes},
      {"CMYK profile in an RGB JPEG", PictureFormat::kJpeg,
       MakeJpeg(original, {.quality = 100, .subsample = false,
                           .icc_profile = PressCmykProfile()}).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(MaxDifference(ThumbnailOfBytes(c.format, c.bytes, 100, 75), expected), 2);
  }
}

// Stored values 0..1 of one pixel to sRGB values 0..1.
using ToSrgb = std::function<void(const double* stored, double* srgb)>;

double SrgbEncode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// Samples stored as linear light raised to `file_gamma`.
ToSrgb FileGammaToSrgb(double file_gamma) {
  return [file_gamma](const double* stored, double* srgb) {
    for (int c = 0; c < 3; ++c) srgb[c] = SrgbEncode(std::pow(stored[c], 1 / file_gamma));
  };
}

// Through Little CMS in double precision, as a colour-managed viewer renders the profile.
ToSrgb ProfileToSrgb(const std::string& profile) {
  cmsHPROFILE input = cmsOpenProfileFromMem(profile.data(), profile.size());
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  std::shared_ptr<void> transform(
      cmsCreateTransform(input, TYPE_RGB_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE),
      [](void* t) { if (t != nullptr) cmsDeleteTransform(t); });
  cmsCloseProfile(input);
  cmsCloseProfile(srgb);
  return [transform](const double* stored, double* srgb) {
    cmsDoTransform(transform.get(), stored, srgb, 1);
  };
}

// MakeBlocks's seven colours in blocks of `side` pixels, their levels brought into 24..180: hard
// edges from shadows to light colours, the most ringing a picture gives the filter, and inside the
// gamut of every encoding here (saturated blocks in Adobe RGB would score low wherever the
// conversion happens, from gamut clipping alone).
RgbImage BlocksOf(int32_t side, int32_t width, int32_t height) {
  const RgbImage blocks =
      MakeBlocks((width + side - 1) / side * 4, (height + side - 1) / side * 4, 7);
  RgbImage image;
  EXPECT_TRUE(image.Allocate(width, height));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* block_row = blocks.Row(y * 4 / side);
    for (int32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        image.Row(y)[3 * x + c] =
            static_cast<uint8_t>(24 + block_row[3 * (x * 4 / side) + c] * 156 / 255);
      }
    }
  }
  return image;
}

struct TaggedCase {
  const char* name;
  PngOptions png;
  std::function<RgbImage(const RgbImage&)> store;  // sRGB pixels to the values stored
  ToSrgb to_srgb;
};

// The picture a colour-managed viewer shows for `image` stored as `png` says: each pixel's stored
// samples (alpha composited onto white in the stored values, which for these files are linear
// light or close to it), converted to sRGB in double precision.
RgbImage AsShown(const RgbaImage& image, const PngOptions& png, const ToSrgb& to_srgb) {
  RgbImage shown;
  EXPECT_TRUE(shown.Allocate(image.width, image.height));
  const double max = png.bit_depth == 16 ? 65535 : 255;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* rgba = &image.pixels[4 * (static_cast<size_t>(y) * image.width + x)];
      const bool has_alpha = png.color == PngColor::kRgba;
      const double alpha = has_alpha ? ToSample(rgba[3], png.bit_depth, x, y, 3) / max : 1;
      double stored[3];
      for (int c = 0; c < 3; ++c) {
        stored[c] = alpha * ToSample(rgba[c], png.bit_depth, x, y, c) / max + (1 - alpha);
      }
      double srgb[3];
      to_srgb(stored, srgb);
      for (int c = 0; c < 3; ++c) {
        shown.pixels[3 * (static_cast<size_t>(y) * image.width + x) + c] =
            static_cast<uint8_t>(std::lround(255 * std::clamp(srgb[c], 0.0, 1.0)));
      }
    }
  }
  return shown;
}

// Resampling the stored values of a picture kept in linear light rings into specks once converted;
// for every encoding the thumbnail must stay close to the picture converted first, then resized.
TEST(SeenAsMeant, ScaledPicturesScoreAgainstTheirColourManagedView) {
  const std::string linear_profile = LinearRgbProfile();
  const std::string adobe_profile = AdobeRgbProfile();
  const auto with_gamma = [](double file_gamma) {
    return [file_gamma](const RgbImage& image) { return WithFileGamma(image, file_gamma); };
  };
  const auto into_profile = [](const std::string& profile) {
    return [profile](const RgbImage& image) { return AsImage(FromSrgb(image, profile), image); };
  };
  const TaggedCase cases[] = {
      {"gamma 1.0, 8 bits", {.gamma = 100000}, with_gamma(1.0), FileGammaToSrgb(1.0)},
      {"gamma 1.0, 16 bits with alpha",
       {.color = PngColor::kRgba, .bit_depth = 16, .gamma = 100000}, with_gamma(1.0),
       FileGammaToSrgb(1.0)},
      {"linear ICC profile, 16 bits, interlaced",
       {.bit_depth = 16, .interlaced = true, .icc_profile = linear_profile},
       into_profile(linear_profile), ProfileToSrgb(linear_profile)},
      {"gamma 1/2.2", {.gamma = 45455}, with_gamma(1 / 2.2), FileGammaToSrgb(1 / 2.2)},
      {"Adobe RGB", {.icc_profile = adobe_profile}, into_profile(adobe_profile),
       ProfileToSrgb(adobe_profile)},
      {"untagged", {}, [](const RgbImage& image) { return image; },
       [](const double* stored, double* srgb) { std::copy_n(stored, 3, srgb); }},
  };
  const struct {
    const char* name;
    int32_t block, width, height, w, h;
  } sizes[] = {{"enlarged", 4, 40, 30, 150, 150}, {"reduced", 32, 400, 300, 60, 45}};
  for (const auto& size : sizes) {
    const RgbImage original = BlocksOf(size.block, size.width, size.height);
    for (const TaggedCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size.name);
      const RgbaImage stored = AddAlpha(c.store(original), AlphaRamp);
      const EncodedPicture png = MakePng(stored, c.png);
      ASSERT_FALSE(png.bytes.empty());
      const RgbImage shown = AsShown(stored, c.png, c.to_srgb);
      const FitGeometry fit = ComputeFit(size.width, size.height, size.w, size.h);
      const RgbImage expected = LanczosOracle(shown, fit.scaled_width, fit.scaled_height, fit.x,
                                              fit.y, size.w, size.h);
      const RgbImage thumb = ThumbnailOfBytes(PictureFormat::kPng, png.bytes, size.w, size.h);
      EXPECT_GE(Psnr(thumb, expected), 38);
    }
  }
}

TEST(SeenAsMeant, SixteenBitLinearShadowsAreConvertedFromTheirOwnSamples) {
  // Linear values up to 12/255 with the fixture's 16-bit offsets of up to 128/65535, which alone
  // move sRGB shadows by some 6 levels: rounded to 8 bits first, they would be lost.
  RgbImage dark = MakeGradient(64, 48);
  for (uint8_t& v : dark.pixels) v = static_cast<uint8_t>(v * 12 / 255);
  const PngOptions png = {.bit_depth = 16, .gamma = 100000};
  const RgbaImage stored = AddAlpha(dark, Opaque);
  const RgbImage expected =
      LanczosOracle(AsShown(stored, png, FileGammaToSrgb(1.0)), 64, 48, 0, 0, 64, 48);
  const RgbImage thumb = ThumbnailOfBytes(PictureFormat::kPng, MakePng(stored, png).bytes, 64, 48);
  EXPECT_LE(MaxDifference(thumb, expected), 1);
}

}  // namespace
}  // namespace pixnib::test
