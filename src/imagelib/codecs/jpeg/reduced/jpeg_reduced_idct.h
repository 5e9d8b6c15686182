// libjpeg's inverse transforms for a 1/8 decode, with its exact arithmetic: the 1 x 1 transform
// (the DC value alone) and the 2 x 2 one it uses for a component whose blocks stay twice as dense
// as the output (the chroma of 4:2:0 pictures).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace pixnib {

// libjpeg's 1 x 1 transform: dequantise (its multiplier table holds 16-bit values), descale by 3
// with rounding, and limit the range through its table, which wraps far values.
inline constexpr std::array<uint8_t, 1024> kOneByOneRange = [] {
  std::array<uint8_t, 1024> range{};
  for (int index = 0; index < 1024; ++index) {
    range[static_cast<size_t>(index)] = static_cast<uint8_t>(index < 128   ? index + 128
                                                             : index < 512 ? 255
                                                             : index < 896 ? 0
                                                                           : index - 896);
  }
  return range;
}();
inline uint8_t IdctOneByOne(int16_t dc, int16_t quant) {
  return kOneByOneRange[static_cast<size_t>(((dc * quant + 4) >> 3) & 1023)];
}

// The coefficients the 2 x 2 transform reads: rows and columns 0, 1, 3, 5 and 7 of the block.
constexpr bool ReadByTwoByTwo(int natural_index) {
  const int row = natural_index / 8;
  const int column = natural_index % 8;
  return (row == 0 || row % 2 == 1) && (column == 0 || column % 2 == 1);
}

// libjpeg-turbo's 2 x 2 transform as its x86-64 build runs it (SSE2): 16-bit dequantised values,
// 32-bit sums that wrap, the first pass's odd terms saturated to 16 bits, and the samples clamped
// rather than wrapped. `block` and `quant` are in natural order; `out` gets the two rows of two.
//
// It is done in two parts, so that a block's samples can be had once its DC value is known, after
// its AC coefficients were read: the terms the AC coefficients give (TwoByTwoAcTerms, which does
// not read the DC coefficient), then the samples from those and the dequantised DC value.
struct TwoByTwoTerms {
  int32_t column = 0;  // the first pass's odd sum down column 0
  std::array<int32_t, 2> rows{};  // the second pass's odd sums across the top and bottom rows
};
TwoByTwoTerms TwoByTwoAcTerms(const int16_t* block, const int16_t* quant);
inline void TwoByTwoSamples(int16_t dequantised_dc, const TwoByTwoTerms& terms, uint8_t out[4]) {
  // Pass 1 down column 0: 32768 x the DC value, rounded, with its odd sum added and taken away;
  // pass 2 across each half row. The sums wrap in 32 bits.
  const auto even = static_cast<uint32_t>(dequantised_dc * 32768 + (1 << 12));
  const auto column = static_cast<uint32_t>(terms.column);
  const int32_t halves[2] = {static_cast<int32_t>(even + column) >> 13,
                             static_cast<int32_t>(even - column) >> 13};
  for (size_t half = 0; half < 2; ++half) {
    const uint32_t scaled = static_cast<uint32_t>(halves[half]) << 15;
    const auto odd = static_cast<uint32_t>(terms.rows[half]);
    const int32_t left = static_cast<int32_t>(scaled + odd + (1u << 19)) >> 20;
    const int32_t right = static_cast<int32_t>(scaled + (1u << 19) - odd) >> 20;
    out[half * 2] = static_cast<uint8_t>(std::clamp(left, -128, 127) + 128);
    out[half * 2 + 1] = static_cast<uint8_t>(std::clamp(right, -128, 127) + 128);
  }
}
inline int16_t DequantiseDc(int16_t dc, int16_t quant) {
  return static_cast<int16_t>(static_cast<uint16_t>(dc * quant));
}
inline void IdctTwoByTwo(const int16_t* block, const int16_t* quant, uint8_t out[4]) {
  TwoByTwoSamples(DequantiseDc(block[0], quant[0]), TwoByTwoAcTerms(block, quant), out);
}

// The natural indices the 2 x 2 transform reads, as bits of a mask.
inline constexpr uint64_t kTwoByTwoReadMask = [] {
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    if (ReadByTwoByTwo(k)) mask |= uint64_t{1} << k;
  }
  return mask;
}();

// The natural indices the 2 x 2 transform reads, in order: the coefficients a block scaled 2 x 2
// keeps between the scans of a file of several.
inline constexpr std::array<uint8_t, 25> kTwoByTwoRead = [] {
  std::array<uint8_t, 25> read{};
  size_t count = 0;
  for (int k = 0; k < 64; ++k) {
    if (ReadByTwoByTwo(k)) read[count++] = static_cast<uint8_t>(k);
  }
  return read;
}();

// The 2 x 2 transform of a block whose coefficients it reads are all zero but the DC one: its
// four samples are equal, and this is that sample, with the same wrapping arithmetic.
inline uint8_t IdctTwoByTwoFlat(int16_t dc, int16_t quant) {
  // Pass 1 gives 4 x the dequantised (16-bit) value; pass 2 scales it by 2^15 in 32 bits that
  // wrap, rounds and descales by 2^20.
  const auto dequantised = static_cast<int16_t>(static_cast<uint16_t>(dc * quant));
  const uint32_t even = static_cast<uint32_t>(dequantised * 4) << 15;
  const int32_t value = static_cast<int32_t>(even + (uint32_t{1} << 19)) >> 20;
  return static_cast<uint8_t>(std::clamp(value, -128, 127) + 128);
}

}  // namespace pixnib
