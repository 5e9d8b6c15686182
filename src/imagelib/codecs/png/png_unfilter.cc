#include "imagelib/codecs/png/png_unfilter.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

namespace pixnib {
namespace {

// The pixel steps below are a few instructions each; a call per pixel would cost more than they do.
#define PIXNIB_INLINE inline __attribute__((always_inline))

// Sub, Average and Paeth depend on the pixel just unfiltered, so a row is worked one pixel at a
// time, all of the pixel's bytes at once in one register. Loads take a whole 4 or 8 bytes (the rows
// have slack behind them); stores write exactly the pixel, never the next one's still-filtered
// bytes.
template <size_t kBytes>
PIXNIB_INLINE __m128i LoadPixel(const uint8_t* at) {
  if constexpr (kBytes <= 4) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return _mm_cvtsi32_si128(static_cast<int>(value));
  } else {
    uint64_t value;
    std::memcpy(&value, at, 8);
    return _mm_cvtsi64_si128(static_cast<long long>(value));
  }
}

template <size_t kBytes>
PIXNIB_INLINE void StorePixel(uint8_t* at, __m128i pixel) {
  if constexpr (kBytes <= 4) {
    const uint32_t value = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    std::memcpy(at, &value, kBytes);
  } else {
    const uint64_t value = static_cast<uint64_t>(_mm_cvtsi128_si64(pixel));
    std::memcpy(at, &value, kBytes);
  }
}

template <size_t kBytes>
void UndoSub(uint8_t* row, size_t size, __m128i left) {
  for (size_t i = 0; i < size; i += kBytes) {
    left = _mm_add_epi8(LoadPixel<kBytes>(row + i), left);
    StorePixel<kBytes>(row + i, left);
  }
}

void UndoUp(const uint8_t* prior, uint8_t* row, size_t size) {
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, up));
  }
  for (; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
}

template <size_t kBytes>
void UndoAverage(const uint8_t* prior, uint8_t* row, size_t size, __m128i left) {
  const __m128i one = _mm_set1_epi8(1);
  for (size_t i = 0; i < size; i += kBytes) {
    const __m128i up = LoadPixel<kBytes>(prior + i);
    // _mm_avg_epu8 rounds up; the filter's mean of left and up rounds down.
    const __m128i mean =
        _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    left = _mm_add_epi8(LoadPixel<kBytes>(row + i), mean);
    StorePixel<kBytes>(row + i, left);
  }
}

PIXNIB_INLINE __m128i Select(__m128i mask, __m128i if_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, otherwise));
}

// x <= y, unsigned bytes.
PIXNIB_INLINE __m128i AtMost(__m128i x, __m128i y) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(x, y), _mm_setzero_si128());
}

// The predictor is the neighbour (left a, up b, up-left c) nearest to a + b - c, ties going to
// a, then b. With pa = |b - c| and pb = |a - c| (each a byte), the distance of c is pa + pb when
// a - c and b - c have the same sign, else |pa - pb|: so a wins when pa <= pb (same sign) or
// 2 pa <= pb (opposite signs), and b wins over c when the signs agree or 2 pb <= pa. Worked in
// bytes, the chain from one pixel to the next is short; the doubled distances saturate only
// where the signs cannot be opposite.
PIXNIB_INLINE __m128i PaethPixel(__m128i a, __m128i b, __m128i c, __m128i filtered) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i b_below_c = _mm_subs_epu8(c, b);
  const __m128i pa = _mm_or_si128(_mm_subs_epu8(b, c), b_below_c);
  const __m128i b_from_c = _mm_cmpeq_epi8(b_below_c, zero);  // b >= c
  const __m128i a_below_c = _mm_subs_epu8(c, a);
  const __m128i pb = _mm_or_si128(_mm_subs_epu8(a, c), a_below_c);
  const __m128i same_side = _mm_cmpeq_epi8(_mm_cmpeq_epi8(a_below_c, zero), b_from_c);
  const __m128i take_a = Select(same_side, AtMost(pa, pb), AtMost(_mm_adds_epu8(pa, pa), pb));
  const __m128i take_b = _mm_or_si128(same_side, AtMost(_mm_adds_epu8(pb, pb), pa));
  return _mm_add_epi8(filtered, Select(take_a, a, Select(take_b, b, c)));
}

template <size_t kBytes>
void UndoPaeth(const uint8_t* prior, uint8_t* row, size_t size, __m128i a, __m128i c) {
  for (size_t i = 0; i < size; i += kBytes) {
    const __m128i b = LoadPixel<kBytes>(prior + i);
    a = PaethPixel(a, b, c, LoadPixel<kBytes>(row + i));
    StorePixel<kBytes>(row + i, a);
    c = b;
  }
}

