#include "imagelib/codecs/positioned_reader.h"

#include <cstring>

namespace pixnib {

PositionedReader::PositionedReader(InputReader& reader, size_t window_size)
    : reader_(reader), window_(window_size) {}

bool PositionedReader::ReadAt(uint64_t position, uint8_t* out, size_t count) {
  if (window_.empty()) {
    // Front to back through the reader's own buffer while it is where the read starts.
    if (reader_.position() == position) return reader_.Read(out, count) == count;
    return reader_.ReadAt(position, out, count) == count;
  }
  const bool inside = position >= window_start_ &&
                      position - window_start_ + count <= window_filled_;
  if (!inside) {
    if (count > window_.size()) return false;
    window_start_ = position;
    window_filled_ = reader_.ReadAt(position, window_.data(), window_.size());
    if (count > window_filled_) return false;
  }
  std::memcpy(out, window_.data() + (position - window_start_), count);
  return true;
}

std::span<const uint8_t> PositionedReader::WindowAt(uint64_t position) {
  if (position < window_start_ || position - window_start_ >= window_filled_) {
    window_start_ = position;
    window_filled_ = reader_.ReadAt(position, window_.data(), window_.size());
  }
  const auto offset = static_cast<size_t>(position - window_start_);
  return std::span<const uint8_t>(window_).subspan(offset, window_filled_ - offset);
}

}  // namespace pixnib
