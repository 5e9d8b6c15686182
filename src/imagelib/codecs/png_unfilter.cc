#include "imagelib/codecs/png_unfilter.h"

#include <emmintrin.h>

#include <cstring>

namespace pixnib {
namespace {

// Sub, Average and Paeth depend on the pixel just unfiltered, so a row is worked one pixel at a
// time, all of the pixel's bytes at once in one register. Loads take a whole 4 or 8 bytes (the rows
// have slack behind them); stores write exactly the pixel, never the next one's still-filtered
// bytes.
template <size_t kBytes>
__m128i LoadPixel(const uint8_t* at) {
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
void StorePixel(uint8_t* at, __m128i pixel) {
  if constexpr (kBytes <= 4) {
    const uint32_t value = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
    std::memcpy(at, &value, kBytes);
  } else {
    const uint64_t value = static_cast<uint64_t>(_mm_cvtsi128_si64(pixel));
    std::memcpy(at, &value, kBytes);
  }
}

template <size_t kBytes>
void UndoSub(uint8_t* row, size_t size) {
  __m128i left = _mm_setzero_si128();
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
void UndoAverage(const uint8_t* prior, uint8_t* row, size_t size) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  for (size_t i = 0; i < size; i += kBytes) {
    const __m128i up = LoadPixel<kBytes>(prior + i);
    // _mm_avg_epu8 rounds up; the filter's mean of left and up rounds down.
    const __m128i mean =
        _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    left = _mm_add_epi8(LoadPixel<kBytes>(row + i), mean);
    StorePixel<kBytes>(row + i, left);
  }
}

__m128i Abs16(__m128i value) {
  return _mm_max_epi16(value, _mm_sub_epi16(_mm_setzero_si128(), value));
}

__m128i Select(__m128i mask, __m128i if_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, otherwise));
}

// The predictor is the neighbour (left a, up b, up-left c) nearest to a + b - c, ties going to
// a, then b; worked in 16-bit lanes, where a + b - c cannot overflow.
template <size_t kBytes>
void UndoPaeth(const uint8_t* prior, uint8_t* row, size_t size) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;
  __m128i c = zero;
  for (size_t i = 0; i < size; i += kBytes) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<kBytes>(prior + i), zero);
    const __m128i b_minus_c = _mm_sub_epi16(b, c);
    const __m128i a_minus_c = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(b_minus_c);
    const __m128i pb = Abs16(a_minus_c);
    const __m128i pc = Abs16(_mm_add_epi16(b_minus_c, a_minus_c));
    const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    __m128i nearest = Select(_mm_cmpeq_epi16(smallest, pb), b, c);
    nearest = Select(_mm_cmpeq_epi16(smallest, pa), a, nearest);
    const __m128i out =
        _mm_add_epi8(LoadPixel<kBytes>(row + i), _mm_packus_epi16(nearest, nearest));
    StorePixel<kBytes>(row + i, out);
    a = _mm_unpacklo_epi8(out, zero);
    c = b;
  }
}

template <size_t kBytes>
bool Unfilter(uint8_t filter, const uint8_t* prior, uint8_t* row, size_t size) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      UndoSub<kBytes>(row, size);
      return true;
    case 2:
      UndoUp(prior, row, size);
      return true;
    case 3:
      UndoAverage<kBytes>(prior, row, size);
      return true;
    case 4:
      UndoPaeth<kBytes>(prior, row, size);
      return true;
  }
  return false;
}

}  // namespace

bool UnfilterRow(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* row,
                 size_t size) {
  switch (pixel_bytes) {
    case 1:
      return Unfilter<1>(filter, prior, row, size);
    case 2:
      return Unfilter<2>(filter, prior, row, size);
    case 3:
      return Unfilter<3>(filter, prior, row, size);
    case 4:
      return Unfilter<4>(filter, prior, row, size);
    case 6:
      return Unfilter<6>(filter, prior, row, size);
    case 8:
      return Unfilter<8>(filter, prior, row, size);
  }
  return false;
}

}  // namespace pixnib