// Two Paeth rows at once, the second one pixel behind the first: each row's pixels form one long
// chain of dependent steps, and two independent chains keep the processor twice as busy.
template <size_t kBytes>
void UndoPaethPair(const uint8_t* prior, uint8_t* first, uint8_t* second, size_t size) {
  const __m128i zero = _mm_setzero_si128();
  __m128i b = LoadPixel<kBytes>(prior);
  __m128i a1 = PaethPixel(zero, b, zero, LoadPixel<kBytes>(first));
  StorePixel<kBytes>(first, a1);
  __m128i c1 = b;
  __m128i a2 = zero;
  __m128i c2 = zero;
  for (size_t i = kBytes; i < size; i += kBytes) {
    b = LoadPixel<kBytes>(prior + i);
    const __m128i next1 = PaethPixel(a1, b, c1, LoadPixel<kBytes>(first + i));
    StorePixel<kBytes>(first + i, next1);
    a2 = PaethPixel(a2, a1, c2, LoadPixel<kBytes>(second + i - kBytes));
    StorePixel<kBytes>(second + i - kBytes, a2);
    c2 = a1;
    a1 = next1;
    c1 = b;
  }
  StorePixel<kBytes>(second + size - kBytes,
                     PaethPixel(a2, a1, c2, LoadPixel<kBytes>(second + size - kBytes)));
}

// `left` and `up_left` are the pixel before the row's first, in the row and the row above: zero
// at a row's start.
template <size_t kBytes>
bool Unfilter(uint8_t filter, const uint8_t* prior, uint8_t* row, size_t size, __m128i left,
              __m128i up_left) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      UndoSub<kBytes>(row, size, left);
      return true;
    case 2:
      UndoUp(prior, row, size);
      return true;
    case 3:
      UndoAverage<kBytes>(prior, row, size, left);
      return true;
    case 4:
      UndoPaeth<kBytes>(prior, row, size, left, up_left);
      return true;
  }
  return false;
}

template <size_t kBytes>
bool Unfilter(uint8_t filter, const uint8_t* prior, uint8_t* row, size_t size) {
  return Unfilter<kBytes>(filter, prior, row, size, _mm_setzero_si128(), _mm_setzero_si128());
}

template <size_t kBytes>
bool UnfilterFrom(uint8_t filter, const uint8_t* prior, uint8_t* piece, size_t size,
                  const uint8_t* left, const uint8_t* up_left) {
  return Unfilter<kBytes>(filter, prior, piece, size, LoadPixel<kBytes>(left),
                          LoadPixel<kBytes>(up_left));
}

template <size_t kBytes>
bool UnfilterBatch(const uint8_t* prior, uint8_t* rows, size_t stride, size_t count,
                   size_t size) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t* row = rows + stride * i;
    if (row[0] == 4 && i + 1 < count && row[stride] == 4) {
      UndoPaethPair<kBytes>(prior + 1, row + 1, row + stride + 1, size);
      prior = row + stride;
      ++i;
      continue;
    }
    if (!Unfilter<kBytes>(row[0], prior + 1, row + 1, size)) return false;
    prior = row;
  }
  return true;
}

#undef PIXNIB_INLINE

// Calls `unfilter` with the pixel size as a constant (std::integral_constant), so that each size
// gets its own loops; false for a size no PNG has.
template <typename Unfilter>
bool WithPixelBytes(size_t pixel_bytes, Unfilter unfilter) {
  switch (pixel_bytes) {
    case 1: return unfilter(std::integral_constant<size_t, 1>{});
    case 2: return unfilter(std::integral_constant<size_t, 2>{});
    case 3: return unfilter(std::integral_constant<size_t, 3>{});
    case 4: return unfilter(std::integral_constant<size_t, 4>{});
    case 6: return unfilter(std::integral_constant<size_t, 6>{});
    case 8: return unfilter(std::integral_constant<size_t, 8>{});
  }
  return false;
}

}  // namespace

bool UnfilterRows(size_t pixel_bytes, const uint8_t* prior, uint8_t* rows, size_t stride,
                  size_t count, size_t size) {
  return WithPixelBytes(pixel_bytes, [&](auto bytes) {
    return UnfilterBatch<bytes()>(prior, rows, stride, count, size);
  });
}

bool UnfilterPiece(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* piece,
                   size_t size, const uint8_t* left, const uint8_t* up_left) {
  return WithPixelBytes(pixel_bytes, [&](auto bytes) {
    return UnfilterFrom<bytes()>(filter, prior, piece, size, left, up_left);
  });
}

bool UnfilterRow(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* row,
                 size_t size) {
  return WithPixelBytes(pixel_bytes,
                        [&](auto bytes) { return Unfilter<bytes()>(filter, prior, row, size); });
}

}  // namespace pixnib
