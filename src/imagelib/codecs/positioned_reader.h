// Reading the input at a position of the caller's choice: a window over reads at an offset, for a
// decoder that reads several parts of a file at once. The GIF decoder's interlaced frames are
// decoded by four LZW decoders and a PNG's Adam7 passes are inflated by seven inflaters, each at
// its own place in the file, each through a PositionedReader of its own over the one InputReader;
// the JPEG scan read-ahead finds the scan headers ahead of the decode through one.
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

  // Copies the `count` bytes at `position` to `out`; false when the input ends first, or, with a
  // window, when `count` is larger than the window.
  bool ReadAt(uint64_t position, uint8_t* out, size_t count);
  // With a window: the bytes from `position` on, as many as the window holds there and at most
  // `count`, where they lie in the window (valid until the next call). At least one byte unless
  // the input ends at `position`. Empty without a window.
  std::span<const uint8_t> PeekAt(uint64_t position, size_t count);

 private:
  bool Holds(uint64_t position, size_t count) const {
    return position >= window_start_ && position - window_start_ + count <= window_filled_;
  }
  void Refill(uint64_t position);

  InputReader& reader_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
  size_t window_filled_ = 0;
};

}  // namespace pixnib
