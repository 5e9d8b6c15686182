#include "imagelib/codecs/gif/lzw_decoder.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pixnib {
namespace {

constexpr int kMaxCodeWidth = 12;
// giflib stops counting codes here: the table is full, and stays so until a clear code.
constexpr int kRunningCodeCap = LzwState::kMaxCodes + 1;

constexpr uint32_t MakeEntry(int prefix, uint8_t last_byte, uint32_t length) {
  return static_cast<uint32_t>(prefix) | uint32_t{last_byte} << 12 | length << 20;
}
constexpr int PrefixOf(uint32_t entry) { return static_cast<int>(entry & 0xFFF); }
constexpr uint8_t LastByteOf(uint32_t entry) { return static_cast<uint8_t>(entry >> 12); }
constexpr uint32_t LengthOf(uint32_t entry) { return entry >> 20; }

}  // namespace

void LzwDecoder::Start(int min_code_size, uint64_t position, LzwState& state) {
  state.clear_code = 1 << min_code_size;
  // The single-byte strings; with a minimum code size of 8 the clear code is 256, so every byte.
  for (int code = 0; code < state.clear_code; ++code) {
    state.entries[code] = MakeEntry(0, static_cast<uint8_t>(code), 1);
    state.first_bytes[code] = static_cast<uint8_t>(code);
  }
  state.bits = 0;
  state.bit_count = 0;
  state.pending_begin = state.pending_end = 0;
  state.block_next = state.block_size = 0;
  state.position = position;
  state.crc = 0;
  state.code_width = min_code_size + 1;
  state.running_code = state.clear_code + 2;
  state.widen_at = 1 << state.code_width;
  state.table_end = state.clear_code + 2;
  state.last_code = -1;
}

void LzwDecoder::Clear() {
  LzwState& s = state_;
  s.code_width = std::countr_zero(static_cast<unsigned>(s.clear_code)) + 1;
  s.running_code = s.clear_code + 2;
  s.widen_at = 1 << s.code_width;
  s.table_end = s.clear_code + 2;
  s.last_code = -1;
}

bool LzwDecoder::ReadBlock() {
  LzwState& s = state_;
  uint8_t size = 0;
  // An empty sub-block ends the data, which must not happen before the frame's last pixel.
  if (!input_.ReadAt(s.position, &size, 1) || size == 0 ||
      !input_.ReadAt(s.position + 1, s.block.data(), size)) {
    return false;
  }
  s.crc = crc32_gzip_refl(s.crc, &size, 1);
  s.crc = crc32_gzip_refl(s.crc, s.block.data(), size);
  s.position += 1 + size;
  s.block_next = 0;
  s.block_size = size;
  return true;
}

bool LzwDecoder::Refill() {
  LzwState& s = state_;
  // Bits above bit_count may hold bytes a word load saw ahead; the bytes now come one by one.
  s.bits &= (uint64_t{1} << s.bit_count) - 1;
  while (s.bit_count < s.code_width) {
    if (s.block_next == s.block_size && !ReadBlock()) return false;
    while (s.bit_count <= 56 && s.block_next < s.block_size) {
      s.bits |= uint64_t{s.block[s.block_next++]} << s.bit_count;
      s.bit_count += 8;
    }
  }
  return true;
}

inline bool LzwDecoder::ReadCode(int& code) {
  LzwState& s = state_;
  if (s.bit_count < s.code_width) {
    if (s.block_size - s.block_next >= 8) {
      // Eight bytes at once: as many whole bytes as fit are taken, the rest seen again later.
      uint64_t word;
      std::memcpy(&word, s.block.data() + s.block_next, 8);
      s.bits |= word << s.bit_count;
      s.block_next += (63 - s.bit_count) >> 3;
      s.bit_count |= 56;
    } else if (!Refill()) {
      return false;
    }
  }
  code = static_cast<int>(s.bits & ((1u << s.code_width) - 1));
  s.bits >>= s.code_width;
  s.bit_count -= s.code_width;
  if (s.running_code < kRunningCodeCap && ++s.running_code > s.widen_at &&
      s.code_width < kMaxCodeWidth) {
    s.widen_at <<= 1;
    ++s.code_width;
  }
  return true;
}

// Writes the string backwards, from its last byte along the prefixes to its first.
void LzwDecoder::WriteString(int code, size_t length, uint8_t* out) const {
  uint32_t entry = state_.entries[code];
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = LastByteOf(entry);
    entry = state_.entries[PrefixOf(entry)];
  }
  out[0] = LastByteOf(entry);
}

size_t LzwDecoder::TakePending(uint8_t* out, size_t count) {
  LzwState& s = state_;
  const size_t taken = std::min(count, static_cast<size_t>(s.pending_end - s.pending_begin));
  if (out != nullptr) std::memcpy(out, s.pending.data() + s.pending_begin, taken);
  s.pending_begin += static_cast<int>(taken);
  return taken;
}

template <bool kWrite>
bool LzwDecoder::Run(uint8_t* out, size_t count) {
  LzwState& s = state_;
  size_t done = TakePending(kWrite ? out : nullptr, count);
  while (done < count) {
    int code = 0;
    if (!ReadCode(code)) return false;
    const int next_free = s.running_code - 2;
    if (code >= s.clear_code) {
      if (code == s.clear_code) {
        Clear();
        continue;
      }
      // The end code before the frame's last pixel; or a code not in the table that is not the
      // one being defined either.
      if (code == s.clear_code + 1) return false;
      if (code >= s.table_end && (code != next_free || s.last_code < 0)) return false;
    }
    if (s.last_code >= 0 && next_free >= s.table_end) {
      // The new entry: the code before, and the first byte of this code's string, which, for the
      // code being defined, is the first byte of the code before.
      const int source = code == next_free ? s.last_code : code;
      s.entries[next_free] = MakeEntry(s.last_code, s.first_bytes[source],
                                       LengthOf(s.entries[s.last_code]) + 1);
      s.first_bytes[next_free] = s.first_bytes[s.last_code];
      s.table_end = next_free + 1;
    }
    s.last_code = code;
    const size_t length = LengthOf(s.entries[code]);
    if (length <= count - done) {
      if (kWrite) WriteString(code, length, out + done);
      done += length;
    } else {
      WriteString(code, length, s.pending.data());
      s.pending_begin = 0;
      s.pending_end = static_cast<int>(length);
      done += TakePending(kWrite ? out + done : nullptr, count - done);
    }
  }
  return true;
}

bool LzwDecoder::Decode(uint8_t* out, size_t count) { return Run<true>(out, count); }

bool LzwDecoder::Skip(size_t count) { return Run<false>(nullptr, count); }

bool LzwDecoder::Finish() {
  LzwState& s = state_;
  for (;;) {
    uint8_t size = 0;
    if (!input_.ReadAt(s.position, &size, 1)) return false;
    s.position += 1;
    if (size == 0) return true;
    if (!input_.ReadAt(s.position, s.block.data(), size)) return false;
    s.position += size;
  }
}

}  // namespace pixnib
