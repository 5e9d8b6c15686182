#include "imagelib/codecs/gif/lzw_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "imagelib/codecs/crc32.h"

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
    state.short_strings[code] = static_cast<uint8_t>(code);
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

bool LzwDecoder::ReadBlock() {
  LzwState& s = state_;
  uint8_t size = 0;
  // An empty sub-block ends the data, which must not happen before the frame's last pixel.
  if (!input_.ReadAt(s.position, &size, 1) || size == 0 ||
      !input_.ReadAt(s.position + 1, s.block.data(), size)) {
    return false;
  }
  s.crc = Crc32(s.crc, &size, 1);
  s.crc = Crc32(s.crc, s.block.data(), size);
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

// The hot loop keeps the state's busy fields in locals: the compiler must take every byte written
// through `out` as a possible write to the state, and would load them again after each one.
template <bool kWrite>
bool LzwDecoder::Run(uint8_t* out, size_t count) {
  LzwState& s = state_;
  size_t done = TakePending(kWrite ? out : nullptr, count);
  const int clear_code = s.clear_code;
  const int initial_width = std::countr_zero(static_cast<unsigned>(clear_code)) + 1;
  uint32_t* const entries = s.entries.data();
  uint8_t* const first_bytes = s.first_bytes.data();
  uint32_t* const short_strings = s.short_strings.data();
  uint64_t bits = s.bits;
  int bit_count = s.bit_count;
  int block_next = s.block_next;
  int code_width = s.code_width;
  int running_code = s.running_code;
  int widen_at = s.widen_at;
  int table_end = s.table_end;
  int last_code = s.last_code;
  const auto save = [&] {
    s.bits = bits;
    s.bit_count = bit_count;
    s.block_next = block_next;
    s.code_width = code_width;
    s.running_code = running_code;
    s.widen_at = widen_at;
    s.table_end = table_end;
    s.last_code = last_code;
  };
  bool ok = true;
  while (done < count) {
    if (bit_count < code_width) {
      if (s.block_size - block_next >= 8) {
        // Eight bytes at once: as many whole bytes as fit are taken, the rest seen again later.
        uint64_t word;
        std::memcpy(&word, s.block.data() + block_next, 8);
        bits |= word << bit_count;
        block_next += (63 - bit_count) >> 3;
        bit_count |= 56;
      } else {
        save();
        ok = Refill();
        bits = s.bits;
        bit_count = s.bit_count;
        block_next = s.block_next;
        if (!ok) break;
      }
    }
    const int code = static_cast<int>(bits & ((1u << code_width) - 1));
    bits >>= code_width;
    bit_count -= code_width;
    // giflib's count: past 2^width the code widens, up to 12 bits; at 12 bits the count stops at
    // kRunningCodeCap.
    if (++running_code > widen_at) {
      if (code_width < kMaxCodeWidth) {
        widen_at <<= 1;
        ++code_width;
      } else {
        running_code = kRunningCodeCap;
      }
    }
    const int next_free = running_code - 2;
    if (code >= clear_code) {
      if (code == clear_code) {
        code_width = initial_width;
        running_code = clear_code + 2;
        widen_at = 1 << code_width;
        table_end = clear_code + 2;
        last_code = -1;
        continue;
      }
      // The end code before the frame's last pixel; or a code not in the table that is not the
      // one being defined either.
      if (code == clear_code + 1 || (code >= table_end && (code != next_free || last_code < 0))) {
        ok = false;
        break;
      }
    }
    if (last_code >= 0 && next_free >= table_end) {
      // The new entry: the code before, and the first byte of this code's string, which, for the
      // code being defined, is the first byte of the code before.
      const int source = code == next_free ? last_code : code;
      const uint32_t last_length = LengthOf(entries[last_code]);
      entries[next_free] = MakeEntry(last_code, first_bytes[source], last_length + 1);
      first_bytes[next_free] = first_bytes[last_code];
      if (last_length < 4) {
        short_strings[next_free] =
            short_strings[last_code] | uint32_t{first_bytes[source]} << (8 * last_length);
      }
      table_end = next_free + 1;
    }
    last_code = code;
    const size_t length = LengthOf(entries[code]);
    if (length <= 4 && count - done >= 4) {
      // Four bytes stored whatever the length: those past the string are written over next.
      if (kWrite) std::memcpy(out + done, &short_strings[code], 4);
      done += length;
    } else if (length <= count - done) {
      if (kWrite) WriteString(code, length, out + done);
      done += length;
    } else {
      WriteString(code, length, s.pending.data());
      s.pending_begin = 0;
      s.pending_end = static_cast<int>(length);
      done += TakePending(kWrite ? out + done : nullptr, count - done);
    }
  }
  save();
  return ok;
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
