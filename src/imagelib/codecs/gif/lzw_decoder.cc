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
  state.quick_end = state.table_end;
  state.last_code = -1;
  state.waiting = 0;
  state.listed = false;
  state.first_waiter.fill(0);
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

// Adds the string of `code`, `length` bytes long with head `head`, followed by `byte` as entry
// `at`.
void LzwDecoder::AddEntry(int code, uint32_t length, uint64_t head, uint8_t byte, int at) {
  state_.prefixes[at] = static_cast<uint16_t>(code);
  state_.last_bytes[at] = byte;
  state_.lengths[at] = static_cast<uint16_t>(length + 1);
  state_.heads[at] = ExtendHead(head, length, byte);
}

// Defines the entry at the table's end where the quick path does not: for the code just read,
// whose string starts with `byte`, after the code before. Nothing right after a clear code or in a
// full table. After a code past the next free entry the code before is not defined, and the entry
// waits for it; defined as its own prefix, it never settles, as giflib never ends its trace.
void LzwDecoder::DefineAside(uint8_t byte) {
  LzwState& s = state_;
  const int at = s.table_end;
  const int prefix = s.last_code;
  if (prefix >= 0 && at < LzwState::kMaxCodes) {
    const uint32_t length = s.lengths[prefix];
    if (length > 0) {
      AddEntry(prefix, length, s.heads[prefix], byte, at);
      Settle(at);
    } else {
      s.prefixes[at] = static_cast<uint16_t>(prefix);
      s.last_bytes[at] = byte;
      if (prefix != at) {
        s.next_waiter[at] = s.first_waiter[prefix];
        s.first_waiter[prefix] = static_cast<uint16_t>(at);
        ++s.waiting;
        s.listed = true;
      }
    }
    ++s.table_end;
  }
  s.quick_end = s.waiting > 0 ? s.table_end : LzwState::kMaxCodes;
}

// For a code past the next free entry, after a defined code: the entry at the table's end becomes
// that code's string followed by the made-up pixel, which is also the string the code stands for.
void LzwDecoder::DefineMadeUp() {
  LzwState& s = state_;
  const int at = s.table_end;
  AddEntry(s.last_code, s.lengths[s.last_code], s.heads[s.last_code], LzwState::kMadeUpPixel, at);
  ++s.table_end;
  Settle(at);
  // The next entry takes the undefined code as its prefix.
  s.quick_end = s.table_end;
}

// `code` is defined: the entries that wait for it, and those that wait for them, take their
// strings. Each entry is on one list, so each is settled once.
void LzwDecoder::Settle(int code) {
  LzwState& s = state_;
  if (s.waiting == 0 || s.first_waiter[code] == 0) return;
  std::array<uint16_t, LzwState::kMaxCodes> settled;
  int count = 0;
  settled[count++] = static_cast<uint16_t>(code);
  while (count > 0) {
    const int prefix = settled[--count];
    const uint32_t length = s.lengths[prefix];
    const uint64_t head = s.heads[prefix];
    for (int entry = s.first_waiter[prefix]; entry != 0; entry = s.next_waiter[entry]) {
      s.lengths[entry] = static_cast<uint16_t>(length + 1);
      s.heads[entry] = ExtendHead(head, length, s.last_bytes[entry]);
      --s.waiting;
      settled[count++] = static_cast<uint16_t>(entry);
    }
    s.first_waiter[prefix] = 0;
  }
}

// A clear code drops the waiting entries with the rest of the table.
void LzwDecoder::DropWaiting() {
  LzwState& s = state_;
  s.first_waiter.fill(0);
  s.waiting = 0;
  s.listed = false;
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
bool LzwDecoder::Run(uint8_t* out, size_t count) {
  LzwState& s = state_;
  const size_t taken = TakePending(kWrite ? out : nullptr, count);
  size_t left = count - taken;
  uint8_t* next_out = kWrite ? out + taken : nullptr;
  uint64_t bits = s.bits;
  int bit_count = s.bit_count;
  int code_width = s.code_width;
  int running_code = s.running_code;
  int widen_at = s.widen_at;
  int table_end = s.table_end;
  int last_code = s.last_code;
  // The code before: its string's length and head, from which the next code's entry is made.
  uint32_t last_length = last_code >= 0 ? s.lengths[last_code] : 0;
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
  // Hands out the string of `string_code`, `length` bytes whose first eight are `head`; what
  // does not fit is kept pending.
  const auto put = [&](int string_code, uint32_t length, uint64_t head) {
    if (length <= 8 && left >= 8) {
      // Eight bytes stored whatever the length: those past the string are written over next.
      if constexpr (kWrite) {
        std::memcpy(next_out, &head, 8);
        next_out += length;
      }
      left -= length;
    } else if (length <= left) {
      if constexpr (kWrite) {
        WriteString(string_code, length, next_out);
        next_out += length;
      }
      left -= length;
    } else {
      WriteString(string_code, length, s.pending.data());
      s.pending_begin = 0;
      s.pending_end = static_cast<int>(length);
      TakePending(next_out, left);
      left = 0;
    }
  };
  bool ok = true;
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
        ok = Refill();
        bits = s.bits;
        bit_count = s.bit_count;
        if (!ok) break;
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
        s.quick_end = table_end;
        if (s.listed) DropWaiting();
        last_code = -1;
        last_length = 0;
        continue;
      }
      // Refused: any code right after a clear code or a code past the next free entry, the end
      // code before the frame's last pixel, and a waiting entry.
      if (last_length == 0 || code < table_end) {
        ok = false;
        break;
      }
      if (code > table_end) {
        save();
        DefineMadeUp();
        table_end = s.table_end;
        put(table_end - 1, s.lengths[table_end - 1], s.heads[table_end - 1]);
        last_code = code;
        last_length = 0;
        last_head = 0;
        continue;
      }
      // The code being defined: its string is the code before's, and that one's first byte.
      const uint8_t first = static_cast<uint8_t>(last_head);
      if (table_end < s.quick_end) {
        AddEntry(last_code, last_length, last_head, first, table_end);
        ++table_end;
      } else {
        save();
        DefineAside(first);
        table_end = s.table_end;
      }
      length = last_length + 1;
      head = ExtendHead(last_head, last_length, first);
    } else {
      head = s.heads[code];
      // The new entry: the code before, and the first byte of this code's string.
      if (table_end < s.quick_end) {
        AddEntry(last_code, last_length, last_head, static_cast<uint8_t>(head), table_end);
        ++table_end;
      } else if (table_end < LzwState::kMaxCodes) {
        save();
        DefineAside(static_cast<uint8_t>(head));
        table_end = s.table_end;
      }
    }
    last_code = code;
    last_length = length;
    last_head = head;
    put(code, length, head);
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
