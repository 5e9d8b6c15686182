// Thumbnails show the picture as a photo viewer does: turned upright by its EXIF orientation and
// in sRGB whatever colour profile it was stored in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/codecs/decoder.h"
#include "support/fixtures.h"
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

}  // namespace
}  // namespace pixnib::test
