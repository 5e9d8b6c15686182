/*
 * Turns DHT tables into the forms the bit reader decodes with. AssignCodes gives each listed value
 * its canonical code, in list order. BuildTable turns these codes into per-length maximum codes
 * and value offsets, a kLookBits-bit lookup of short codes, and a table that pairs a code with its
 * magnitude bits. BuildAcSkipTable packs runs of whole AC symbols into kSkipBits-bit steps for
 * passing over coefficients. StandardTable supplies the annex K tables for slots 0 and 1.
 */
#include "imagelib/codecs/jpeg/bitstream/jpeg_huffman_tables.h"

#include <algorithm>

namespace pixnib {
namespace {

// The canonical codes of a table's values, in the order the values are listed; false on a code
// space overrun.
bool AssignCodes(const HuffmanTable& table, std::array<uint8_t, 257>& sizes,
                 std::array<uint32_t, 257>& codes, int& count) {
  count = 0;
  for (int length = 1; length <= 16; ++length) {
    // Refusing more than 256 codes here keeps `sizes` within bounds, with room for the end mark.
    if (count + table.counts[length] > 256) return false;
    for (int i = 0; i < table.counts[length]; ++i) sizes[count++] = static_cast<uint8_t>(length);
  }
  // The 0 after the last length marks the end for the loop below, which is why the arrays hold
  // 257.
  sizes[count] = 0;
  uint32_t code = 0;
  // Starting at the first used length skips shorter lengths that have no codes. With no codes at
  // all, sizes[0] is 0 and nothing is assigned.
  int size = sizes[0];
  for (int p = 0; sizes[p] != 0;) {
    while (sizes[p] == size) codes[p++] = code++;
    // code is now one past this length's last code, so reaching 1 << size means that code was all
    // ones, which is refused. Two 1-bit codes, 0 and 1, leave code 2 == 1 << 1.
    if (code >= (uint32_t{1} << size)) return false;
    // Moving to the next length doubles the next code. Counts of two 2-bit codes and one 3-bit
    // code give 00, 01, then 100.
    code <<= 1;
    ++size;
  }
  return true;
}

// The tables libjpeg takes for slots 0 and 1 that no DHT segment defines (as Motion JPEG frames
// leave them out): those of the JPEG standard's annex K.
struct StandardTableData {
  // Counts for lengths 1 to 16 start at index 0 here; StandardTable shifts them to HuffmanTable's
  // counts, which start at index 1.
  std::array<uint8_t, 16> counts;
  // 162 is the sum of the AC counts; the DC lists leave the rest zero.
  std::array<uint8_t, 162> values;
};
constexpr StandardTableData kLumaDc = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};
constexpr StandardTableData kLumaAc = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
     0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1,
     0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26,
     0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46,
     0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
     0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84,
     0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
     0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
     0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
     0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
constexpr StandardTableData kChromaDc = {
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};
constexpr StandardTableData kChromaAc = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
     0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52,
     0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19,
     0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82,
     0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
     0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
     0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
     0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

}  // namespace

HuffmanTable StandardTable(bool dc, int index) {
  const StandardTableData& data =
      dc ? (index == 0 ? kLumaDc : kChromaDc) : (index == 0 ? kLumaAc : kChromaAc);
  HuffmanTable table;
  table.defined = true;
  // counts[0] stays 0, since lengths start at 1.
  std::copy(data.counts.begin(), data.counts.end(), table.counts.begin() + 1);
  std::copy(data.values.begin(), data.values.end(), table.values.begin());
  return table;
}

