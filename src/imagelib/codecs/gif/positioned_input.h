// Reading the input at a position of the caller's choice, for the GIF decoder, whose interlaced
// frames are decoded by four LZW decoders at once, each at its own place in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

class PositionedInput {
 public:
  // Without a window, bytes come straight from `reader`, which is repositioned only when it is
  // not already at the position asked for: the way to read front to back. With a window, a read
  // outside it refills it from `reader` (repositioned), so that several PositionedInputs can
  // share one reader and take turns. `reader` must outlive this.
  PositionedInput(InputReader& reader, size_t window_size);

  // Copies the `count` bytes at `position` to `out`; false when the input ends first.
  bool ReadAt(uint64_t position, uint8_t* out, size_t count);

 private:
  bool MoveReaderTo(uint64_t position);

  InputReader& reader_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
  size_t window_filled_ = 0;
};

}  // namespace pixnib
