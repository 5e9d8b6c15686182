// The input of a JPEG reader byte by byte, straight from the InputReader's buffer, with the quick
// looks the marker rules and the bit reader take at the buffered bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

// The input byte by byte, straight from the reader's buffer.
class ByteCursor {
 public:
  explicit ByteCursor(InputReader& input) : input_(input) {}
  ~ByteCursor() { input_.Advance(next_); }
  ByteCursor(const ByteCursor&) = delete;
  ByteCursor& operator=(const ByteCursor&) = delete;

  bool Next(uint8_t& byte) {
    if (next_ == bytes_.size() && !Refill()) return false;
    byte = bytes_[next_++];
    return true;
  }
  bool Skip(size_t count);
  // The input need not keep the bytes already read for a second reading (InputReader::Release).
  void ReleaseInput() { input_.Release(); }
  // Appends whole bytes to the bits in `bits` (the top `count` of them hold data) while there is
  // room and the buffered bytes are not 0xFF; returns the new count.
  int TakeUpToFf(uint64_t& bits, int count) {
    const size_t end = std::min(bytes_.size(), next_ + static_cast<size_t>((64 - count) / 8));
    while (next_ < end && bytes_[next_] != 0xFF) {
      bits |= uint64_t{bytes_[next_++]} << (56 - count);
      count += 8;
    }
    return count;
  }
  // Moves past the next 0xFF byte; false at the end of the input.
  bool SkipPastFf();
  // The next 8 bytes, most significant first, when they are buffered and none is 0xFF.
  bool PeekPlainWord(uint64_t& word) const {
    if (bytes_.size() - next_ < 8) return false;
    uint64_t raw;
    std::memcpy(&raw, bytes_.data() + next_, 8);
    const uint64_t inverted = ~raw;  // a 0xFF byte becomes a zero byte
    constexpr uint64_t kLow = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    if (((inverted - kLow) & ~inverted & kHigh) != 0) return false;
    word = __builtin_bswap64(raw);
    return true;
  }
  void Consume(size_t count) { next_ += count; }
  // The input's offset of the next byte.
  uint64_t offset() const { return input_.position() + next_; }
  // Moves to `offset` of the input, within the buffered bytes or else through InputReader::Seek.
  bool MoveTo(uint64_t offset);
  InputReader& input() const { return input_; }

 private:
  bool Refill() {
    input_.Advance(next_);
    next_ = 0;
    bytes_ = input_.Peek();
    return !bytes_.empty();
  }

  InputReader& input_;
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

}  // namespace pixnib
