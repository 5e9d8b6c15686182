#include "imagelib/codecs/jpeg/reduced/jpeg_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"

namespace pixnib {
namespace {

// The vector conversion gives the tables' own result for every luma and chroma value, and writes
// exactly the row's bytes at every width around its batches of 16 (a write past them shows under
// AddressSanitizer).
TEST(YccRowToRgb, MatchesTheTablesEverywhere) {
  const YccTables tables;
  std::vector<uint8_t> y(256);
  std::vector<uint8_t> cb(256);
  std::vector<uint8_t> cr(256);
  std::vector<uint8_t> got(256 * 3);
  std::vector<uint8_t> expected(256 * 3);
  for (int i = 0; i < 256; ++i) y[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  int mismatches = 0;
  for (int blue = 0; blue < 256; ++blue) {
    for (int red = 0; red < 256; ++red) {
      for (int i = 0; i < 256; ++i) {
        // Chroma varies along the row too, so that neighbouring lanes differ.
        cb[static_cast<size_t>(i)] = static_cast<uint8_t>(blue + i);
        cr[static_cast<size_t>(i)] = static_cast<uint8_t>(red + 3 * i);
        tables.ToRgb(y[static_cast<size_t>(i)], cb[static_cast<size_t>(i)],
                     cr[static_cast<size_t>(i)], &expected[3 * static_cast<size_t>(i)]);
      }
      YccRowToRgb(tables, y.data(), cb.data(), cr.data(), 256, got.data());
      mismatches += got != expected;
    }
  }
  EXPECT_EQ(mismatches, 0);

  for (size_t width = 1; width <= 50; ++width) {
    std::vector<uint8_t> row(width * 3);
    YccRowToRgb(tables, y.data() + 7, cb.data() + 5, cr.data() + 3, width, row.data());
    for (size_t x = 0; x < width; ++x) {
      uint8_t pixel[3];
      tables.ToRgb(y[x + 7], cb[x + 5], cr[x + 3], pixel);
      ASSERT_EQ(row[3 * x], pixel[0]) << width << " " << x;
      ASSERT_EQ(row[3 * x + 1], pixel[1]) << width << " " << x;
      ASSERT_EQ(row[3 * x + 2], pixel[2]) << width << " " << x;
    }
  }
}

class RowCollector : public RowSink {
 public:
  bool Start(const PictureLayout& layout) override {
    layout_ = layout;
    return true;
  }
  void PutRow(const uint8_t* row) override {
    rows.insert(rows.end(), row, row + layout_.rows_width * layout_.channels);
  }
  std::vector<uint8_t> rows;

 private:
  PictureLayout layout_;
};

// A progressive 4:2:0 picture's chroma whose DC samples rise evenly, by 40 a block, across (Cb)
// and down (Cr): the 2 x 2 samples estimated for each block are exact, the ramp's means over the
// block's halves, 10 below and above the block's own sample. Every block two or more from the
// edges is checked (the estimate copies the edge blocks outwards). Stored as RGB, the rows carry
// the components' samples unconverted.
TEST(RowWriter, EstimatesTheTwoByTwoSamplesOfAChromaDcRampExactly) {
  constexpr int kBlocks = 7;  // chroma blocks across and down
  constexpr int kRise = 40;
  constexpr int16_t kQuant = 8;
  auto ramp_dc = [](int64_t at) { return static_cast<int16_t>(8 + kRise * at - 128); };
  auto component = [&](int sampling, int scale) {
    JpegComponent c;
    c.h = c.v = sampling;
    c.quant_latched = true;
    c.quant_dc = kQuant;
    c.scale = scale;
    c.width_in_blocks = c.height_in_blocks = c.plane_width = c.plane_height = kBlocks * sampling;
    c.dc.assign(static_cast<size_t>(c.plane_width * c.plane_height), 0);
    return c;
  };
  std::vector<JpegComponent> components = {component(2, 1), component(1, 2), component(1, 2)};
  for (int64_t y = 0; y < kBlocks; ++y) {
    for (int64_t x = 0; x < kBlocks; ++x) {
      components[1].dc[static_cast<size_t>(y * kBlocks + x)] = ramp_dc(x);
      components[2].dc[static_cast<size_t>(y * kBlocks + x)] = ramp_dc(y);
    }
  }
  ASSERT_EQ(IdctOneByOne(ramp_dc(1), kQuant) - IdctOneByOne(ramp_dc(0), kQuant), kRise);
  ASSERT_EQ(IdctOneByOne(ramp_dc(kBlocks - 1), kQuant) - IdctOneByOne(ramp_dc(0), kQuant),
            kRise * (kBlocks - 1));
  constexpr int kSide = 16 * kBlocks;
  RowWriter writer(components, JpegColourSpace::kRgb, kSide, kSide, false);
  RowCollector rows;
  ASSERT_TRUE(writer.Start(rows));
  writer.Put(rows, 0, writer.rows_height());
  constexpr int kRows = 2 * kBlocks;  // one sample a luma block
  ASSERT_EQ(rows.rows.size(), size_t{kRows * kRows * 3});
  auto half_mean = [&](int64_t at) {  // at: the output sample across or down
    return IdctOneByOne(ramp_dc(at / 2), kQuant) + (at % 2 == 0 ? -kRise / 4 : kRise / 4);
  };
  for (int64_t y = 4; y < kRows - 4; ++y) {
    for (int64_t x = 4; x < kRows - 4; ++x) {
      const uint8_t* pixel = &rows.rows[static_cast<size_t>((y * kRows + x) * 3)];
      EXPECT_EQ(pixel[0], 128);
      EXPECT_EQ(pixel[1], half_mean(x)) << x << ", " << y;
      EXPECT_EQ(pixel[2], half_mean(y)) << x << ", " << y;
    }
  }
}

}  // namespace
}  // namespace pixnib
