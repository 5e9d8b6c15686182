/*
 * Runs the vertical pass. Build rounds the axis's float weights once to 16-bit integers, one per
 * tap. Widen scales each arriving byte row into the 16-bit rows that Run reads. Run then weighs
 * one row pointer per tap of the chosen output row and sums them with saturation. Each step
 * dispatches on the kernels chosen at Build, and only a pointer to the axis is kept, so the axis
 * must outlive the pass.
 */
#include "imagelib/pixels/resample_rows.h"

#include <immintrin.h>

namespace pixnib {

// 255 << 7 is 32640, just under INT16_MAX, so every widened byte stays a positive int16.
static_assert(kRowInputBits == 7, "bytes times 2^7 stay below 2^15");

bool RowPass::Build(const AxisTable& axis, int32_t outputs, ResampleKernels kernels) {
  kernels_ = kernels;
  axis_ = &axis;
  // With repeat and lanes both 1, the stride is max_taps, so output r's weights start at r *
  // max_taps.
  return BuildShortWeights(axis, outputs, 1, 1, weights_);
}

namespace {

void WidenSse2(const uint8_t* bytes, int64_t values, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  int64_t i = 0;
  // Sixteen bytes a round are zero-extended and shifted. The tail goes one byte at a time, so
  // Widen never reads or writes past `values`.
  for (; i + 16 <= values; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_slli_epi16(_mm_unpacklo_epi8(v, zero), kRowInputBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                     _mm_slli_epi16(_mm_unpackhi_epi8(v, zero), kRowInputBits));
  }
  for (; i < values; ++i) out[i] = static_cast<int16_t>(bytes[i] << kRowInputBits);
}

[[gnu::target("avx2")]] void WidenAvx2(const uint8_t* bytes, int64_t values, int16_t* out) {
  int64_t i = 0;
  for (; i + 16 <= values; i += 16) {
    const __m256i v =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi16(v, kRowInputBits));
  }
  for (; i < values; ++i) out[i] = static_cast<int16_t>(bytes[i] << kRowInputBits);
}

// SSE2 has no rounding high multiply: (value * weight + 2^14) >> 15, as _mm_mulhrs_epi16 gives
// it, from one multiply-add of value, 1 against weight, 2^14.
__m128i WeighSse2(__m128i values, __m128i weight_and_half) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(values, ones), weight_and_half);
  const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(values, ones), weight_and_half);
  // Example: value 32640 (byte 255) at weight 16384 (one): (32640 * 16384 + 16384) >> 15 is 16320,
  // which is 255 in units of 2^-6.
  return _mm_packs_epi32(_mm_srai_epi32(low, 15), _mm_srai_epi32(high, 15));
}

}  // namespace

void RowPass::Widen(const uint8_t* bytes, int64_t values, int16_t* out) const {
  if (kernels_ == ResampleKernels::kAvx2) {
    WidenAvx2(bytes, values, out);
  } else {
    WidenSse2(bytes, values, out);
  }
}

void RowPass::Run(int32_t row, const int16_t* const* tap_rows, int64_t values,
                  int16_t* out) const {
  // This output row's weights; the taps past its own count are never read.
  const int16_t* weights = weights_.weights.data() + static_cast<size_t>(row) * weights_.stride;
  const int32_t taps = axis_->taps[row];
  if (kernels_ == ResampleKernels::kAvx2) {
    RunAvx2(weights, taps, tap_rows, values, out);
  } else {
    RunSse2(weights, taps, tap_rows, values, out);
  }
}

// 32 values at a time, each summed over all taps in registers.
void RowPass::RunSse2(const int16_t* weights, int32_t taps, const int16_t* const* tap_rows,
                      int64_t values, int16_t* out) const {
  // Steps of 32 may run past `values` up to the next multiple of 32, which lies within the kBlock
  // rounding that Run reads and writes.
  for (int64_t i = 0; i < values; i += 32) {
    __m128i sums[4] = {};
    for (int32_t t = 0; t < taps; ++t) {
      // The low half holds the weight as unsigned 16 bits, so its sign does not spill over. The
      // high half, bit 30, is 2^14, which multiplies the 1 interleaved beside each value.
      const __m128i weight =
          _mm_set1_epi32(static_cast<int32_t>((uint32_t{1} << 30) | uint16_t(weights[t])));
      const int16_t* in = tap_rows[t] + i;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * k));
        sums[k] = _mm_adds_epi16(sums[k], WeighSse2(v, weight));
      }
    }
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8 * k), sums[k]);
    }
  }
}

// A block of 128 values at a time, each summed over all taps in registers.
[[gnu::target("avx2")]] void RowPass::RunAvx2(const int16_t* weights, int32_t taps,
                                              const int16_t* const* tap_rows, int64_t values,
                                              int16_t* out) const {
  // Eight vectors of 16 values cover one kBlock of 128 per outer round.
  constexpr int kVectors = kBlock / 16;
  for (int64_t i = 0; i < values; i += kBlock) {
    __m256i sums[kVectors];
    for (auto& s : sums) s = _mm256_setzero_si256();
    for (int32_t t = 0; t < taps; ++t) {
      const __m256i weight = _mm256_set1_epi16(weights[t]);
      const int16_t* in = tap_rows[t] + i;
#pragma GCC unroll 8
      for (int k = 0; k < kVectors; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * k));
        // _mm256_mulhrs_epi16 rounds as (v * w + 2^14) >> 15, the same as WeighSse2, so both
        // kernels give the same sums.
        sums[k] = _mm256_adds_epi16(sums[k], _mm256_mulhrs_epi16(v, weight));
      }
    }
#pragma GCC unroll 8
    for (int k = 0; k < kVectors; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16 * k), sums[k]);
    }
  }
}

}  // namespace pixnib
