#include "imagelib/pixels/resample_rows.h"

#include <immintrin.h>

#include <cstring>

namespace pixnib {
namespace {

constexpr int kShift = kWeightBits + kRingBits;

__m128i LoadShorts(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

[[gnu::target("avx2")]] __m256i LoadShorts256(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32-bit sums rounded to bytes' scale.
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

void RowPass::Run(int32_t row, const int16_t* const* tap_rows, int64_t values,
                  uint8_t* out) const {
  const int32_t* pairs = pairs_.data() + static_cast<size_t>(row) * stride_;
  const int32_t count = (axis_->taps[row] + 1) / 2;
  if (kernels_ == ResampleKernels::kAvx2) {
    RunAvx2(pairs, count, tap_rows, values, out);
  } else {
    RunSse2(pairs, count, tap_rows, values, out);
  }
}

void RowPass::RunSse2(const int32_t* pairs, int32_t count, const int16_t* const* tap_rows,
                      int64_t values, uint8_t* out) const {
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  auto scaled = [&](__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, half), kShift); };
  for (int64_t i = 0; i < values; i += 16) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (int32_t p = 0; p < count; ++p) {
      const __m128i weight = _mm_set1_epi32(pairs[p]);
      const int16_t* upper = tap_rows[2 * p] + i;
      const int16_t* lower = tap_rows[2 * p + 1] + i;
      const __m128i upper0 = LoadShorts(upper), upper1 = LoadShorts(upper + 8);
      const __m128i lower0 = LoadShorts(lower), lower1 = LoadShorts(lower + 8);
      a = _mm_add_epi32(a, _mm_madd_epi16(_mm_unpacklo_epi16(upper0, lower0), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(_mm_unpackhi_epi16(upper0, lower0), weight));
      c = _mm_add_epi32(c, _mm_madd_epi16(_mm_unpacklo_epi16(upper1, lower1), weight));
      d = _mm_add_epi32(d, _mm_madd_epi16(_mm_unpackhi_epi16(upper1, lower1), weight));
    }
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(scaled(a), scaled(b)),
                                           _mm_packs_epi32(scaled(c), scaled(d)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
}

// The unpacks and packs work within each 128-bit half, so a pack puts the values back in order
// within the halves, and one permutation puts the halves in order.
[[gnu::target("avx2")]] void RowPass::RunAvx2(const int32_t* pairs, int32_t count,
                                              const int16_t* const* tap_rows, int64_t values,
                                              uint8_t* out) const {
  for (int64_t i = 0; i < values; i += kBlock) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int32_t p = 0; p < count; ++p) {
      const __m256i weight = _mm256_set1_epi32(pairs[p]);
      const int16_t* upper = tap_rows[2 * p] + i;
      const int16_t* lower = tap_rows[2 * p + 1] + i;
      const __m256i upper0 = LoadShorts256(upper), upper1 = LoadShorts256(upper + 16);
      const __m256i lower0 = LoadShorts256(lower), lower1 = LoadShorts256(lower + 16);
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_unpacklo_epi16(upper0, lower0), weight));
      b = _mm256_add_epi32(b, _mm256_madd_epi16(_mm256_unpackhi_epi16(upper0, lower0), weight));
      c = _mm256_add_epi32(c, _mm256_madd_epi16(_mm256_unpacklo_epi16(upper1, lower1), weight));
      d = _mm256_add_epi32(d, _mm256_madd_epi16(_mm256_unpackhi_epi16(upper1, lower1), weight));
    }
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(Scaled256(a), Scaled256(b)),
                                              _mm256_packs_epi32(Scaled256(c), Scaled256(d)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(bytes, 0xd8));
  }
}

}  // namespace pixnib
