// The Huffman tables of a JPEG file: as a DHT segment defines them, and in the forms the bit reader
// decodes with, built and checked as libjpeg builds and checks them.
#pragma once

#include <array>
#include <cstdint>

namespace pixnib {

// A Huffman table as a DHT segment gives it.
struct HuffmanTable {
  bool defined = false;
  std::array<uint8_t, 17> counts{};  // codes of each length 1 to 16
  std::array<uint8_t, 256> values{};
};

// Where the k-th coefficient of a block's zigzag sequence sits in the 8 x 8 block.
inline constexpr std::array<uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The standard table for slot 0 or 1, which libjpeg takes where no DHT segment defines one.
HuffmanTable StandardTable(bool dc, int index);

inline constexpr int kLookBits = 9;

// The decoding form of a table, built and checked as libjpeg builds it.
struct DecodingTable {
  std::array<int32_t, 18> max_code{};  // largest code of each length, -1 for none
  std::array<int32_t, 18> value_offset{};
  std::array<uint8_t, 256> values{};
  // For codes of up to kLookBits bits: (length << 8) | value, indexed by the next kLookBits bits.
  std::array<uint16_t, 1 << kLookBits> lookup{};
  // Where a code and the magnitude bits after it both lie within the next kLookBits bits: the
  // bits they take | symbol << 8 | the signed magnitude << 16; else 0.
  std::array<int32_t, 1 << kLookBits> with_value{};
};

// A value's `size` (1 to 15) magnitude bits as a signed number: with the top bit clear, it is
// negative. Without a branch, which half the DC differences would mispredict.
inline int32_t SignedValue(int raw, int size) {
  const int32_t positive = (raw >> (size - 1)) & 1;
  return raw + ((positive - 1) & (1 - (1 << size)));
}

// False where libjpeg refuses the table: too many codes, a code space overrun, or (for a DC
// table) a value above 15.
bool BuildTable(const HuffmanTable& table, bool dc, DecodingTable& out);

inline constexpr int kSkipBits = 12;
// The most bits one step takes: symbols whose codes lie within kSkipBits bits, the last one's
// magnitude bits (up to 15) after them.
inline constexpr int kMaxStepBits = kSkipBits + 15;

// For stepping over a block's AC coefficients without their values. Indexed by the next
// kSkipBits bits, each entry steps over as many whole symbols (code and magnitude bits) as those
// bits show, ending at an end of block. The step may be taken only at a place in the block below
// `limit`, which leaves the last symbol inside the block; elsewhere (and for a code longer than
// kSkipBits, whose entry has limit 0) one symbol is decoded the ordinary way. One byte a field, so
// that each is read with one load.
struct AcStep {
  uint8_t used;     // the bits the symbols take
  uint8_t advance;  // how far they move in the block in all (64 or more ends it)
  uint8_t limit;    // 64 less the move of the symbols before the last
  uint8_t unused;
};
struct AcSkipTable {
  std::array<AcStep, 1 << kSkipBits> steps{};
};

// For a table that BuildTable accepted.
void BuildAcSkipTable(const HuffmanTable& table, AcSkipTable& out);

}  // namespace pixnib
