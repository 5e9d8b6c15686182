#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace pixnib {
namespace {

// A block none of whose read AC coefficients is coded takes the flat sample: for every DC value
// and quantisers small, at the 8-bit limits, large enough to wrap the transform's 32-bit sums, and
// held as negative 16-bit values, it equals the whole transform's four samples.
TEST(JpegReducedIdct, FlatBlockEqualsTheWholeTransform) {
  for (const int quant_dc : {1, 2, 7, 255, 256, 4000, 32767, -25536, -1}) {
    std::array<int16_t, 64> quant;
    quant.fill(1);
    quant[0] = static_cast<int16_t>(quant_dc);
    for (int dc = INT16_MIN; dc <= INT16_MAX; ++dc) {
      std::array<int16_t, 64> block{};
      block[0] = static_cast<int16_t>(dc);
      // AC coefficients the transform does not read change nothing.
      block[2] = 100;
      block[20] = -7;
      uint8_t whole[4];
      IdctTwoByTwo(block.data(), quant.data(), whole);
      const uint8_t flat = IdctTwoByTwoFlat(static_cast<int16_t>(dc), quant[0]);
      ASSERT_TRUE(whole[0] == flat && whole[1] == flat && whole[2] == flat && whole[3] == flat)
          << "dc " << dc << ", quantiser " << quant_dc << ": " << int{whole[0]} << " "
          << int{whole[1]} << " " << int{whole[2]} << " " << int{whole[3]} << ", flat "
          << int{flat};
    }
  }
}

}  // namespace
}  // namespace pixnib
