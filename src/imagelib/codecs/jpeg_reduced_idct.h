// libjpeg's inverse transforms for a 1/8 decode, with its exact arithmetic: the 1 x 1 transform
// (the DC value alone) and the 2 x 2 one it uses for a component whose blocks stay twice as dense
// as the output (the chroma of 4:2:0 pictures).
#pragma once

#include <cstdint>

namespace pixnib {

// libjpeg's 1 x 1 transform: dequantise (its multiplier table holds 16-bit values), descale by 3
// with rounding, and limit the range through its table, which wraps far values.
uint8_t IdctOneByOne(int16_t dc, int16_t quant);

// The coefficients the 2 x 2 transform reads: rows and columns 0, 1, 3, 5 and 7 of the block.
constexpr bool ReadByTwoByTwo(int natural_index) {
  const int row = natural_index / 8;
  const int column = natural_index % 8;
  return (row == 0 || row % 2 == 1) && (column == 0 || column % 2 == 1);
}

// libjpeg-turbo's 2 x 2 transform as its x86-64 build runs it (SSE2): 16-bit dequantised values,
// 32-bit sums that wrap, the first pass's odd terms saturated to 16 bits, and the samples clamped
// rather than wrapped. `block` and `quant` are in natural order; `out` gets the two rows of two.
void IdctTwoByTwo(const int16_t* block, const int16_t* quant, uint8_t out[4]);

}  // namespace pixnib
