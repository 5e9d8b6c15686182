#include "imagelib/codecs/over_white.h"

#include <emmintrin.h>

#include <cstring>

namespace pixnib {

// Four pixels at a time. OverWhite8 is rewritten as 255 - (alpha * (255 - value) + 127) / 255,
// whose dividend fits 16 bits, and the division as a multiply by 0x8081 >> 23, exact for every
// dividend up to 65535.
void CompositeRgba8Run(const uint8_t* rgba, size_t count, uint8_t* rgb) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k255 = _mm_set1_epi16(255);
  const __m128i k127 = _mm_set1_epi16(127);
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
  const auto over_white = [&](__m128i pixels) {  // two pixels, a 16-bit lane a sample
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xFF), 0xFF);
    const __m128i dividend =
        _mm_add_epi16(_mm_mullo_epi16(alpha, _mm_sub_epi16(k255, pixels)), k127);
    return _mm_sub_epi16(k255, _mm_srli_epi16(_mm_mulhi_epu16(dividend, reciprocal), 7));
  };
  size_t done = 0;
  for (; done + 4 <= count; done += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * done));
    const __m128i blended = _mm_packus_epi16(over_white(_mm_unpacklo_epi8(pixels, zero)),
                                             over_white(_mm_unpackhi_epi8(pixels, zero)));
    // Drop the fourth byte of each pixel: RGBx RGBx -> RGB RGB, two pixels to a 64-bit word.
    const uint64_t halves[2] = {
        static_cast<uint64_t>(_mm_cvtsi128_si64(blended)),
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(blended, blended)))};
    for (int h = 0; h < 2; ++h) {
      const uint64_t pair = (halves[h] & 0xFFFFFF) | ((halves[h] >> 8) & 0xFFFFFF000000);
      std::memcpy(rgb + 3 * done + 6 * h, &pair, 6);
    }
  }
  for (; done < count; ++done) {
    const uint8_t* in = rgba + 4 * done;
    for (int c = 0; c < 3; ++c) rgb[3 * done + c] = OverWhite8(in[c], in[3]);
  }
}

}  // namespace pixnib
