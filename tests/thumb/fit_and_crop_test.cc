#include "thumb/fit_and_crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "support/fixtures.h"
#include "support/lanczos_oracle.h"
#include "support/look_fixtures.h"
#include "support/sample_photo.h"
#include "support/thumbnail.h"
#include "support/whole_picture.h"

namespace pixnib {
namespace {

using test::CropRgb;
using test::FitAndCrop;
using test::ResizeFiltered;

RgbImage Filled(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  return test::MakeFilled(width, height, red, green, blue);
}

RgbImage Noise(int32_t width, int32_t height) { return test::MakeNoise(width, height, 777); }

void PaintRows(RgbImage& image, int32_t first, int32_t end, uint8_t value) {
  for (int32_t y = first; y < end; ++y) {
    std::fill(image.Row(y), image.Row(y) + int64_t{image.width} * 3, value);
  }
}

// The W x H thumbnail the job makes of `rows`, which a decoder hands on as `layout` says.
RgbImage ThumbnailOfRows(const PictureLayout& layout, const RgbImage& rows, int32_t w, int32_t h) {
  test::DecodedPicture decoder(rows, layout);
  return test::ThumbnailOf(decoder, w, h).value_or(RgbImage());
}

TEST(ComputeFitTest, WorkedExamples) {
  const struct {
    int64_t sw, sh;
    int32_t w, h;
    bool tall;
    int64_t scaled_width, scaled_height, x, y, output_bytes, scaled_bytes;
  } cases[] = {
      {400, 300, 150, 150, false, 200, 150, 25, 0, 67'500, 90'000},
      {300, 400, 150, 150, true, 150, 200, 0, 25, 67'500, 90'000},
      {600, 600, 150, 150, true, 150, 150, 0, 0, 67'500, 67'500},
      {800, 600, 200, 150, true, 200, 150, 0, 0, 90'000, 90'000},
      {640, 480, 100, 100, false, 133, 100, 16, 0, 30'000, 39'900},
      {150, 301, 150, 150, true, 150, 301, 0, 75, 67'500, 135'450},
      {4, 7, 150, 150, true, 150, 262, 0, 56, 67'500, 117'900},    // 262.5 gives 262
      {50, 40, 150, 150, false, 188, 150, 19, 0, 67'500, 84'600},  // 187.5 gives 188
      {1, 1000, 150, 150, true, 150, 150'000, 0, 74'925, 67'500, 67'500'000},
      {1000, 1, 150, 150, false, 150'000, 150, 74'925, 0, 67'500, 67'500'000},
      {1, 1, 2048, 1, true, 2048, 2048, 0, 1023, 6'144, 12'582'912},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    const FitGeometry fit = ComputeFit(c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(fit.tall, c.tall);
    EXPECT_EQ(fit.scaled_width, c.scaled_width);
    EXPECT_EQ(fit.scaled_height, c.scaled_height);
    EXPECT_EQ(fit.x, c.x);
    EXPECT_EQ(fit.y, c.y);
    // The thumbnail the job makes of such a picture has exactly W x H pixels.
    const RgbImage source = Filled(static_cast<int32_t>(c.sw), static_cast<int32_t>(c.sh), 9, 9, 9);
    const RgbImage thumb =
        ThumbnailOfRows(PictureLayout{c.sw, c.sh, c.sw, c.sh, 1}, source, c.w, c.h);
    EXPECT_EQ(static_cast<int64_t>(thumb.pixels.size()), c.output_bytes);
    EXPECT_EQ(fit.scaled_width * 3 * fit.scaled_height, c.scaled_bytes);
  }
}

TEST(ComputeFitTest, SizesBeyondThirtyTwoBits) {
  const FitGeometry fit = ComputeFit(1, 1'048'577, 2048, 2048);
  EXPECT_TRUE(fit.tall);
  EXPECT_EQ(fit.scaled_height, int64_t{2048} * 1'048'577);
  EXPECT_EQ(fit.y, (int64_t{2048} * 1'048'577 - 2048) / 2);
}

TEST(ChooseShrinkTest, LeavesAtLeastAFactorOfTwo) {
  const struct {
    int64_t sw, sh;
    int32_t w, h;
    int shrink;
  } cases[] = {
      {4000, 3000, 150, 150, 8},  // scaled 200 x 150
      {1600, 1200, 150, 150, 4},  // exactly twice after 4
      {1599, 1200, 150, 150, 2},
      {600, 600, 150, 150, 2},
      {599, 599, 150, 150, 1},
      {150, 150, 150, 150, 1},
      // The scaled picture is longer than the source.
      {1, 100'000, 150, 150, 1},
      {100'000, 1, 150, 150, 1},
      {0, 300, 150, 150, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    EXPECT_EQ(ChooseShrink(c.sw, c.sh, c.w, c.h), c.shrink);
  }
}

TEST(FitAndCropTest, IsTheResizeThenTheCrop) {
  const struct {
    int32_t sw, sh, w, h;
  } cases[] = {{4, 7, 150, 150}, {150, 301, 150, 150}, {97, 40, 30, 20}, {640, 480, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    const RgbImage source = Noise(c.sw, c.sh);
    const FitGeometry fit = ComputeFit(c.sw, c.sh, c.w, c.h);
    const RgbImage expected = CropRgb(ResizeFiltered(source, fit.scaled_width, fit.scaled_height),
                                      fit.x, fit.y, c.w, c.h);
    const RgbImage thumb = FitAndCrop(source, c.w, c.h);
    ASSERT_EQ(thumb.width, c.w);
    ASSERT_EQ(thumb.height, c.h);
    EXPECT_EQ(thumb.pixels, expected.pixels);
  }
}

// A 2048 x 2048 thumbnail of a photograph stored in each orientation is the upright picture's
// resize-then-crop: exactly as stored, and within the integer passes' rounding otherwise (their
// weights are computed from the other side, or with the axes swapped, which rounds between the
// passes the other way). Orientations 1 and 2 hand their rows straight on, 3 to 8 keep the window
// and turn it.
TEST(FitAndCropTest, LargeThumbnailOfEveryOrientationIsTheUprightResizeThenCrop) {
  const RgbImage upright = test::DecodeSamplePhoto();
  const FitGeometry fit = ComputeFit(upright.width, upright.height, 2048, 2048);
  const RgbImage expected = CropRgb(ResizeFiltered(upright, fit.scaled_width, fit.scaled_height),
                                    fit.x, fit.y, 2048, 2048);
  ASSERT_EQ(expected.width, 2048);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const RgbImage stored = test::StoreForOrientation(upright, orientation);
    test::DecodedPicture decoder(stored, orientation);
    const RgbImage thumb = test::ThumbnailOf(decoder, 2048, 2048).value_or(RgbImage());
    ASSERT_EQ(thumb.width, 2048);
    ASSERT_EQ(thumb.height, 2048);
    if (orientation == 1) {
      EXPECT_EQ(thumb.pixels, expected.pixels);
    } else {
      EXPECT_GE(test::Psnr(thumb, expected), 55.0);
    }
  }
}

TEST(FitAndCropTest, ExtremeProportions) {
  // Only the rows around the middle reach a thumbnail of the middle of a 1 x 100000 picture.
  RgbImage line = Filled(1, 100'000, 200, 10, 90);
  PaintRows(line, 0, 49'000, 0);
  PaintRows(line, 51'000, 100'000, 255);
  const struct {
    RgbImage source;
    int32_t w, h;
  } cases[] = {{line, 2048, 2048}, {Filled(1, 1, 200, 10, 90), 2048, 1}};
  for (const auto& c : cases) {
    const RgbImage thumb = FitAndCrop(c.source, c.w, c.h);
    ASSERT_EQ(thumb.width, c.w);
    ASSERT_EQ(thumb.height, c.h);
    EXPECT_EQ(thumb.pixels, Filled(c.w, c.h, 200, 10, 90).pixels);
  }
}

TEST(FitAndCropPlanTest, IgnoresRowsOutsideTheWindow) {
  // 100 x 1000 to 50 x 50: the window is rows 450 to 550 of the picture, give or take the taps.
  RgbImage source = Filled(100, 1000, 40, 50, 60);
  PaintRows(source, 0, 300, 255);
  PaintRows(source, 700, 1000, 0);
  const RgbImage thumb = ThumbnailOfRows(PictureLayout{100, 1000, 100, 1000, 1}, source, 50, 50);
  EXPECT_EQ(thumb.pixels, Filled(50, 50, 40, 50, 60).pixels);
}

TEST(FitAndCropPlanTest, MapsShrunkRowsOntoThePicture) {
  // A picture whose right part is white: the thumbnail's white edge must stay in place when the
  // rows arrive shrunk by 4.
  RgbImage source = Filled(1600, 1200, 0, 0, 0);
  RgbImage shrunk = Filled(400, 300, 0, 0, 0);
  for (int32_t y = 0; y < source.height; ++y)
    std::fill(source.Row(y) + 1000 * 3, source.Row(y + 1), 255);
  for (int32_t y = 0; y < shrunk.height; ++y)
    std::fill(shrunk.Row(y) + 250 * 3, shrunk.Row(y + 1), 255);
  const std::optional<ThumbPlan> plan =
      PlanThumb(PictureHeader{.width = 1600, .height = 1200, .shrinks_on_load = true}, 150, 150);
  ASSERT_EQ(plan->shrink, 4);
  const RgbImage thumb = ThumbnailOfRows(PictureLayout{1600, 1200, 400, 300, 4}, shrunk, 150, 150);
  const RgbImage expected = FitAndCrop(source, 150, 150);
  ASSERT_EQ(thumb.width, 150);
  ASSERT_EQ(thumb.height, 150);
  auto first_white_column = [](const RgbImage& image) {
    int32_t x = 0;
    while (x < image.width && image.Row(image.height / 2)[x * 3] < 128) ++x;
    return x;
  };
  EXPECT_EQ(first_white_column(thumb), 100);
  EXPECT_EQ(first_white_column(expected), 100);
}

}  // namespace
}  // namespace pixnib
