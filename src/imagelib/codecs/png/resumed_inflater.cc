#include "imagelib/codecs/png/resumed_inflater.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pixnib {
namespace {

// Input read at a time: a few reads per pass even of a large picture, little memory for seven.
constexpr size_t kInputBytes = 32 * 1024;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

void CopyInflater(const inflate_state& from, inflate_state& to) {
  std::memcpy(&to, &from, sizeof to);
  to.next_in = nullptr;
  to.avail_in = 0;
  to.next_out = nullptr;
  to.avail_out = 0;
}

bool ResumedInflater::Resume(const inflate_state& state, uint64_t position, uint32_t chunk_left) {
  if (state_ == nullptr) {
    state_.reset(new (std::nothrow) inflate_state);
    if (state_ == nullptr) return false;
    buffer_.resize(kInputBytes);
  }
  CopyInflater(state, *state_);
  position_ = position;
  chunk_left_ = chunk_left;
  return true;
}

// Past a chunk's data: its CRC (checked when the file was first read), then the next chunk's
// length and type, which must be image data.
bool ResumedInflater::NextChunk() {
  uint8_t framing[12];
  if (input_.ReadAt(position_, framing, sizeof framing) != sizeof framing) return false;
  const uint32_t length = Load32(framing + 4);
  if (length > kMaxChunkLength || std::memcmp(framing + 8, kIdat, 4) != 0) return false;
  position_ += sizeof framing;
  chunk_left_ = length;
  return true;
}

bool ResumedInflater::Refill() {
  while (chunk_left_ == 0) {
    if (!NextChunk()) return false;
  }
  const size_t want = std::min<size_t>(buffer_.size(), chunk_left_);
  if (input_.ReadAt(position_, buffer_.data(), want) != want) return false;
  position_ += want;
  chunk_left_ -= static_cast<uint32_t>(want);
  state_->next_in = buffer_.data();
  state_->avail_in = static_cast<uint32_t>(want);
  return true;
}

bool ResumedInflater::Inflate(uint8_t* out, size_t size) {
  static constexpr uint8_t kNoInput = 0;
  inflate_state& state = *state_;
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(size);
  while (state.avail_out > 0) {
    // The inflater may hold output, or input enough for more, without new input.
    if (state.avail_in == 0) state.next_in = const_cast<uint8_t*>(&kNoInput);
    const uint32_t room = state.avail_out;
    const uint32_t given = state.avail_in;
    if (isal_inflate(&state) < 0) return false;
    if (state.avail_out != room || state.avail_in != given) continue;
    // The stream ended before the data asked for, or the inflater holds input it cannot use.
    if (state.block_state == ISAL_BLOCK_FINISH || state.avail_in > 0 || !Refill()) return false;
  }
  return true;
}

}  // namespace pixnib
