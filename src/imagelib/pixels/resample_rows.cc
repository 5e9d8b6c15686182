#include "imagelib/pixels/resample_rows.h"

#include <immintrin.h>

#include <cstring>

namespace pixnib {
namespace {

constexpr int kShift = kWeightBits - kRingBits;

__m128i Scaled(__m128i sums) {
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  return _mm_srai_epi32(_mm_add_epi32(sums, half), kShift);
}

[[gnu::target("avx2")]] __m256i Scaled256(__m256i sums) {
  const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, half), kShift);
}

}  // namespace

bool RowPass::Build(const AxisTable& axis, int32_t outputs, ResampleKernels kernels) {
  kernels_ = kernels;
  axis_ = &axis;
  ShortWeights rounded;
  if (!BuildShortWeights(axis, outputs, 1, 2, rounded)) return false;
  stride_ = rounded.stride / 2;
  pairs_.resize(static_cast<size_t>(outputs) * stride_);
  static_assert(sizeof(int32_t) == 2 * sizeof(int16_t));
  std::memcpy(pairs_.data(), rounded.weights.data(), pairs_.size() * sizeof(int32_t));
  return true;
}

void RowPass::Run(int32_t row, const uint8_t* const* tap_rows, int64_t values,
                  int16_t* out) const {
  const int32_t* pairs = pairs_.data() + static_cast<size_t>(row) * stride_;
  const int32_t count = (axis_->taps[row] + 1) / 2;
  if (kernels_ == ResampleKernels::kAvx2) {
    RunAvx2(pairs, count, tap_rows, values, out);
  } else {
    RunSse2(pairs, count, tap_rows, values, out);
  }
}

void RowPass::RunSse2(const int32_t* pairs, int32_t count, const uint8_t* const* tap_rows,
                      int64_t values, int16_t* out) const {
  const __m128i zero = _mm_setzero_si128();
  for (int64_t i = 0; i < values; i += 16) {
    __m128i a = zero, b = zero, c = zero, d = zero;
    for (int32_t p = 0; p < count; ++p) {
      const __m128i weight = _mm_set1_epi32(pairs[p]);
      const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tap_rows[2 * p] + i));
      const __m128i lower =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(tap_rows[2 * p + 1] + i));
      const __m128i low = _mm_unpacklo_epi8(upper, lower);  // values 0..7 of both rows
      const __m128i high = _mm_unpackhi_epi8(upper, lower);
      a = _mm_add_epi32(a, _mm_madd_epi16(_mm_unpacklo_epi8(low, zero), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(_mm_unpackhi_epi8(low, zero), weight));
      c = _mm_add_epi32(c, _mm_madd_epi16(_mm_unpacklo_epi8(high, zero), weight));
      d = _mm_add_epi32(d, _mm_madd_epi16(_mm_unpackhi_epi8(high, zero), weight));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(Scaled(a), Scaled(b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                     _mm_packs_epi32(Scaled(c), Scaled(d)));
  }
}

namespace {

// 32-bit lanes as the compiler's own vector type, whose additions it keeps in place.
using Ints8 [[gnu::vector_size(32)]] = int32_t;

// Adds the 32 values at `upper` and `lower`, weighed by `weight`, to the sums: a and b take values
// 0..7 in the low half and 16..23 in the high half, c and d values 8..15 and 24..31.
[[gnu::target("avx2"), gnu::always_inline]] inline void AddTwoRows(
    const uint8_t* upper, const uint8_t* lower, __m256i weight, Ints8& a, Ints8& b, Ints8& c,
    Ints8& d) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper));
  const __m256i down = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower));
  const __m256i low = _mm256_unpacklo_epi8(up, down);
  const __m256i high = _mm256_unpackhi_epi8(up, down);
  a += reinterpret_cast<Ints8>(_mm256_madd_epi16(_mm256_unpacklo_epi8(low, zero), weight));
  b += reinterpret_cast<Ints8>(_mm256_madd_epi16(_mm256_unpackhi_epi8(low, zero), weight));
  c += reinterpret_cast<Ints8>(_mm256_madd_epi16(_mm256_unpacklo_epi8(high, zero), weight));
  d += reinterpret_cast<Ints8>(_mm256_madd_epi16(_mm256_unpackhi_epi8(high, zero), weight));
}

// The sums of 32 values as 16-bit values in order: the packs work within each half, and one
// exchange of halves puts them in order.
[[gnu::target("avx2"), gnu::always_inline]] inline void StoreValues(Ints8 a, Ints8 b, Ints8 c,
                                                                    Ints8 d, int16_t* out) {
  const __m256i first = _mm256_packs_epi32(Scaled256(reinterpret_cast<__m256i>(a)),
                                           Scaled256(reinterpret_cast<__m256i>(b)));
  const __m256i second = _mm256_packs_epi32(Scaled256(reinterpret_cast<__m256i>(c)),
                                            Scaled256(reinterpret_cast<__m256i>(d)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                      _mm256_permute2x128_si256(first, second, 0x31));
}

}  // namespace

// 64 values at a time, which shares each pair's weight and row addresses between two blocks of 32.
[[gnu::target("avx2")]] void RowPass::RunAvx2(const int32_t* pairs, int32_t count,
                                              const uint8_t* const* tap_rows, int64_t values,
                                              int16_t* out) const {
  for (int64_t i = 0; i < values; i += kBlock) {
    Ints8 a{}, b{}, c{}, d{}, e{}, f{}, g{}, h{};
    for (int32_t p = 0; p < count; ++p) {
      const __m256i weight = _mm256_set1_epi32(pairs[p]);
      const uint8_t* upper = tap_rows[2 * p] + i;
      const uint8_t* lower = tap_rows[2 * p + 1] + i;
      AddTwoRows(upper, lower, weight, a, b, c, d);
      AddTwoRows(upper + 32, lower + 32, weight, e, f, g, h);
    }
    StoreValues(a, b, c, d, out + i);
    StoreValues(e, f, g, h, out + i + 32);
  }
}

}  // namespace pixnib
