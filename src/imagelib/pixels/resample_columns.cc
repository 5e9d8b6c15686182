#include "imagelib/pixels/resample_columns.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace pixnib {
namespace {

constexpr int64_t kSse2Taps = 8;  // taps of one channel a multiply-add
constexpr int64_t kAvx2Taps = 4;  // taps of all three channels a multiply-add
constexpr int64_t kAvx2Group = 16;  // weights a group of kAvx2Taps taps
// The AVX2 pass reads 16 bytes from the first pixel of each group: up to 13 past the last pixel.
constexpr int64_t kAvx2Overread = 16;

// Splits 16 RGB pixels into 16 reds, 16 greens and 16 blues. Each round interleaves the bytes of
// the three vectors' halves; after four, every vector holds one channel.
void SplitChannels(const uint8_t* rgb, __m128i& red, __m128i& green, __m128i& blue) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
    const __m128i next_a = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
    const __m128i next_b = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
    const __m128i next_c = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
    a = next_a;
    b = next_b;
    c = next_c;
  }
  red = a;
  green = b;
  blue = c;
}

void StoreWidened(int16_t* out, __m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
}

// `pixels` RGB pixels as three planes of 16-bit values, `plane` values apart.
void ToPlanes(const uint8_t* rgb, int64_t pixels, int64_t plane, int16_t* out) {
  int64_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    __m128i red, green, blue;
    SplitChannels(rgb + x * 3, red, green, blue);
    StoreWidened(out + x, red);
    StoreWidened(out + plane + x, green);
    StoreWidened(out + 2 * plane + x, blue);
  }
  for (; x < pixels; ++x) {
    for (int c = 0; c < 3; ++c) out[c * plane + x] = rgb[x * 3 + c];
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

// r g b sums (32 bits) rounded to the ring's scale, stored as r g b and one value past them.
void StoreRingValues(__m128i sums, int16_t* out) {
  const __m128i half = _mm_set1_epi32(1 << (kWeightBits - kRingBits - 1));
  const __m128i scaled = _mm_srai_epi32(_mm_add_epi32(sums, half), kWeightBits - kRingBits);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(scaled, scaled));
}

}  // namespace

bool ColumnPass::Build(const AxisTable& axis, int32_t outputs, int64_t pixels,
                       ResampleKernels kernels) {
  kernels_ = kernels;
  outputs_ = outputs;
  pixels_ = pixels;
  axis_ = &axis;
  ShortWeights rounded;
  if (!BuildShortWeights(axis, outputs, 3, kernels == ResampleKernels::kAvx2 ? kAvx2Taps : kSse2Taps,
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
  stride_ = rounded.stride / kAvx2Taps * kAvx2Group;
  weights_.assign(static_cast<size_t>(outputs) * stride_, 0);
  groups_.resize(outputs);
  for (int32_t i = 0; i < outputs; ++i) {
    const int16_t* w = rounded.weights.data() + static_cast<size_t>(i) * rounded.stride;
    int16_t* laid = weights_.data() + static_cast<size_t>(i) * stride_;
    groups_[i] = static_cast<int32_t>((axis.taps[i] + kAvx2Taps - 1) / kAvx2Taps);
    for (int64_t t = 0; t < rounded.stride; t += 2) {
      int16_t* pair = laid + t / kAvx2Taps * kAvx2Group + (t % kAvx2Taps) * 4;
      for (int c = 0; c < 3; ++c) {
        pair[2 * c] = w[t];
        pair[2 * c + 1] = w[t + 1];
      }
    }
  }
  padded_.assign(3 * pixels + kAvx2Overread, 0);
  return true;
}

void ColumnPass::Run(const uint8_t* rgb, int16_t* out) {
  if (kernels_ == ResampleKernels::kAvx2) {
    RunAvx2(rgb, out);
  } else {
    RunSse2(rgb, out);
  }
}

void ColumnPass::RunSse2(const uint8_t* rgb, int16_t* out) {
  int16_t* const red = planes_.data();
  ToPlanes(rgb, pixels_, plane_, red);
  const int16_t* const green = red + plane_;
  const int16_t* const blue = green + plane_;
  const int16_t* weights = weights_.data();
  const int64_t* const starts = axis_->start.data();
  const int32_t* const taps = axis_->taps.data();
  for (int32_t i = 0; i < outputs_; ++i, weights += stride_, out += 3) {
    const int64_t start = starts[i];
    __m128i r = _mm_setzero_si128(), g = r, b = r;
    for (int64_t t = 0; t < taps[i]; t += kSse2Taps) {
      const __m128i weight = LoadShorts(weights + t);
      r = _mm_add_epi32(r, _mm_madd_epi16(LoadShorts(red + start + t), weight));
      g = _mm_add_epi32(g, _mm_madd_epi16(LoadShorts(green + start + t), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(LoadShorts(blue + start + t), weight));
    }
    StoreRingValues(SumLanes(r, g, b), out);
  }
}

[[gnu::target("avx2")]] void ColumnPass::RunAvx2(const uint8_t* rgb, int16_t* out) {
  std::memcpy(padded_.data(), rgb, 3 * pixels_);
  // Pixels 0 and 1 of a group into the low half, 2 and 3 into the high half, as r r g g b b 0 0.
  const __m256i widen = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,
                                         6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
  const uint8_t* const row = padded_.data();
  const int16_t* weights = weights_.data();
  const int64_t* const starts = axis_->start.data();
  const int32_t* const groups = groups_.data();
  for (int32_t i = 0; i < outputs_; ++i, weights += stride_, out += 3) {
    const uint8_t* p = row + 3 * starts[i];
    const int16_t* w = weights;
    __m256i sums = _mm256_setzero_si256();
    for (int32_t k = 0; k < groups[i]; ++k, p += 3 * kAvx2Taps, w += kAvx2Group) {
      const __m256i pixels =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      const __m256i weight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
      sums = _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, widen), weight));
    }
    StoreRingValues(
        _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)), out);
  }
}

}  // namespace pixnib
