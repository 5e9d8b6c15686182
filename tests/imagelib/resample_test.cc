#include "imagelib/pixels/resample.h"
#include "support/fixtures.h"
#include "support/sample_photo.h"
#include "support/lanczos_oracle.h"
#include "support/whole_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace pixnib {
namespace {

using test::CropRgb;
using test::ResizeFiltered;

RgbImage Noise(int32_t width, int32_t height) { return test::MakeNoise(width, height, 12345); }

RgbImage Filled(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  return test::MakeFilled(width, height, red, green, blue);
}

int MaxDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height) return 256;
  int most = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

RgbImage ResampleRows(const RgbImage& rows, const PictureLayout& layout,
                      const ResampleWindow& window,
                      ResampleKernels kernels = BestResampleKernels()) {
  WindowResampler resampler(window, kernels);
  if (!resampler.Start(layout)) return RgbImage();
  for (int32_t y = 0; y < rows.height; ++y) resampler.PutRow(rows.Row(y));
  return resampler.Finish().value_or(RgbImage());
}

PictureLayout WholeLayout(const RgbImage& image) {
  return PictureLayout{image.width, image.height, image.width, image.height, 1};
}

struct WindowCase {
  int32_t width, height;  // source
  ResampleWindow window;
};

TEST(WindowResamplerTest, WindowEqualsResizeThenCrop) {
  const WindowCase cases[] = {
      {40, 90, {20, 45, 0, 12, 20, 20}},   // tall downscale, odd difference
      {90, 40, {45, 20, 12, 0, 20, 20}},   // wide downscale
      {7, 5, {31, 22, 5, 3, 17, 11}},      // upscale
      {13, 9, {13, 9, 2, 3, 5, 4}},        // same size
      {200, 150, {21, 16, 2, 1, 15, 13}},  // boxes on both axes
      {170, 61, {17, 8, 1, 0, 15, 8}},     // boxes across only
      {61, 170, {8, 17, 0, 1, 8, 15}},     // boxes down only
      {1003, 301, {30, 9, 7, 2, 15, 5}},   // boxes cut short at the far edges
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.window.scaled_width
                                    << "x" << c.window.scaled_height);
    const RgbImage source = Noise(c.width, c.height);
    const ResampleWindow& w = c.window;
    const RgbImage whole = ResizeFiltered(source, w.scaled_width, w.scaled_height);
    ASSERT_EQ(whole.width, w.scaled_width);
    ASSERT_EQ(whole.height, w.scaled_height);
    const RgbImage expected = CropRgb(whole, w.x, w.y, w.width, w.height);
    const RgbImage window = ResampleRows(source, WholeLayout(source), w);
    ASSERT_EQ(window.width, w.width);
    ASSERT_EQ(window.height, w.height);
    EXPECT_EQ(window.pixels, expected.pixels);
  }
}

// The window of `source` scaled as `w` says, by each kernel: the portable one and AVX2 (SSE2 again
// where the machine lacks it), which agree exactly.
RgbImage ResampleByEachKernel(const RgbImage& source, const PictureLayout& layout,
                              const ResampleWindow& w) {
  const RgbImage portable = ResampleRows(source, layout, w, ResampleKernels::kSse2);
  EXPECT_EQ(ResampleRows(source, layout, w, ResampleKernels::kAvx2).pixels, portable.pixels);
  return portable;
}

// The resampler against Lanczos-3 computed from its formula over every pixel in double precision,
// below the ratio where boxes start (2 * 4), where both passes are in integers with weights
// rounded to 14 bits: any wrong weight, tap, edge or centre shows. Scales from 0.13 to 1 and
// enlargements, each window the whole scaled picture so that every edge is touched, then windows
// inside it.
TEST(WindowResamplerTest, AgreesWithThePlainLanczosFormula) {
  const WindowCase cases[] = {
      {120, 90, {16, 12, 0, 0, 16, 12}},    // scale 0.133, ratio 7.5: the largest without boxes
      {120, 90, {24, 18, 0, 0, 24, 18}},    // 0.2
      {120, 90, {30, 23, 0, 0, 30, 23}},    // 0.25
      {120, 90, {40, 30, 0, 0, 40, 30}},    // 0.33
      {120, 90, {60, 45, 0, 0, 60, 45}},    // 0.5
      {120, 90, {90, 67, 0, 0, 90, 67}},    // 0.75
      {120, 90, {108, 81, 0, 0, 108, 81}},  // 0.9
      {120, 90, {120, 90, 0, 0, 120, 90}},  // 1
      {120, 90, {181, 135, 0, 0, 181, 135}},  // 1.5
      {40, 30, {171, 128, 0, 0, 171, 128}},   // 4.27
      {159, 97, {20, 13, 0, 0, 20, 13}},  // ratio 7.95, 48 taps
      {61, 7, {8, 1, 0, 0, 8, 1}},        // one output row from every row of the picture
      {97, 61, {13, 8, 2, 0, 8, 8}},      // windows inside the scaled picture
      {97, 61, {49, 31, 5, 0, 30, 30}},
      {61, 97, {31, 49, 0, 9, 30, 30}},
      {40, 30, {37, 28, 3, 1, 30, 25}},
      {9, 7, {300, 233, 10, 20, 40, 40}},  // enlarged far beyond the kernel's reach
      {3, 1, {150, 50, 0, 0, 150, 50}},    // fewer pixels than taps
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.window.scaled_width
                                    << "x" << c.window.scaled_height);
    const RgbImage source = Noise(c.width, c.height);
    const ResampleWindow& w = c.window;
    const RgbImage oracle =
        test::LanczosOracle(source, w.scaled_width, w.scaled_height, w.x, w.y, w.width, w.height);
    EXPECT_LE(MaxDifference(ResampleByEachKernel(source, WholeLayout(source), w), oracle), 1);
  }
}

