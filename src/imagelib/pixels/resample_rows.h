// The resampler's vertical pass in integers, which runs first: each output row is a weighted sum
// of consecutive arriving rows of bytes (or of box averages), with 14-bit weights, kept as 16-bit
// values with kRingBits fractional bits for the horizontal pass. The taps are taken two rows at a
// time: their bytes interleaved and widened, one multiply-add weighs both rows, 4 values in each
// 128-bit half; an odd last tap is paired with a row of weight zero.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/resample_kernels.h"
#include "imagelib/pixels/resample_weights.h"

namespace pixnib {

class RowPass {
 public:
  // Rows are read and written in whole blocks of this many values.
  static constexpr int64_t kBlock = 64;

  // For the `outputs` outputs of `axis`. False when a weight does not fit in 16 bits. May throw
  // std::bad_alloc.
  bool Build(const AxisTable& axis, int32_t outputs, ResampleKernels kernels);
  // Output row `row` from its taps' rows, in order: 2 * ((taps + 1) / 2) of them, the last one
  // repeated for an odd number of taps. Reads and writes `values` rounded up to kBlock.
  void Run(int32_t row, const uint8_t* const* tap_rows, int64_t values, int16_t* out) const;

 private:
  void RunSse2(const int32_t* pairs, int32_t count, const uint8_t* const* tap_rows,
               int64_t values, int16_t* out) const;
  void RunAvx2(const int32_t* pairs, int32_t count, const uint8_t* const* tap_rows,
               int64_t values, int16_t* out) const;

  ResampleKernels kernels_ = ResampleKernels::kSse2;
  const AxisTable* axis_ = nullptr;
  // Per output, `stride_` pairs of weights, each as the two 16-bit halves of one 32-bit value.
  int64_t stride_ = 0;
  std::vector<int32_t> pairs_;
};

}  // namespace pixnib
