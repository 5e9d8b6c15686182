// Reading the input at a position of the caller's choice, for a decoder that reads several parts of
// a file at once: the GIF decoder's interlaced frames are decoded by four LZW decoders, each at its
// own place in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

class PositionedReader {
 public:
  // Without a window, bytes come from `reader`'s own front-to-back reads while it is at the
  // position asked for, and are read at their place otherwise. With a window, a read outside it
  // refills it from that place, so that several PositionedReaders can share one reader and take
  // turns. Neither moves the reader except by the front-to-back reads. `reader` must outlive this.
  PositionedReader(InputReader& reader, size_t window_size);

  // Copies the `count` bytes at `position` to `out`; false when the input ends first.
  bool ReadAt(uint64_t position, uint8_t* out, size_t count);
  // The bytes from `position` on that the window holds, refilled from there where it does not
  // hold the byte at `position`: for a reader that goes through a part of the input byte by byte.
  // Empty at the end of the input, or without a window.
  std::span<const uint8_t> WindowAt(uint64_t position);

 private:
  InputReader& reader_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
  size_t window_filled_ = 0;
};

}  // namespace pixnib
