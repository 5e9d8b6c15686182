// The resampler's horizontal pass in integers: each output pixel of a row is a weighted sum of
// consecutive pixels of an arriving row (or of its boxes), with 14-bit weights, kept as 16-bit
// values with kRingBits fractional bits for the vertical pass.
//
// SSE2 splits the row into 16-bit channel planes and takes eight taps of a channel a multiply-add.
// AVX2 reads the RGB bytes as they are: a byte shuffle widens two pixels into each 128-bit half
// as r r g g b b 0 0, and one multiply-add weighs four taps of all three channels.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/pixels/resample_kernels.h"
#include "imagelib/pixels/resample_weights.h"

namespace pixnib {

class ColumnPass {
 public:
  // For the `outputs` outputs of `axis`, on rows of `pixels` pixels (the axis's boxes from its
  // first). False when a weight does not fit in 16 bits. May throw std::bad_alloc.
  bool Build(const AxisTable& axis, int32_t outputs, int64_t pixels, ResampleKernels kernels);
  // One row of `pixels` RGB pixels to `outputs` RGB triples at `out`, which has room for one
  // value more.
  void Run(const uint8_t* rgb, int16_t* out);

 private:
  void RunSse2(const uint8_t* rgb, int16_t* out);
  void RunAvx2(const uint8_t* rgb, int16_t* out);

  ResampleKernels kernels_ = ResampleKernels::kSse2;
  int32_t outputs_ = 0;
  int64_t pixels_ = 0;
  const AxisTable* axis_ = nullptr;
  int64_t stride_ = 0;
  // SSE2: per output, `stride_` weights, zero past its taps. AVX2: per output, `stride_` values
  // in groups of 16 for four taps a, b, c, d: a b a b a b 0 0 c d c d c d 0 0.
  std::vector<int16_t> weights_;
  std::vector<int32_t> groups_;  // AVX2: per output, its groups of four taps
  // SSE2: the row's three channel planes, `plane_` values apart. AVX2: the row's bytes with room
  // for the reads past its end.
  std::vector<int16_t> planes_;
  int64_t plane_ = 0;
  std::vector<uint8_t> padded_;
};

}  // namespace pixnib
