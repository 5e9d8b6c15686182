#include "imagelib/pixels/resample_columns.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace pixnib {
namespace {

constexpr int64_t kSse2Taps = 8;  // taps of one channel a multiply-add
constexpr int64_t kAvx2Taps = 4;  // taps of all three channels a multiply-add
constexpr int64_t kAvx2Group = 16;  // weights a group of kAvx2Taps taps

// `pixels` RGB pixels as three planes, `plane` values apart.
void ToPlanes(const int16_t* values, int64_t pixels, int64_t plane, int16_t* out) {
  for (int64_t x = 0; x < pixels; ++x, values += 3) {
    out[x] = values[0];
    out[plane + x] = values[1];
    out[2 * plane + x] = values[2];
  }
}

__m128i LoadShorts(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The four lanes of each of r, g and b added up, as r g b 0.
__m128i SumLanes(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg = _mm_add_epi32(_mm_unpacklo_epi32(r, g), _mm_unpackhi_epi32(r, g));
  const __m128i b0 = _mm_add_epi32(_mm_unpacklo_epi32(b, zero), _mm_unpackhi_epi32(b, zero));
  return _mm_add_epi32(_mm_unpacklo_epi64(rg, b0), _mm_unpackhi_epi64(rg, b0));
}

// r g b sums (32 bits) rounded to bytes, stored as r g b and one byte past them.
void StoreBytes(__m128i sums, uint8_t* out) {
  constexpr int kShift = kWeightBits + kRingBits;
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  const __m128i scaled = _mm_srai_epi32(_mm_add_epi32(sums, half), kShift);
  const __m128i shorts = _mm_packs_epi32(scaled, scaled);
  const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(shorts, shorts));
  std::memcpy(out, &bytes, sizeof bytes);
}

}  // namespace

bool ColumnPass::Build(const AxisTable& axis, int32_t outputs, int64_t pixels,
                       ResampleKernels kernels) {
  kernels_ = kernels;
  outputs_ = outputs;
  pixels_ = pixels;
  axis_ = &axis;
  ShortWeights rounded;
  if (!BuildShortWeights(axis, outputs, 1, kernels == ResampleKernels::kAvx2 ? kAvx2Taps : kSse2Taps,
                         rounded)) {
    return false;
  }
  if (kernels == ResampleKernels::kSse2) {
    stride_ = rounded.stride;
    weights_ = std::move(rounded.weights);
    // The last eight taps of an output may reach up to seven values past its last tap.
    plane_ = pixels + kSse2Taps;
    planes_.assign(3 * plane_, 0);
    return true;
  }
  groups_ = static_cast<int32_t>(rounded.stride / kAvx2Taps);
  stride_ = groups_ * kAvx2Group;
  weights_.assign(static_cast<size_t>(outputs) * stride_, 0);
  for (int32_t i = 0; i < outputs; ++i) {
    const int16_t* w = rounded.weights.data() + static_cast<size_t>(i) * rounded.stride;
    int16_t* laid = weights_.data() + static_cast<size_t>(i) * stride_;
    for (int64_t t = 0; t < rounded.stride; t += 2) {
      int16_t* pair = laid + t / kAvx2Taps * kAvx2Group + (t % kAvx2Taps) * 4;
      for (int c = 0; c < 3; ++c) {
        pair[2 * c] = w[t];
        pair[2 * c + 1] = w[t + 1];
      }
    }
  }
  return true;
}

int64_t ColumnPass::overread() const {
  // SSE2 reads whole blocks of taps from the planes, not the row. AVX2 takes every output's
  // groups as many as the longest output's: up to max_taps + 3 pixels from its first tap, which
  // may lie max_taps - 1 pixels before the last pixel; and it reads 8 values from the first and
  // from the third pixel of each group.
  if (kernels_ == ResampleKernels::kSse2) return 0;
  return 3 * (int64_t{groups_} * kAvx2Taps) + 16;
}

void ColumnPass::Run(const int16_t* values, uint8_t* rgb) {
  if (kernels_ == ResampleKernels::kAvx2) {
    RunAvx2(values, rgb);
  } else {
    RunSse2(values, rgb);
  }
}