// From a ratio of 8 (scales of 0.125 and below) the arriving pixels are first averaged in boxes;
// on a photograph that stays within the bound resample.cc gives against Lanczos-3 run on every
// pixel.
TEST(WindowResamplerTest, BoxPreReductionStaysWithinItsBound) {
  const RgbImage photo = test::DecodeSamplePhoto();
  ASSERT_EQ(photo.width, 1024);
  const ResampleWindow windows[] = {
      {128, 80, 0, 0, 128, 80},  // ratio 8: boxes of 2, every edge
      {102, 64, 0, 0, 102, 64},  // scale 0.1, boxes cut short at the far edges
      {100, 62, 10, 0, 60, 60},  // ratio 10.24
      {64, 40, 12, 0, 40, 40},   // ratio 16: boxes of 4
      {32, 20, 0, 0, 32, 20},    // ratio 32: boxes of 8
  };
  for (const ResampleWindow& w : windows) {
    SCOPED_TRACE(w.scaled_width);
    const RgbImage oracle =
        test::LanczosOracle(photo, w.scaled_width, w.scaled_height, w.x, w.y, w.width, w.height);
    const RgbImage boxed = ResampleByEachKernel(photo, WholeLayout(photo), w);
    EXPECT_LE(MaxDifference(boxed, oracle), 2);
    EXPECT_GE(test::Psnr(boxed, oracle), 50.0);
  }
}

// The box averages are rounded without a bias: a picture's mean level stays where it was (rounding
// halves up would raise boxes of 2 x 2 by an eighth of a level).
TEST(WindowResamplerTest, BoxesKeepTheMeanLevel) {
  auto mean = [](const RgbImage& image) {
    double sum = 0;
    for (const uint8_t v : image.pixels) sum += v;
    return sum / static_cast<double>(image.pixels.size());
  };
  const RgbImage source = Noise(1024, 640);
  const RgbImage boxed =
      ResampleByEachKernel(source, WholeLayout(source), {128, 80, 0, 0, 128, 80});
  ASSERT_EQ(boxed.width, 128);
  EXPECT_NEAR(mean(boxed), mean(source), 0.03);
}

// Each output row goes to the next sink as soon as it is made, in order, after a Start with the
// window's size.
TEST(WindowResamplerTest, HandsRowsOnAsTheyAreMade) {
  struct RowCounts final : RowSink {
    bool Start(const PictureLayout& layout) override {
      started = layout;
      return true;
    }
    void PutRow(const uint8_t*) override { ++rows; }
    PictureLayout started;
    int64_t rows = 0;
  };
  const RgbImage source = Noise(60, 90);
  RowCounts counts;
  WindowResampler resampler(ResampleWindow{20, 30, 0, 0, 20, 30}, counts);
  ASSERT_TRUE(resampler.Start(WholeLayout(source)));
  EXPECT_EQ(counts.started.rows_width, 20);
  EXPECT_EQ(counts.started.rows_height, 30);
  // Output row 9's centre is at arriving row 28.5; its last tap, 9 rows further, is row 37.
  for (int32_t y = 0; y < 38; ++y) resampler.PutRow(source.Row(y));
  EXPECT_EQ(counts.rows, 10);
  EXPECT_FALSE(resampler.Complete());
  for (int32_t y = 38; y < source.height; ++y) resampler.PutRow(source.Row(y));
  EXPECT_EQ(counts.rows, 30);
  EXPECT_TRUE(resampler.Complete());
  EXPECT_FALSE(resampler.Finish().has_value());  // handed on, not kept
}

TEST(WindowResamplerTest, SameSizeGivesThePictureBack) {
  const RgbImage source = Noise(29, 17);
  EXPECT_EQ(ResizeFiltered(source, 29, 17).pixels, source.pixels);
}