bool BuildTable(const HuffmanTable& table, bool dc, DecodingTable& out) {
  std::array<uint8_t, 257> sizes{};
  std::array<uint32_t, 257> codes{};
  int count = 0;
  if (!AssignCodes(table, sizes, codes, count)) return false;
  int p = 0;
  for (int length = 1; length <= 16; ++length) {
    if (table.counts[length] != 0) {
      // A code of this length plus value_offset gives its index in values. With codes 00, 01, 100:
      // length 2 has offset 0 and max_code 1; length 3 has p 2 and code 4, so offset -2 and
      // max_code 4, and code 100 maps to 4 - 2 = 2.
      out.value_offset[length] = p - static_cast<int32_t>(codes[p]);
      p += table.counts[length];
      out.max_code[length] = static_cast<int32_t>(codes[p - 1]);
    } else {
      // No code has this length, and -1 lies below every code.
      out.max_code[length] = -1;
    }
  }
  // The entry past length 16 lies above any 16-bit code.
  out.max_code[17] = 0xFFFFF;
  out.values = table.values;
  // Entries left at 0 (length 0) are bit patterns whose code is longer than kLookBits, or that
  // match no code.
  out.lookup.fill(0);
  p = 0;
  for (int length = 1; length <= kLookBits; ++length) {
    for (int i = 0; i < table.counts[length]; ++i, ++p) {
      // A code fills every index that begins with it: with kLookBits 9, the 3-bit code 100 fills
      // the 64 indices 256 to 319.
      const uint32_t first = codes[p] << (kLookBits - length);
      for (uint32_t fill = 0; fill < (uint32_t{1} << (kLookBits - length)); ++fill) {
        out.lookup[first | fill] = static_cast<uint16_t>((length << 8) | table.values[p]);
      }
    }
  }
  for (uint32_t index = 0; index < out.lookup.size(); ++index) {
    const int length = out.lookup[index] >> 8;
    const int symbol = out.lookup[index] & 0xFF;
    const int size = symbol & 15;
    // The entry stays 0 where no short code starts the index, or where the magnitude bits run past
    // its 9 bits.
    if (length == 0 || length + size > kLookBits) {
      out.with_value[index] = 0;
      continue;
    }
    // The magnitude bits follow the code. With length 3, size 2 and index 304, 304 >> 4 is 19, and
    // 19 & 3 is 3, giving +3 over 5 bits; raw 1 would give -2.
    const int raw = static_cast<int>(index >> (kLookBits - length - size)) & ((1 << size) - 1);
    const int value = size == 0 ? 0 : SignedValue(raw, size);
    // The bits used are at least 1, so a filled entry is never 0.
    out.with_value[index] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16 |
                                                 static_cast<uint32_t>(symbol) << 8 |
                                                 static_cast<uint32_t>(length + size));
  }
  if (dc) {
    for (int i = 0; i < count; ++i) {
      // DC symbols are magnitude sizes. This check runs after `out` is filled, so `out` already
      // holds the built table when false is returned.
      if (table.values[i] > 15) return false;
    }
  }
  return true;
}

void BuildAcSkipTable(const HuffmanTable& table, AcSkipTable& out) {
  std::array<uint8_t, 257> sizes{};
  std::array<uint32_t, 257> codes{};
  int count = 0;
  // The result is ignored: the table is expected to have passed BuildTable already.
  AssignCodes(table, sizes, codes, count);
  // First one symbol for each index: its code's length, magnitude bits and move (0: none).
  struct Symbol {
    uint8_t length = 0;
    uint8_t size = 0;
    uint8_t advance = 0;
  };
  std::array<Symbol, 1 << kSkipBits> first{};
  // Codes come in length order, so the loop stops at the first code longer than kSkipBits; the
  // indices such codes start keep length 0.
  for (int p = 0; p < count && sizes[p] <= kSkipBits; ++p) {
    const int length = sizes[p];
    const int size = table.values[p] & 15;
    const int run = table.values[p] >> 4;
    // The move covers the zero run and the coefficient. For size 0, run 15 (ZRL) moves 16, and any
    // other run ends the block, marked 64. Symbol 0x21, for example, moves 3.
    int advance = run + 1;
    if (size == 0) advance = run == 15 ? 16 : 64;
    const uint32_t start = codes[p] << (kSkipBits - length);
    for (uint32_t fill = 0; fill < (uint32_t{1} << (kSkipBits - length)); ++fill) {
      first[start | fill] = {static_cast<uint8_t>(length), static_cast<uint8_t>(size),
                             static_cast<uint8_t>(advance)};
    }
  }
  // Then as many more as the index shows whole: a further code must lie inside the index's bits,
  // read from where the symbols before it end (the bits beyond the index are zeros here).
  constexpr uint32_t kIndexMask = (uint32_t{1} << kSkipBits) - 1;
  for (uint32_t index = 0; index <= kIndexMask; ++index) {
    int used = 0;
    int advance = 0;
    int before_last = 127;  // no symbol yet
    while (used < kSkipBits) {
      // Shifting by `used` brings the next code's bits to the top, with zeros after them. A match
      // that relies on those zeros is rejected by the length check below.
      const Symbol symbol = first[(index << used) & kIndexMask];
      if (symbol.length == 0 || used + symbol.length > kSkipBits) break;
      // The move before a later symbol must leave it room in a block that has moved at least 1.
      if (before_last != 127 && (advance > 62 || advance + symbol.advance > 127)) break;
      before_last = before_last == 127 ? 0 : advance;
      // The last symbol's magnitude bits may run past kSkipBits, up to kMaxStepBits in all; the
      // loop condition then ends the walk.
      used += symbol.length + symbol.size;
      advance += symbol.advance;
      if (symbol.advance == 64) break;  // end of block
    }
    // An index with no whole symbol gets a zero step, whose limit 0 keeps it from being taken.
    // Symbols of 2+1 bits moving 1 and 3+2 bits moving 3 give used 8, advance 4 and limit 63.
    out.steps[index] = before_last == 127
                           ? AcStep{}
                           : AcStep{static_cast<uint8_t>(used), static_cast<uint8_t>(advance),
                                    static_cast<uint8_t>(64 - before_last), 0};
  }
}

}  // namespace pixnib
