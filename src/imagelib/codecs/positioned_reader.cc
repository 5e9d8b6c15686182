/*
 * Serves reads at any position, either straight from the shared InputReader or from a private
 * window that is refilled at the position asked for whenever a read falls outside it.
 * window_start_ and window_filled_ bound the bytes held.
 */
#include "imagelib/codecs/positioned_reader.h"

#include <algorithm>
#include <cstring>

namespace pixnib {

PositionedReader::PositionedReader(InputReader& reader, size_t window_size)
    : reader_(reader), window_(window_size) {}

void PositionedReader::Refill(uint64_t position) {
  window_start_ = position;
  // Near the end of the input, fewer bytes than the window's size come back, and Holds tests
  // against this count.
  window_filled_ = reader_.ReadAt(position, window_.data(), window_.size());
}

bool PositionedReader::ReadAt(uint64_t position, uint8_t* out, size_t count) {
  if (window_.empty()) {
    // Front to back through the reader's own buffer while it is where the read starts.
    if (reader_.position() == position) return reader_.Read(out, count) == count;
    return reader_.ReadAt(position, out, count) == count;
  }
  if (!Holds(position, count)) {
    if (count > window_.size()) return false;
    Refill(position);
    if (count > window_filled_) return false;
  }
  std::memcpy(out, window_.data() + (position - window_start_), count);
  return true;
}

std::span<const uint8_t> PositionedReader::PeekAt(uint64_t position, size_t count) {
  if (window_.empty() || count == 0) return {};
  if (!Holds(position, 1)) Refill(position);
  if (!Holds(position, 1)) return {};
  const size_t offset = static_cast<size_t>(position - window_start_);
  // For example, with 8 bytes held from position on and a count of 100, the span is 8 bytes long.
  return std::span<const uint8_t>(window_).subspan(offset,
                                                   std::min(count, window_filled_ - offset));
}

}  // namespace pixnib
