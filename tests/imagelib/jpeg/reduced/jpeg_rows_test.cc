#include "imagelib/codecs/jpeg/reduced/jpeg_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace pixnib