TEST(WindowResamplerTest, ConstantColourStaysExactlyConstant) {
  const struct {
    int32_t width, height;
    int64_t new_width, new_height;
  } cases[] = {
      {1, 1, 5, 3}, {3, 2, 300, 1}, {997, 3, 5, 1}, {640, 480, 33, 17}, {7, 1000, 2, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " -> " << c.new_width << "x" << c.new_height);
    const RgbImage source = Filled(c.width, c.height, 0, 77, 255);
    const auto width = static_cast<int32_t>(c.new_width);
    const auto height = static_cast<int32_t>(c.new_height);
    const RgbImage result = ResampleByEachKernel(
        source, WholeLayout(source), {c.new_width, c.new_height, 0, 0, width, height});
    EXPECT_EQ(result.pixels, Filled(width, height, 0, 77, 255).pixels);
  }
}

// What a decoder that shrinks on load hands over: each pixel the mean of an s x s block, the
// blocks at the right and bottom edges cut short.
RgbImage BlockMeans(const RgbImage& image, int s) {
  RgbImage shrunk;
  EXPECT_TRUE(shrunk.Allocate((image.width + s - 1) / s, (image.height + s - 1) / s));
  for (int32_t y = 0; y < shrunk.height; ++y) {
    for (int32_t x = 0; x < shrunk.width; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        int sum = 0, count = 0;
        for (int32_t yy = y * s; yy < std::min(y * s + s, image.height); ++yy) {
          for (int32_t xx = x * s; xx < std::min(x * s + s, image.width); ++xx, ++count) {
            sum += image.Row(yy)[xx * 3 + ch];
          }
        }
        shrunk.Row(y)[x * 3 + ch] = static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return shrunk;
}

TEST(WindowResamplerTest, ShrunkRowsGiveNearlyTheSameResult) {
  RgbImage source;
  ASSERT_TRUE(source.Allocate(403, 301));
  for (int32_t y = 0; y < source.height; ++y) {
    for (int32_t x = 0; x < source.width; ++x) {
      uint8_t* p = source.Row(y) + x * 3;
      p[0] = static_cast<uint8_t>(x * 255 / 402);
      p[1] = static_cast<uint8_t>(127.5 + 127.5 * std::sin(x * 0.05) * std::cos(y * 0.04));
      p[2] = static_cast<uint8_t>(y * 255 / 300);
    }
  }
  const ResampleWindow window{40, 30, 5, 0, 30, 30};
  const RgbImage full = ResampleRows(source, WholeLayout(source), window);
  ASSERT_EQ(full.width, 30);
  for (const int s : {2, 4, 8}) {
    SCOPED_TRACE(s);
    const RgbImage shrunk = BlockMeans(source, s);
    const PictureLayout layout{source.width, source.height, shrunk.width, shrunk.height, s};
    EXPECT_LE(MaxDifference(ResampleRows(shrunk, layout, window), full), 2);
  }
}

TEST(WindowResamplerTest, RefusesWhatCannotBeComputed) {
  const PictureLayout good_layout{100, 80, 100, 80, 1};
  const ResampleWindow good_window{50, 40, 10, 10, 20, 20};
  const struct {
    PictureLayout layout;
    ResampleWindow window;
  } cases[] = {
      {{0, 80, 0, 80, 1}, good_window},
      {{100, 80, 50, 40, 1}, good_window},      // rows of another size than the shrink gives
      {{100, 80, 34, 27, 3}, good_window},      // no such shrink
      {{100, 80, 100, 80, 1, 4}, good_window},  // CMYK rows
      {good_layout, {50, 40, 31, 10, 20, 20}},  // past the right edge
      {good_layout, {50, 40, 0, -1, 20, 20}},
      {good_layout, {50, 40, 0, 0, 0, 20}},
      {good_layout, {0, 40, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    WindowResampler resampler(c.window);
    EXPECT_FALSE(resampler.Start(c.layout));
    EXPECT_FALSE(resampler.Finish().has_value());
  }
  WindowResampler resampler(good_window);
  EXPECT_TRUE(resampler.Start(good_layout));
}

TEST(WindowResamplerTest, PictureThatEndsEarlyGivesNothing) {
  const RgbImage source = Noise(60, 60);
  WindowResampler resampler(ResampleWindow{30, 30, 0, 0, 30, 30});
  ASSERT_TRUE(resampler.Start(WholeLayout(source)));
  for (int32_t y = 0; y < 40; ++y) resampler.PutRow(source.Row(y));
  EXPECT_FALSE(resampler.Finish().has_value());
}

TEST(CropRgbTest, CopiesTheRectangleAndRefusesOneOutside) {
  const RgbImage source = Noise(9, 7);
  const RgbImage crop = CropRgb(source, 2, 3, 4, 4);
  ASSERT_EQ(crop.width, 4);
  ASSERT_EQ(crop.height, 4);
  for (int32_t y = 0; y < 4; ++y) {
    EXPECT_TRUE(std::equal(crop.Row(y), crop.Row(y) + 12, source.Row(y + 3) + 6));
  }
  EXPECT_EQ(CropRgb(source, 6, 0, 4, 4).width, 0);
  EXPECT_EQ(CropRgb(source, 0, -1, 4, 4).width, 0);
}

}  // namespace
}  // namespace pixnib
