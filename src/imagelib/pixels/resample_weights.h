// The Lanczos-3 weights of one axis of the resampler's window, in float and rounded to integers.
#pragma once

#include <cstdint>
#include <vector>

namespace pixnib {

// A downscale by a ratio of 2 * kBoxGap or more first averages the arriving pixels over boxes of
// k x k, k = floor(ratio / kBoxGap); the Lanczos filter then works on the boxes.
inline constexpr double kBoxGap = 4.0;
// Keeps the row sums of a box within uint16_t (255 * 256).
inline constexpr int64_t kMaxBox = 256;

// The float passes take this many weights at a time.
inline constexpr int64_t kFloatLanes = 4;

// One axis of the window: the arriving pixels are averaged in boxes of `box` (1: no box), and
// each output pixel is a weighted sum of consecutive boxes.
struct AxisTable {
  int64_t box = 1;
  int64_t first = 0;  // the first box that any output of the window uses
  int64_t end = 0;    // one past the last
  int64_t max_taps = 0;
  int64_t stride = 0;
  std::vector<int64_t> start;  // per output: its first box, counted from `first`
  std::vector<int32_t> taps;   // per output: how many boxes it uses
  // Per output, `stride` weights: each weight `repeat` times, zero past its taps up to a multiple
  // of kFloatLanes taps. They add up to one for every output.
  std::vector<float> weights;
};

// Output pixel j of a picture scaled to `scaled` has its centre at (j + 0.5) * own / scaled in the
// picture's own pixels, that is (j + 0.5) * own / (scaled * shrink) in the arriving ones; the
// window is outputs `offset` to `offset` + `length` - 1. False when the weights cannot be
// normalised. May throw std::bad_alloc.
bool BuildAxis(int64_t own, int shrink, int64_t arriving, int64_t scaled, int64_t offset,
               int32_t length, int repeat, AxisTable& table);

// The integer passes' weights, in units of 1 / kWeightOne.
inline constexpr int kWeightBits = 14;
inline constexpr int32_t kWeightOne = 1 << kWeightBits;
// The vertically filtered values between the integer passes, in units of 1 / 2^kRingBits: the
// Lanczos lobes keep 8-bit values within -80..335, well inside 16 bits at this scale.
inline constexpr int kRingBits = 6;

// Per output, `stride` weights (a multiple of `lanes`), zero past its own taps.
struct ShortWeights {
  int64_t stride = 0;
  std::vector<int16_t> weights;
};

// The weights of `axis` (each `repeat` times there; once here) rounded to integers that add up to exactly
// kWeightOne for every output, so that a flat colour stays exactly flat. The rounding moves a
// weight by at most 1 / (2 kWeightOne), under 0.01 of a level over the longest rows of taps. False
// when a weight does not fit in 16 bits (none does on a Lanczos-3 table, whose largest weight is
// about 1, but the float passes are there for one that would).
bool BuildShortWeights(const AxisTable& axis, int32_t length, int repeat, int64_t lanes,
                       ShortWeights& table);

}  // namespace pixnib
