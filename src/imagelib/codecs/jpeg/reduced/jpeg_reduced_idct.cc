#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixnib {
namespace {

// The odd basis functions' weights (13-bit fixed point) for coefficients 1, 3, 5 and 7.
constexpr std::array<int32_t, 4> kOddWeights = {29692, -10426, 6967, -5906};

#if !defined(__SSE2__)
// Sums in 32 bits that wrap, as the vector instructions add.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr std::array<int, 5> kColumns = {0, 1, 3, 5, 7};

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

#endif

}  // namespace

#if defined(__SSE2__)

// Eight columns at a time: pass 1 runs down all eight (columns 2, 4 and 6 are not read by pass
// 2), and pass 2's odd sums come from one multiply-add per half.
TwoByTwoTerms TwoByTwoAcTerms(const int16_t* block, const int16_t* quant) {
  const auto row = [&](int r) {
    const __m128i coefficients = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    const __m128i multipliers = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * r));
    return _mm_mullo_epi16(coefficients, multipliers);
  };
  // Row 0 without its DC coefficient, whose column pass 2 weights by 0.
  const __m128i row0 = _mm_and_si128(row(0), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  const __m128i row1 = row(1);
  const __m128i row3 = row(3);
  const __m128i row5 = row(5);
  const __m128i row7 = row(7);
  const __m128i weights13 = _mm_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(kOddWeights[1]) << 16) | static_cast<uint16_t>(kOddWeights[0])));
  const __m128i weights57 = _mm_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(kOddWeights[3]) << 16) | static_cast<uint16_t>(kOddWeights[2])));
  const __m128i rounding1 = _mm_set1_epi32(1 << 12);
  const __m128i zero = _mm_setzero_si128();
  // Columns 0-3 from the low halves, 4-7 from the high ones.
  const __m128i odd_low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(row1, row3), weights13),
                                        _mm_madd_epi16(_mm_unpacklo_epi16(row5, row7), weights57));
  const __m128i odd_high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(row1, row3), weights13),
                                         _mm_madd_epi16(_mm_unpackhi_epi16(row5, row7), weights57));
  // Row 0 times 32768: its 16 bits put at the top of each 32-bit lane, then halved.
  const __m128i even_low = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, row0), 1), rounding1);
  const __m128i even_high =
      _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, row0), 1), rounding1);
  const __m128i top_low = _mm_srai_epi32(_mm_add_epi32(even_low, odd_low), 13);
  const __m128i top_high = _mm_srai_epi32(_mm_add_epi32(even_high, odd_high), 13);
  const __m128i bottom_low = _mm_srai_epi32(_mm_sub_epi32(even_low, odd_low), 13);
  const __m128i bottom_high = _mm_srai_epi32(_mm_sub_epi32(even_high, odd_high), 13);

  // Pass 2: columns 1, 3, 5 and 7 saturated to 16 bits and weighted (the even columns by 0), and
  // the four products of each half summed.
  const __m128i weights2 = _mm_setr_epi16(0, static_cast<int16_t>(kOddWeights[0]), 0,
                                          static_cast<int16_t>(kOddWeights[1]), 0,
                                          static_cast<int16_t>(kOddWeights[2]), 0,
                                          static_cast<int16_t>(kOddWeights[3]));
  __m128i top_odd = _mm_madd_epi16(_mm_packs_epi32(top_low, top_high), weights2);
  __m128i bottom_odd = _mm_madd_epi16(_mm_packs_epi32(bottom_low, bottom_high), weights2);
  // (low pair, high pair) sums: the first two products, the last two, then their wrapped sum.
  top_odd = _mm_add_epi32(top_odd, _mm_shuffle_epi32(top_odd, _MM_SHUFFLE(2, 3, 0, 1)));
  bottom_odd = _mm_add_epi32(bottom_odd, _mm_shuffle_epi32(bottom_odd, _MM_SHUFFLE(2, 3, 0, 1)));
  top_odd = _mm_add_epi32(top_odd, _mm_shuffle_epi32(top_odd, _MM_SHUFFLE(1, 0, 3, 2)));
  bottom_odd = _mm_add_epi32(bottom_odd, _mm_shuffle_epi32(bottom_odd, _MM_SHUFFLE(1, 0, 3, 2)));
  TwoByTwoTerms terms;
  terms.column = _mm_cvtsi128_si32(odd_low);
  terms.rows = {_mm_cvtsi128_si32(top_odd), _mm_cvtsi128_si32(bottom_odd)};
  return terms;
}

#else

TwoByTwoTerms TwoByTwoAcTerms(const int16_t* block, const int16_t* quant) {
  // Pass 1, down each column read: the two half-column means (top, bottom), scaled up.
  std::array<int32_t, 5> top{};
  std::array<int32_t, 5> bottom{};
  TwoByTwoTerms terms;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    const int column = kColumns[i];
    const int32_t odd_sum = OddSum({Dequantise(block[8 + column], quant[8 + column]),
                                    Dequantise(block[24 + column], quant[24 + column]),
                                    Dequantise(block[40 + column], quant[40 + column]),
                                    Dequantise(block[56 + column], quant[56 + column])});
    if (i == 0) {
      terms.column = odd_sum;
      continue;
    }
    const int32_t even = Dequantise(block[column], quant[column]) * 32768;
    top[i] = Add(Add(even, odd_sum), 1 << 12) >> 13;
    bottom[i] = Sub(Add(even, 1 << 12), odd_sum) >> 13;
  }
  // Pass 2's odd terms across each half, saturated to 16 bits.
  const std::array<int32_t, 5>* halves[2] = {&top, &bottom};
  for (size_t row = 0; row < 2; ++row) {
    const std::array<int32_t, 5>& half = *halves[row];
    terms.rows[row] = OddSum(
        {Saturate16(half[1]), Saturate16(half[2]), Saturate16(half[3]), Saturate16(half[4])});
  }
  return terms;
}

#endif

}  // namespace pixnib
