#include "imagelib/codecs/png/png_inflater.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pixnib::png {

void CopyInflater(const inflate_state& from, inflate_state& to) {
  std::memcpy(&to, &from, sizeof to);
  to.next_in = nullptr;
  to.avail_in = 0;
  to.next_out = nullptr;
  to.avail_out = 0;
}

bool ValidZlibHeader(uint8_t method, uint8_t flags) {
  return (method & 0x0F) == 8 && (method >> 4) <= 7 && (method << 8 | flags) % 31 == 0 &&
         (flags & 0x20) == 0;
}

bool Inflater::Prepare() {
  if (state_ == nullptr) state_.reset(new (std::nothrow) inflate_state);
  return state_ != nullptr;
}

bool Inflater::Start(CompressedInput& input) {
  uint8_t header[2];
  for (size_t got = 0; got < 2;) {
    std::span<const uint8_t> bytes;
    if (!input.Available(bytes)) return false;
    if (bytes.empty()) {
      if (!input.NextPiece()) return false;
      continue;
    }
    const size_t piece = std::min<size_t>(bytes.size(), 2 - got);
    std::memcpy(header + got, bytes.data(), piece);
    input.Consume(bytes, piece);
    got += piece;
  }
  if (!ValidZlibHeader(header[0], header[1]) || !Prepare()) return false;
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_DEFLATE;
  damaged_ = false;
  return true;
}

bool Inflater::Resume(const inflate_state& state) {
  if (!Prepare()) return false;
  CopyInflater(state, *state_);
  damaged_ = false;
  return true;
}

bool Inflater::TakeDecodedAhead(uint8_t* out, size_t size) {
  inflate_state& state = *state_;
  const size_t held = static_cast<size_t>(state.tmp_out_valid - state.tmp_out_processed);
  if (held < size) return false;
  std::memcpy(out, state.tmp_out_buffer + state.tmp_out_processed, size);
  state.tmp_out_processed += static_cast<int32_t>(size);
  return true;
}

bool Inflater::Take(CompressedInput& input, uint8_t* out, size_t size, Step& step) {
  static constexpr uint8_t kNoInput = 0;
  inflate_state& state = *state_;
  std::span<const uint8_t> bytes;
  if (!input.Available(bytes)) return false;
  // The inflater may hold output, or input enough for more, without new input.
  state.next_in = const_cast<uint8_t*>(bytes.empty() ? &kNoInput : bytes.data());
  state.avail_in = static_cast<uint32_t>(bytes.size());
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(size);
  step.status = isal_inflate(&state);
  step.used = bytes.size() - state.avail_in;
  step.produced = size - state.avail_out;
  step.more_input = !bytes.empty();
  input.Consume(bytes, step.used);
  // What it did not take is handed over again from the input.
  state.avail_in = 0;
  return true;
}

bool Inflater::Inflate(CompressedInput& input, uint8_t* out, size_t size) {
  if (damaged_) return TakeDecodedAhead(out, size);
  while (size > 0) {
    Step step;
    if (!Take(input, out, size, step)) return false;
    out += step.produced;
    size -= step.produced;
    if (step.status < 0) {
      // ISA-L reports damage late, with data past it already written: the data asked for may
      // hold it even when all of it came out.
      if (on_damage_ == OnDamage::kFail) return false;
      damaged_ = true;
      return TakeDecodedAhead(out, size);
    }
    if (step.used == 0 && step.produced == 0) {
      // Nothing more from what the inflater holds: the stream ended early, or it needs the next
      // piece.
      if (finished() || step.more_input || !input.NextPiece()) return false;
    }
  }
  return true;
}

}  // namespace pixnib::png
