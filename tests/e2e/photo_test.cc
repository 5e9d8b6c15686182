// Real photographs in every format the tool reads: the thumbnail has exactly the requested size
// and shows the centred crop of the picture.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/codecs/decoder.h"
#include "support/decode.h"
#include "support/image_collector.h"
#include "support/fixtures.h"
#include "support/thumbnail.h"
#include "support/look_fixtures.h"
#include "support/run_binary.h"
#include "thumb/fit_and_crop.h"

namespace pixnib::test {
namespace {

// Source-tree path of the sample JPEG; every variant below is derived from its decoded pixels.
const std::string kPhoto = std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";

double Psnr(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.pixels.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// 6 x 7 x 6 levels: 252 colours, few enough for a palette and a GIF.
RgbImage Quantise(RgbImage image) {
  // Steps over RGB triples, so the pixel bytes are taken as a whole number of triples.
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    // Red and blue round to the nearest multiple of 51: 100 gives (125 / 51) * 51 = 102, and 255
    // stays 255.
    image.pixels[i] = static_cast<uint8_t>((image.pixels[i] + 25) / 51 * 51);
    // Green rounds to seven levels k * 255 / 6 (0, 42, 85, 127, 170, 212, 255): 100 gives 727 /
    // 255 = 2, then 510 / 6 = 85.
    image.pixels[i + 1] = static_cast<uint8_t>((image.pixels[i + 1] * 6 + 127) / 255 * 255 / 6);
    image.pixels[i + 2] = static_cast<uint8_t>((image.pixels[i + 2] + 25) / 51 * 51);
  }
  return image;
}

// One input picture for a command-line run, with the pixels its thumbnail is compared against.
struct Variant {
  std::string name;   // the input file's name, which picks the decoder
  std::string bytes;
  RgbImage expected;  // the picture a correct decoder gives for `bytes`
};

// Decodes the sample once, then re-encodes it as progressive and grey JPEGs, five kinds of PNG and
// an interlaced GIF. Each variant carries the picture its own bytes decode to, so the score
// measures only the tool's fit and crop, not the encoder's loss.
TEST(Photo, EveryFormatGivesTheCentredCropAtTheRequestedSize) {
  RgbImage photo;
  {
    ImageCollector collector;
    ASSERT_TRUE(DecodeFile(PictureFormat::kJpeg, kPhoto, collector));
    photo = std::move(collector.image());
  }
  // The palette PNG and the GIF hold at most 256 colours, so both start from the 252-colour copy.
  const RgbImage palette_photo = Quantise(photo);
  std::vector<Variant> variants;
  // The sample's own bytes, whose expected picture is the decoded photo itself.
  variants.push_back({"baseline.jpg", ReadFile(kPhoto), photo});
  const EncodedPicture progressive = MakeJpeg(photo, {.quality = 95, .progressive = true});
  // The upper-case extension expects the decoder choice to ignore letter case, as with rgba.Png
  // below.
  variants.push_back({"progressive.JPG", progressive.bytes, progressive.expected});
  const EncodedPicture grey_jpeg = MakeJpeg(photo, {.color = JpegColor::kGrey, .quality = 95});
  variants.push_back({"grey.jpeg", grey_jpeg.bytes, grey_jpeg.expected});
  const struct {
    const char* name;
    PngOptions options;
    AlphaFunction alpha;
    const RgbImage* source;
  } pngs[] = {
      {"grey.png", {.color = PngColor::kGrey}, Opaque, &photo},
      {"grey_alpha.png", {.color = PngColor::kGreyAlpha}, AlphaRamp, &photo},
      {"rgb16_interlaced.png", {.color = PngColor::kRgb, .bit_depth = 16, .interlaced = true},
       Opaque, &photo},
      {"rgba.Png", {.color = PngColor::kRgba}, AlphaRamp, &photo},
      {"palette.png", {.color = PngColor::kPalette, .transparency_chunk = true}, Holes,
       &palette_photo},
  };
  for (const auto& png : pngs) {
    // Each PNG gets its alpha function applied before encoding, and its expected picture comes
    // from the encoder, not from the source.
    const EncodedPicture encoded = MakePng(AddAlpha(*png.source, png.alpha), png.options);
    variants.push_back({png.name, encoded.bytes, encoded.expected});
  }
  const EncodedPicture gif = MakeGif(AddAlpha(palette_photo, Opaque), {.interlaced = true});
  variants.push_back({"photo.gif", gif.bytes, gif.expected});

  // Boxes of very different shapes, so the crop is cut along different sides of the photo.
  const struct {
    int32_t width, height;
  } sizes[] = {{150, 150}, {200, 60}, {48, 300}, {1024, 640}, {1500, 1000}};
  TempDir dir;
  for (const Variant& v : variants) {
    ASSERT_FALSE(v.bytes.empty()) << v.name;
    // Each variant is written once and reused for every size.
    ASSERT_TRUE(WriteFile(dir.File(v.name), v.bytes));
    for (const auto& size : sizes) {
      SCOPED_TRACE(v.name + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      // Arguments: input, output, width, height and quality 95; the same output name is
      // overwritten on every run.
      const RunResult run = RunPixnib({dir.File(v.name), dir.File("thumb.jpg"),
                                       std::to_string(size.width), std::to_string(size.height),
                                       "95"});
      // The success line must match exactly, CRLF included, before the thumbnail is decoded at
      // all.
      ASSERT_EQ(run.out, "File successfully thumbed.\r\n");
      ImageCollector thumb;
      ASSERT_TRUE(DecodeFile(PictureFormat::kJpeg, dir.File("thumb.jpg"), thumb));
      // The box is filled exactly, never fitted inside it with one side smaller.
      ASSERT_EQ(thumb.image().width, size.width);
      ASSERT_EQ(thumb.image().height, size.height);
      // The same crop made here from the decoded picture; a crop shifted by even a few pixels,
      // a wrong scale or a colour fault costs far more than the coding loss allowed for.
      EXPECT_GT(Psnr(thumb.image(), FitAndCrop(v.expected, size.width, size.height)), 32.0);
    }
  }
}

// Rotated phone pictures (orientations 6 and 8) and Adobe RGB or Display P3 files must give the
// same crop as the plain sRGB photo. So the expected picture for each is the photo itself, not its
// stored samples.
TEST(Photo, PhoneAndWideGamutPhotosLookAsInAPhotoViewer) {
  ImageCollector collector;
  ASSERT_TRUE(DecodeFile(PictureFormat::kJpeg, kPhoto, collector));
  const RgbImage& photo = collector.image();
  // The photo converted to Adobe RGB, made opaque, for the PNG that carries that profile.
  const RgbaImage opaque_adobe =
      AddAlpha(AsImage(FromSrgb(photo, AdobeRgbProfile()), photo), Opaque);
  const struct {
    const char* name;
    std::string bytes;
  } variants[] = {
      {"phone.jpg", MakeJpeg(StoreForOrientation(photo, 6), {.exif = MakeExif(6, true)}).bytes},
      {"adobe.jpg",
       MakeJpeg(photo, {.stored_samples = FromSrgb(photo, AdobeRgbProfile()),
                        .icc_profile = AdobeRgbProfile()}).bytes},
      {"phone_p3.jpg",
       MakeJpeg(StoreForOrientation(photo, 8),
                {.stored_samples = FromSrgb(StoreForOrientation(photo, 8), DisplayP3Profile()),
                 .exif = MakeExif(8, false), .icc_profile = DisplayP3Profile()}).bytes},
      {"adobe.png", MakePng(opaque_adobe, {.icc_profile = AdobeRgbProfile()}).bytes},
  };
  TempDir dir;
  for (const auto& v : variants) {
    ASSERT_FALSE(v.bytes.empty()) << v.name;
    ASSERT_TRUE(WriteFile(dir.File(v.name), v.bytes));
    // Only a square and a wide box, each run through orientation and colour handling.
    for (const auto& [w, h] : {std::pair{150, 150}, std::pair{200, 60}}) {
      SCOPED_TRACE(std::string(v.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      const RunResult run = RunPixnib({dir.File(v.name), dir.File("thumb.jpg"),
                                       std::to_string(w), std::to_string(h), "95"});
      ASSERT_EQ(run.out, "File successfully thumbed.\r\n");
      ImageCollector thumb;
      ASSERT_TRUE(DecodeFile(PictureFormat::kJpeg, dir.File("thumb.jpg"), thumb));
      // Left as stored, the turned photos score below 10 dB and the wide-gamut ones about 32.
      EXPECT_GT(Psnr(thumb.image(), FitAndCrop(photo, w, h)), 35.0);
    }
  }
}

}  // namespace
}  // namespace pixnib::test
