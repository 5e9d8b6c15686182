// The resampler's vertical pass in integers, which runs first: each output row is a weighted sum
// of consecutive arriving rows (or rows of box averages), with 14-bit weights, kept as 16-bit
// values with kRingBits fractional bits for the horizontal pass.
//
// The arriving rows are kept as 16-bit values, each byte times 2^kRowInputBits (Widen), so that a
// tap is one rounding high multiply and one addition per value: byte * 2^7 * weight / 2^15,
// rounded, is the byte times the weight in units of 2^-kRingBits. The sums stay in 16 bits (the
// Lanczos lobes keep them within -80..335 levels) and saturate rather than wrap. The rounding of
// each tap adds at most half a unit of 2^-kRingBits a tap, about 0.1 of a level in the worst
// case and 0.02 (rms) on photographs.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/resample_kernels.h"
#include "imagelib/pixels/resample_weights.h"

namespace pixnib {

// The arriving bytes' scale in the rows that the vertical pass reads.
inline constexpr int kRowInputBits = 15 - kWeightBits + kRingBits;

class RowPass {
 public:
  // Rows are read and written in whole blocks of this many values.
  static constexpr int64_t kBlock = 128;

  // For the `outputs` outputs of `axis`. False when a weight does not fit in 16 bits. May throw
  // std::bad_alloc.
  bool Build(const AxisTable& axis, int32_t outputs, ResampleKernels kernels);
  // `values` bytes to the 16-bit values that Run reads.
  void Widen(const uint8_t* bytes, int64_t values, int16_t* out) const;
  // Output row `row` from its taps' rows, in order. Reads and writes `values` rounded up to
  // kBlock.
  void Run(int32_t row, const int16_t* const* tap_rows, int64_t values, int16_t* out) const;

 private:
  void RunSse2(const int16_t* weights, int32_t taps, const int16_t* const* tap_rows,
               int64_t values, int16_t* out) const;
  void RunAvx2(const int16_t* weights, int32_t taps, const int16_t* const* tap_rows,
               int64_t values, int16_t* out) const;

  ResampleKernels kernels_ = ResampleKernels::kSse2;
  const AxisTable* axis_ = nullptr;
  ShortWeights weights_;
};

}  // namespace pixnib