void ColumnPass::RunSse2(const int16_t* values, uint8_t* rgb) {
  int16_t* const red = planes_.data();
  ToPlanes(values, pixels_, plane_, red);
  const int16_t* const green = red + plane_;
  const int16_t* const blue = green + plane_;
  const int16_t* weights = weights_.data();
  const int64_t* const starts = axis_->start.data();
  const int32_t* const taps = axis_->taps.data();
  for (int32_t i = 0; i < outputs_; ++i, weights += stride_, rgb += 3) {
    const int64_t start = starts[i];
    __m128i r = _mm_setzero_si128(), g = r, b = r;
    for (int64_t t = 0; t < taps[i]; t += kSse2Taps) {
      const __m128i weight = LoadShorts(weights + t);
      r = _mm_add_epi32(r, _mm_madd_epi16(LoadShorts(red + start + t), weight));
      g = _mm_add_epi32(g, _mm_madd_epi16(LoadShorts(green + start + t), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(LoadShorts(blue + start + t), weight));
    }
    StoreBytes(SumLanes(r, g, b), rgb);
  }
}

namespace {

// The four taps of a group at `p` (pixels as 16-bit values) weighed by theirs at `w`.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i WeighGroup(const int16_t* p,
                                                                       const int16_t* w) {
  // Values 0 to 5 (two pixels) of each half as r r g g b b 0 0.
  const __m256i pair = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1, 0,
                                        1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1);
  const __m256i pixels = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 6),
                                             reinterpret_cast<const __m128i*>(p));
  return _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, pair),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

}  // namespace

namespace {

using Ints8 [[gnu::vector_size(32)]] = int32_t;  // additions the compiler keeps in place

// The sums of output `i`'s groups, `kGroups` when that is above 0 (which lets the compiler unroll
// the loop over them), else `groups`: the weights past an output's own taps are zero. Two sums
// take alternate groups. Each 128-bit half holds r g b 0 of half the groups.
template <int kGroups>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i SumGroups(const int16_t* values,
                                                                      const int16_t* weights,
                                                                      int32_t groups) {
  if constexpr (kGroups > 0) groups = kGroups;
  Ints8 sums[2] = {};
#pragma GCC unroll 8
  for (int32_t k = 0; k < groups; ++k) {
    sums[k % 2] += reinterpret_cast<Ints8>(
        WeighGroup(values + 3 * kAvx2Taps * k, weights + kAvx2Group * k));
  }
  return reinterpret_cast<__m256i>(sums[0] + sums[1]);
}

// Every output of the row with the same number of groups, two outputs a round: their halves are
// added and rounded together, and each is stored as r g b and one byte past them.
template <int kGroups>
[[gnu::target("avx2")]] void FilterGroups(const int16_t* values, const int16_t* weights,
                                          int64_t stride, const int64_t* starts, int32_t outputs,
                                          int32_t groups, uint8_t* rgb) {
  constexpr int kShift = kWeightBits + kRingBits;
  const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
  int32_t i = 0;
  for (; i + 2 <= outputs; i += 2, weights += 2 * stride, rgb += 6) {
    const __m256i first = SumGroups<kGroups>(values + 3 * starts[i], weights, groups);
    const __m256i second = SumGroups<kGroups>(values + 3 * starts[i + 1], weights + stride, groups);
    const __m256i both = _mm256_add_epi32(_mm256_permute2x128_si256(first, second, 0x20),
                                          _mm256_permute2x128_si256(first, second, 0x31));
    const __m256i scaled = _mm256_srai_epi32(_mm256_add_epi32(both, half), kShift);
    const __m256i shorts = _mm256_packs_epi32(scaled, scaled);
    const __m256i bytes = _mm256_packus_epi16(shorts, shorts);
    const int32_t low = _mm256_cvtsi256_si32(bytes);
    const int32_t high = _mm256_extract_epi32(bytes, 4);
    std::memcpy(rgb, &low, sizeof low);
    std::memcpy(rgb + 3, &high, sizeof high);
  }
  if (i < outputs) {
    const __m256i total = SumGroups<kGroups>(values + 3 * starts[i], weights, groups);
    StoreBytes(_mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1)),
               rgb);
  }
}

}  // namespace

[[gnu::target("avx2")]] void ColumnPass::RunAvx2(const int16_t* values, uint8_t* rgb) const {
  const int64_t* const starts = axis_->start.data();
  const int16_t* const weights = weights_.data();
  switch (groups_) {
    case 1: return FilterGroups<1>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 2: return FilterGroups<2>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 3: return FilterGroups<3>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 4: return FilterGroups<4>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 5: return FilterGroups<5>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 6: return FilterGroups<6>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 7: return FilterGroups<7>(values, weights, stride_, starts, outputs_, groups_, rgb);
    case 8: return FilterGroups<8>(values, weights, stride_, starts, outputs_, groups_, rgb);
    default: return FilterGroups<0>(values, weights, stride_, starts, outputs_, groups_, rgb);
  }
}

}  // namespace pixnib
