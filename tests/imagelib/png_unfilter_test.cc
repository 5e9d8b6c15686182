/*
 * Checks UnfilterRow against a byte-at-a-time reference of the five PNG filters. For several pixel
 * sizes and each filter, random previous and current rows are reconstructed by the reference into
 * an expected row. UnfilterRow must then rebuild the same bytes in place from the filtered row. A
 * filter number above 4 must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "imagelib/codecs/png/png_unfilter.h"

namespace pixnib {
namespace {

// The five filters as the PNG format defines them, a byte at a time.
uint8_t Predict(uint8_t filter, int a, int b, int c) {
  // Filter 0 and any unknown filter reach the final return of 0, so adding the prediction leaves
  // the byte unchanged.
  switch (filter) {
    case 1:
      return static_cast<uint8_t>(a);
    case 2:
      return static_cast<uint8_t>(b);
    case 3:
      // Computed in int, so a + b reaches up to 510 without wrapping before the halving floors it.
      return static_cast<uint8_t>((a + b) / 2);
    case 4: {
      // Paeth: ties go to a first, then b. Example: a=10, b=20, c=15 gives p=15, pa=5, pb=5, pc=0,
      // so c wins.
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
      return static_cast<uint8_t>(pb <= pc ? b : c);
    }
  }
  return 0;
}

TEST(UnfilterRow, UndoesEachFilterAsSpecifiedAtEveryPixelSize) {
  std::mt19937 random(5);
  // Bytes drawn from the extremes as well as anywhere, so that the predictor's distances reach
  // 255 and every tie occurs.
  const auto draw = [&random]() -> uint8_t {
    static constexpr uint8_t kEdges[] = {0, 1, 127, 128, 254, 255};
    return random() % 2 ? kEdges[random() % 6] : static_cast<uint8_t>(random());
  };
  for (const size_t pixel_bytes : {1, 2, 3, 4, 6, 8}) {
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      SCOPED_TRACE(testing::Message() << pixel_bytes << " bytes a pixel, filter " << int{filter});
      for (int trial = 0; trial < 200; ++trial) {
        const size_t size = pixel_bytes * (1 + random() % 40);
        // The 16 bytes past size stay zero and are never compared.
        std::vector<uint8_t> prior(size + 16), row(size + 16);
        for (size_t i = 0; i < size; ++i) {
          prior[i] = draw();
          row[i] = draw();
        }
        std::vector<uint8_t> expected(row.begin(), row.begin() + size);
        for (size_t i = 0; i < size; ++i) {
          // a comes from expected, already reconstructed, because each filter adds to the decoded
          // left neighbour. The first pixel's bytes see 0 for a and c.
          const int a = i >= pixel_bytes ? expected[i - pixel_bytes] : 0;
          const int c = i >= pixel_bytes ? prior[i - pixel_bytes] : 0;
          expected[i] = static_cast<uint8_t>(expected[i] + Predict(filter, a, prior[i], c));
        }
        ASSERT_TRUE(UnfilterRow(filter, pixel_bytes, prior.data(), row.data(), size));
        ASSERT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + size), expected);
      }
    }
  }
  std::vector<uint8_t> prior(32), row(32);
  // Filter 5 lies outside 0 to 4, so UnfilterRow must return false.
  EXPECT_FALSE(UnfilterRow(5, 3, prior.data(), row.data(), 3));
}

}  // namespace
}  // namespace pixnib
