/*
 * Builds Huffman decoding structures for a JPEG scan and reads its entropy-coded bytes. Canonical
 * codes are assigned per table and become either per-length max codes and value offsets plus a
 * kLookBits-bit lookup for decoding, or a kSkipBits-bit step table for passing AC coefficients
 * without their values. BitReader::Fill moves bytes from a ByteCursor into a 64-bit window,
 * dropping stuffed zeros and stopping at the first marker, which it keeps in unread_marker_.
 */
#include "imagelib/codecs/jpeg_entropy.h"

namespace pixnib {
namespace {

// The canonical codes of a table's values, in the order the values are listed; false on a code
// space overrun.
bool AssignCodes(const HuffmanTable& table, std::array<uint8_t, 257>& sizes,
                 std::array<uint32_t, 257>& codes, int& count) {
  count = 0;
  for (int length = 1; length <= 16; ++length) {
    // At most 256 values fit, so one slot of the 257 stays for the terminating zero.
    if (count + table.counts[length] > 256) return false;
    for (int i = 0; i < table.counts[length]; ++i) sizes[count++] = static_cast<uint8_t>(length);
  }
  // No code has length 0, so this zero ends the walk below.
  sizes[count] = 0;
  uint32_t code = 0;
  int size = sizes[0];
  for (int p = 0; sizes[p] != 0;) {
    while (sizes[p] == size) codes[p++] = code++;
    // Codes of one length are consecutive; reaching 2^size means the last needed more bits, e.g.
    // three length-1 codes leave code at 2.
    if (code >= (uint32_t{1} << size)) return false;
    // Each longer length starts just after the shorter codes, shifted one bit left.
    code <<= 1;
    ++size;
  }
  return true;
}

}  // namespace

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

bool BuildTable(const HuffmanTable& table, bool dc, DecodingTable& out) {
  std::array<uint8_t, 257> sizes{};
  std::array<uint32_t, 257> codes{};
  int count = 0;
  if (!AssignCodes(table, sizes, codes, count)) return false;
  int p = 0;
  for (int length = 1; length <= 16; ++length) {
    if (table.counts[length] != 0) {
      // Adding a code of this length to value_offset gives its index in values, since codes of one
      // length are consecutive.
      out.value_offset[length] = p - static_cast<int32_t>(codes[p]);
      p += table.counts[length];
      out.max_code[length] = static_cast<int32_t>(codes[p - 1]);
    } else {
      out.max_code[length] = -1;
    }
  }
  // Above any code of 16 bits.
  out.max_code[17] = 0xFFFFF;
  out.values = table.values;
  out.lookup.fill(0);
  p = 0;
  for (int length = 1; length <= kLookBits; ++length) {
    for (int i = 0; i < table.counts[length]; ++i, ++p) {
      // Every kLookBits-bit window starting with this code maps to it, the length in the high byte
      // and the value in the low; entries left 0 belong to longer codes.
      const uint32_t first = codes[p] << (kLookBits - length);
      for (uint32_t fill = 0; fill < (uint32_t{1} << (kLookBits - length)); ++fill) {
        out.lookup[first | fill] = static_cast<uint16_t>((length << 8) | table.values[p]);
      }
    }
  }
  if (dc) {
    for (int i = 0; i < count; ++i) {
      // A DC value is the bit count of the difference; above 15 the table is refused.
      if (table.values[i] > 15) return false;
    }
  }
  return true;
}

void BuildAcSkipTable(const HuffmanTable& table, AcSkipTable& out) {
  std::array<uint8_t, 257> sizes{};
  std::array<uint32_t, 257> codes{};
  int count = 0;
  AssignCodes(table, sizes, codes, count);
  out.steps.fill(0);
  // Sizes ascend, so the first code longer than kSkipBits ends the loop.
  for (int p = 0; p < count && sizes[p] <= kSkipBits; ++p) {
    const int length = sizes[p];
    const int size = table.values[p] & 15;
    const int run = table.values[p] >> 4;
    int advance = run + 1;
    // Run 15 with size 0 passes 16 coefficients; other size-0 symbols end the block, counted as
    // 64.
    if (size == 0) advance = run == 15 ? 16 : 64;
    const int bits = length + size;
    const uint32_t first = codes[p] << (kSkipBits - length);
    for (uint32_t fill = 0; fill < (uint32_t{1} << (kSkipBits - length)); ++fill) {
      // Bits to skip sit in the low 5 bits and the advance above, e.g. symbol 0x21 with a 4-bit
      // code: 5 | 3 << 5.
      out.steps[first | fill] = static_cast<uint16_t>(bits | advance << 5);
    }
  }
}

bool BitReader::DecodeAc(const DecodingTable& table, int16_t* block) {
  for (int k = 1; k < 64; ++k) {
    int symbol = 0;
    if (!Decode(table, symbol)) return false;
    const int size = symbol & 15;
    const int run = symbol >> 4;
    if (size == 0) {
      if (run != 15) break;  // end of block
      // With the loop's ++k, sixteen zeros are passed.
      k += 15;
      continue;
    }
    k += run;
    int32_t value = 0;
    if (!Value(size, value)) return false;
    // A run past the end lands on the last coefficient rather than outside the block.
    block[kNaturalOrder[static_cast<size_t>(std::min(k, 63))]] = static_cast<int16_t>(value);
  }
  return true;
}

void BitReader::Fill() {
  if (ended_) return;
  count_ = bytes_.TakeUpToFf(bits_, count_);
  // A byte goes in while it fits below bit 64: at count_ 56 it takes bits 7 to 0.
  while (count_ <= 56 && !ended_) {
    uint8_t byte;
    if (!bytes_.Next(byte)) {
      ended_ = true;
      return;
    }
    if (byte == 0xFF) {
      uint8_t next;
      do {
        if (!bytes_.Next(next)) {
          ended_ = true;
          return;
        }
      } while (next == 0xFF);
      // FF 00 is a stuffed data byte 0xFF; any other code is a marker and ends the data.
      if (next != 0) {
        unread_marker_ = next;
        ended_ = true;
        return;
      }
    }
    // Bits fill from the top, the oldest at bit 63.
    bits_ |= uint64_t{byte} << (56 - count_);
    count_ += 8;
  }
}

}  // namespace pixnib
