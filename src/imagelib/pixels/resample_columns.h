// The resampler's horizontal pass in integers, on the rows the vertical pass made: each output
// pixel is a weighted sum of consecutive pixels (or boxes) of such a row, 16-bit values with
// kRingBits fractional bits, with 14-bit weights, rounded to bytes.
//
// SSE2 splits the row into channel planes and takes eight taps of a channel a multiply-add. AVX2
// reads the values as they are: a shuffle puts two pixels into each 128-bit half as
// r r g g b b 0 0, and one multiply-add weighs four taps of all three channels.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/resample_kernels.h"
#include "imagelib/pixels/resample_weights.h"

namespace pixnib {

class ColumnPass {
 public:
  // For the `outputs` outputs of `axis` (each weight once), on rows of `pixels` pixels (the axis's
  // boxes from its first). False when a weight does not fit in 16 bits. May throw std::bad_alloc.
  bool Build(const AxisTable& axis, int32_t outputs, int64_t pixels, ResampleKernels kernels);
  // Values the kernel reads past the last pixel of a row; they are weighted by zero.
  int64_t overread() const;
  // One row of `pixels` RGB pixels, followed by overread() readable values, to `outputs` RGB
  // pixels at `rgb`, which has room for one byte more.
  void Run(const int16_t* values, uint8_t* rgb);

 private:
  void RunSse2(const int16_t* values, uint8_t* rgb);
  void RunAvx2(const int16_t* values, uint8_t* rgb) const;

  ResampleKernels kernels_ = ResampleKernels::kSse2;
  int32_t outputs_ = 0;
  int64_t pixels_ = 0;
  const AxisTable* axis_ = nullptr;
  int64_t stride_ = 0;
  // SSE2: per output, `stride_` weights, zero past its taps. AVX2: per output, `stride_` values
  // in groups of 16 for four taps a, b, c, d: a b a b a b 0 0 c d c d c d 0 0.
  std::vector<int16_t> weights_;
  int32_t groups_ = 0;  // AVX2: groups of four taps an output, as many as the longest has
  // SSE2: the row's three channel planes, `plane_` values apart.
  std::vector<int16_t> planes_;
  int64_t plane_ = 0;
};

}  // namespace pixnib
