// The one pixel layout of the image layer: 8-bit RGB, rows one after another with no gap.
//
// How the image layer (codecs/ and pixels/) reports failure: an operation that can fail returns
// false or an empty std::optional, and a failed allocation is such a failure. Nothing in the layer
// throws, and no C library it wraps may print or end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pixnib {

// The largest width or height an RgbImage can hold.
inline constexpr int64_t kMaxImageSide = std::numeric_limits<int32_t>::max();

struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width * 3 * height bytes

  // Allocates the block for a width x height picture; false (and an empty image) when no such
  // block can exist. Memory that cannot be had leaves as std::bad_alloc, like every allocation
  // of the image layer, for the step that called to fail on.
  bool Allocate(int32_t w, int32_t h);
  uint8_t* Row(int64_t y) { return pixels.data() + static_cast<size_t>(y) * width * 3; }
  const uint8_t* Row(int64_t y) const { return pixels.data() + static_cast<size_t>(y) * width * 3; }
};

}  // namespace pixnib
