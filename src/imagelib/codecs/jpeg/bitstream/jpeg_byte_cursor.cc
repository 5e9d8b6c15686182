/*
 * Moves the cursor over the reader's buffered bytes, refilling through Refill whenever a buffer is
 * used up. MoveTo stays inside the current buffer when it can; otherwise it advances the reader
 * past what was read and seeks.
 */
#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"

namespace pixnib {

bool ByteCursor::Skip(size_t count) {
  while (count > 0) {
    if (next_ == bytes_.size() && !Refill()) return false;
    const size_t piece = std::min(count, bytes_.size() - next_);
    next_ += piece;
    count -= piece;
  }
  return true;
}

bool ByteCursor::SkipPastFf() {
  for (;;) {
    if (next_ == bytes_.size() && !Refill()) return false;
    const void* found = std::memchr(bytes_.data() + next_, 0xFF, bytes_.size() - next_);
    if (found != nullptr) {
      next_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes_.data()) + 1;
      return true;
    }
    next_ = bytes_.size();
  }
}

bool ByteCursor::MoveTo(uint64_t offset) {
  const uint64_t start = input_.position();
  // An offset exactly at the buffer's end is accepted: next_ then equals bytes_.size(), so the
  // next read refills.
  if (offset >= start && offset - start <= bytes_.size()) {
    next_ = static_cast<size_t>(offset - start);
    return true;
  }
  input_.Advance(next_);
  next_ = 0;
  bytes_ = {};
  return input_.Seek(offset);
}

}  // namespace pixnib
