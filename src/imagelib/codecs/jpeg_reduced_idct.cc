#include "imagelib/codecs/jpeg_reduced_idct.h"

#include <algorithm>
#include <array>

namespace pixnib {
namespace {

// The odd basis functions' weights (13-bit fixed point) for coefficients 1, 3, 5 and 7.
constexpr std::array<int32_t, 4> kOddWeights = {29692, -10426, 6967, -5906};
constexpr std::array<int, 5> kColumns = {0, 1, 3, 5, 7};

// Sums in 32 bits that wrap, as the vector instructions add.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t ShiftLeft(int32_t a, int bits) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << bits);
}
int16_t Saturate16(int32_t a) {
  return static_cast<int16_t>(std::clamp(a, int32_t{INT16_MIN}, int32_t{INT16_MAX}));
}
// The low 16 bits of the product.
int16_t Dequantise(int16_t coefficient, int16_t quant) {
  return static_cast<int16_t>(static_cast<uint16_t>(coefficient * quant));
}
// Two products summed exactly, then added to the running sum with wrapping.
int32_t OddSum(const std::array<int32_t, 4>& odd) {
  const int32_t low = odd[0] * kOddWeights[0] + odd[1] * kOddWeights[1];
  const int32_t high = odd[2] * kOddWeights[2] + odd[3] * kOddWeights[3];
  return Add(low, high);
}

}  // namespace

uint8_t IdctOneByOne(int16_t dc, int16_t quant) {
  const int value = (dc * quant + 4) >> 3;
  const int index = value & 1023;
  if (index < 128) return static_cast<uint8_t>(index + 128);
  if (index < 512) return 255;
  if (index < 896) return 0;
  return static_cast<uint8_t>(index - 896);
}

void IdctTwoByTwo(const int16_t* block, const int16_t* quant, uint8_t out[4]) {
  // Pass 1, down each column read: the two half-column means (top, bottom), scaled up.
  std::array<int32_t, 5> top;
  std::array<int32_t, 5> bottom;
  bool odd_rows_zero = true;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    const int column = kColumns[i];
    int32_t odd_sum = 0;
    if ((block[8 + column] | block[24 + column] | block[40 + column] | block[56 + column]) != 0) {
      odd_sum = OddSum({Dequantise(block[8 + column], quant[8 + column]),
                        Dequantise(block[24 + column], quant[24 + column]),
                        Dequantise(block[40 + column], quant[40 + column]),
                        Dequantise(block[56 + column], quant[56 + column])});
    }
    const int32_t even = Dequantise(block[column], quant[column]) * 32768;
    top[i] = Add(Add(even, odd_sum), 1 << 12) >> 13;
    bottom[i] = Sub(Add(even, 1 << 12), odd_sum) >> 13;
    // Zero sums give zero halves: pass 2's odd terms then vanish.
    odd_rows_zero = odd_rows_zero && (i == 0 || (odd_sum == 0 && even == 0));
  }
  // Pass 2, across each half: the odd terms saturated to 16 bits, the even one not.
  const std::array<int32_t, 5>* halves[2] = {&top, &bottom};
  for (int row = 0; row < 2; ++row) {
    const std::array<int32_t, 5>& half = *halves[row];
    const int32_t even = ShiftLeft(half[0], 15);
    const int32_t odd_sum =
        odd_rows_zero ? 0
                      : OddSum({Saturate16(half[1]), Saturate16(half[2]), Saturate16(half[3]),
                                Saturate16(half[4])});
    const int32_t left = Add(Add(even, odd_sum), 1 << 19) >> 20;
    const int32_t right = Sub(Add(even, 1 << 19), odd_sum) >> 20;
    out[row * 2] = static_cast<uint8_t>(std::clamp(left, -128, 127) + 128);
    out[row * 2 + 1] = static_cast<uint8_t>(std::clamp(right, -128, 127) + 128);
  }
}

}  // namespace pixnib
