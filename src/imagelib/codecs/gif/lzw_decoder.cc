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

// The first eight bytes of a string `length` bytes long whose first eight are `head`, with `byte`
// added at its end.
constexpr uint64_t ExtendHead(uint64_t head, uint32_t length, uint8_t byte) {
  return length < 8 ? head | uint64_t{byte} << (8 * length) : head;
}

// The length of the string of a code past the table, taken as the code before: an entry defined
// after it gets length 0 (kUndefinedLength + 1), and so waits.
constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

// The heads are written to memory as they lie in a register, first byte lowest.
static_assert(std::endian::native == std::endian::little);

}  // namespace

void LzwDecoder::Start(int min_code_size, uint64_t position, LzwState& state) {
  state.clear_code = 1 << min_code_size;
  // The single-byte strings; with a minimum code size of 8 the clear code is 256, so every byte.
  for (int code = 0; code < state.clear_code; ++code) {
    state.prefixes[code] = 0;
    state.last_bytes[code] = static_cast<uint8_t>(code);
    state.lengths[code] = 1;
    state.heads[code] = static_cast<uint8_t>(code);
  }
  std::fill(state.lengths.begin() + state.clear_code, state.lengths.end(), 0);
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
  // Bits above bit_count may hold bytes a word load saw ahead; from here the bytes come one by one.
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

// Adds the string of `code`, `length` bytes long with head `head`, followed by `byte` as entry
// `at`.
void LzwDecoder::AddEntry(int code, uint32_t length, uint64_t head, uint8_t byte, int at) {
  state_.prefixes[at] = static_cast<uint16_t>(code);
  state_.last_bytes[at] = byte;
  state_.lengths[at] = static_cast<uint16_t>(length + 1);
  state_.heads[at] = ExtendHead(head, length, byte);
}

// Writes the string: its first eight bytes from its head, the rest backwards, from its last byte
// along the prefixes.
void LzwDecoder::WriteString(int code, size_t length, uint8_t* out) const {
  const uint64_t head = state_.heads[code];
  if (length < 8) {
    std::memcpy(out, &head, length);
    return;
  }
  std::memcpy(out, &head, 8);
  for (size_t i = length - 1; i >= 8; --i) {
    out[i] = state_.last_bytes[code];
    code = state_.prefixes[code];
  }
}

// A waiting entry read as a code: takes its string, and those of the entries it waits for, once
// the code at the end of that chain is defined. False when the chain reaches a code past the
// table's end, or loops (an entry defined as its own prefix), as giflib's trace of it fails.
bool LzwDecoder::Settle(int code, int table_end) {
  LzwState& s = state_;
  std::array<uint16_t, LzwState::kMaxCodes> chain;
  int count = 0;
  for (int at = code; s.lengths[at] == 0; at = s.prefixes[at]) {
    if (at <= s.clear_code + 1 || at >= table_end || count == LzwState::kMaxCodes) return false;
    chain[count++] = static_cast<uint16_t>(at);
  }
  while (count > 0) {
    const int at = chain[--count];
    const int prefix = s.prefixes[at];
    const uint32_t length = s.lengths[prefix];
    s.lengths[at] = static_cast<uint16_t>(length + 1);
    s.heads[at] = ExtendHead(s.heads[prefix], length, s.last_bytes[at]);
  }
  return true;
}

// A code the quick path does not take (not in the table, not the clear code, not the code being
// defined after a code with a string), after `last_code`, with the table ending at `table_end`:
//   - a waiting entry takes its string if it can (Settle), and is then read as any other code;
//   - a code past the next free entry, after a code with a string, makes up a pixel: entry
//     `table_end` becomes that string and the pixel, and the code stands for it;
//   - anything else is refused: the end code before the frame's last pixel, and any code right
//     after a clear code or a code past the table, as giflib cannot trace the code before there.
// The code's string goes to `out` (when not null), as much as `count` takes, and the rest to the
// pending bytes; returns how much went to `out`, or -1 when the code is refused. The table's end
// and the code before are left in the state.
int64_t LzwDecoder::TakeUnusualCode(int code, int last_code, uint32_t last_length,
                                    uint64_t last_head, int table_end, uint8_t* out,
                                    size_t count) {
  LzwState& s = state_;
  const bool after_string = last_code >= 0 && last_length != kUndefinedLength;
  int string_code = code;
  if (code < table_end) {
    if (code == s.clear_code + 1 || !Settle(code, table_end)) return -1;
    if (last_code >= 0 && table_end < LzwState::kMaxCodes) {
      AddEntry(last_code, last_length, last_head, static_cast<uint8_t>(s.heads[code]), table_end);
      ++table_end;
    }
  } else if (code > table_end && after_string) {
    AddEntry(last_code, last_length, last_head, LzwState::kMadeUpPixel, table_end);
    string_code = table_end++;
  } else {
    return -1;
  }
  const size_t length = s.lengths[string_code];
  WriteString(string_code, length, s.pending.data());
  s.pending_begin = 0;
  s.pending_end = static_cast<int>(length);
  s.table_end = table_end;
  s.last_code = code;
  return static_cast<int64_t>(TakePending(out, count));
}

size_t LzwDecoder::TakePending(uint8_t* out, size_t count) {
  LzwState& s = state_;
  const size_t taken = std::min(count, static_cast<size_t>(s.pending_end - s.pending_begin));
  if (out != nullptr) std::memcpy(out, s.pending.data() + s.pending_begin, taken);
  s.pending_begin += static_cast<int>(taken);
  return taken;
}

// The hot loop keeps the state's busy fields in locals: the compiler must take every byte written
// through `out` as a possible write to the state, and would load them again after each one. Only
// the fields used for every code are kept so, few enough to stay in registers; the tables and
// the sub-block are reached through the state. A code whose entry has length 0 (a clear or end
// code, the code being defined, or one not in the table) leaves the common path.
template <bool kWrite>
size_t LzwDecoder::RunQuick(uint8_t* out, size_t count, Stop& stop, int& unusual_code) {
  LzwState& s = state_;
  size_t left = count;
  uint8_t* next_out = out;
  uint64_t bits = s.bits;
  int bit_count = s.bit_count;
  int code_width = s.code_width;
  int running_code = s.running_code;
  int widen_at = s.widen_at;
  int table_end = s.table_end;
  int last_code = s.last_code;
  // The code before: its string's length and head, from which the next code's entry is made.
  uint32_t last_length = last_code >= 0 ? s.lengths[last_code] : 0;
  if (last_code >= 0 && last_length == 0) last_length = kUndefinedLength;
  uint64_t last_head = last_code >= 0 ? s.heads[last_code] : 0;
  const auto save = [&] {
    s.bits = bits;
    s.bit_count = bit_count;
    s.code_width = code_width;
    s.running_code = running_code;
    s.widen_at = widen_at;
    s.table_end = table_end;
    s.last_code = last_code;
  };
  stop = Stop::kDone;
  while (left > 0) {
    if (bit_count < code_width) {
      if (s.block_size - s.block_next >= 8) {
        // Eight bytes at once: as many whole bytes as fit are taken, the rest seen again later.
        uint64_t word;
        std::memcpy(&word, s.block.data() + s.block_next, 8);
        bits |= word << bit_count;
        s.block_next += (63 - bit_count) >> 3;
        bit_count |= 56;
      } else {
        save();
        const bool refilled = Refill();
        bits = s.bits;
        bit_count = s.bit_count;
        if (!refilled) {
          stop = Stop::kFailed;
          break;
        }
      }
    }
    // widen_at is 2 to the code width.
    const int code = static_cast<int>(bits & static_cast<uint64_t>(widen_at - 1));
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
    // This code's string: its length and head, read once, as the new entry may be stored over
    // where they lie for all the compiler knows.
    uint32_t length = s.lengths[code];
    uint64_t head;
    if (length == 0) [[unlikely]] {
      const int clear_code = s.clear_code;
      if (code == clear_code) {
        std::fill(s.lengths.begin() + clear_code + 2, s.lengths.begin() + table_end, 0);
        code_width = std::countr_zero(static_cast<unsigned>(clear_code)) + 1;
        running_code = clear_code + 2;
        widen_at = 1 << code_width;
        table_end = clear_code + 2;
        last_code = -1;
        continue;
      }
      if (code != table_end || last_code < 0 || last_length == kUndefinedLength) [[unlikely]] {
        stop = Stop::kUnusual;
        unusual_code = code;
        break;
      }
      // The code being defined: its string is the code before's, and that one's first byte.
      const uint8_t first = static_cast<uint8_t>(last_head);
      AddEntry(last_code, last_length, last_head, first, table_end);
      ++table_end;
      length = last_length + 1;
      head = ExtendHead(last_head, last_length, first);
    } else {
      head = s.heads[code];
      if (last_code >= 0 && table_end < LzwState::kMaxCodes) {
        // The new entry: the code before, and the first byte of this code's string; after a
        // code past the table, an entry that waits for it.
        AddEntry(last_code, last_length, last_head, static_cast<uint8_t>(head), table_end);
        ++table_end;
      }
    }
    last_code = code;
    last_length = length;
    last_head = head;
    if (last_length <= 8 && left >= 8) {
      // Eight bytes stored whatever the length: those past the string are written over next.
      if constexpr (kWrite) {
        std::memcpy(next_out, &last_head, 8);
        next_out += last_length;
      }
      left -= last_length;
    } else if (last_length <= left) {
      if constexpr (kWrite) {
        WriteString(code, last_length, next_out);
        next_out += last_length;
      }
      left -= last_length;
    } else {
      WriteString(code, last_length, s.pending.data());
      s.pending_begin = 0;
      s.pending_end = static_cast<int>(last_length);
      TakePending(next_out, left);
      left = 0;
    }
  }
  save();
  return count - left;
}

// The quick loop, stepping aside for each code it does not take.
template <bool kWrite>
bool LzwDecoder::Run(uint8_t* out, size_t count) {
  size_t done = TakePending(kWrite ? out : nullptr, count);
  while (done < count) {
    Stop stop = Stop::kDone;
    int code = 0;
    done += RunQuick<kWrite>(kWrite ? out + done : nullptr, count - done, stop, code);
    if (stop == Stop::kDone) return true;
    if (stop == Stop::kFailed) return false;
    const LzwState& s = state_;
    const int last_code = s.last_code;
    uint32_t last_length = last_code >= 0 ? s.lengths[last_code] : 0;
    if (last_code >= 0 && last_length == 0) last_length = kUndefinedLength;
    const uint64_t last_head = last_code >= 0 ? s.heads[last_code] : 0;
    const int64_t taken = TakeUnusualCode(code, last_code, last_length, last_head, s.table_end,
                                          kWrite ? out + done : nullptr, count - done);
    if (taken < 0) return false;
    done += static_cast<size_t>(taken);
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
