/*
 * Writes deflate bit fields least significant bit first into a byte string, and Huffman codes most
 * significant bit first. Block headers come from DynamicHeader or CodeLengthCodeHeader, and
 * symbols from Symbol. The caller mixes these with raw Bits and Bytes calls to hand-build streams.
 */
#include "support/deflate_writer.h"

#include <algorithm>

namespace pixnib::test {
namespace {

// The order in which deflate stores the 3-bit lengths of the code-length alphabet's symbols 0 to
// 18.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

CodeLengths SparseLengths(size_t size, std::initializer_list<std::pair<int, int>> coded) {
  CodeLengths lengths(size, 0);
  // at() throws for a symbol outside `size` rather than growing the set.
  for (const auto& [symbol, length] : coded) lengths.at(symbol) = static_cast<uint8_t>(length);
  return lengths;
}

void DeflateWriter::Bits(uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    // A new zero byte is started only when the last one is full or alignment reset the count. That
    // is why unused high bits of the last byte stay zero. Example: Bits(5, 3) on an empty writer
    // gives the byte 0x05 with bit_count_ 3.
    if (bit_count_ == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(bytes_.back() | ((value >> i) & 1) << bit_count_);
    bit_count_ = (bit_count_ + 1) & 7;
  }
}

void DeflateWriter::CodeLengthCodeHeader(bool final, const std::array<uint8_t, 19>& lengths) {
  Bits(final ? 1 : 0, 1);
  // Block type 2, dynamic codes, after the final-block bit.
  Bits(2, 2);
  // The counts are left for the caller's lengths: the most of each.
  Bits(286 - 257, 5);
  Bits(30 - 1, 5);
  Bits(19 - 4, 4);
  for (const uint8_t symbol : kCodeLengthOrder) Bits(lengths[symbol], 3);
}

void DeflateWriter::DynamicHeader(bool final, const CodeLengths& literals,
                                  const CodeLengths& distances) {
  Bits(final ? 1 : 0, 1);
  Bits(2, 2);
  // literals.size() must be 257 to 286 and distances.size() 1 to 30, or the 5-bit fields take
  // wrapped values.
  Bits(static_cast<uint32_t>(literals.size() - 257), 5);
  Bits(static_cast<uint32_t>(distances.size() - 1), 5);
  Bits(19 - 4, 4);
  // Lengths 0 to 15 with 4-bit codes: a complete set, each code the length itself.
  for (const uint8_t symbol : kCodeLengthOrder) Bits(symbol < 16 ? 4 : 0, 3);
  CodeLengths all = literals;
  all.insert(all.end(), distances.begin(), distances.end());
  const CodeLengths sixteen(16, 4);
  // With every one of the sixteen lengths at 4 bits, each canonical code equals its symbol. A
  // length of 7 is written as 0111, and any length above 15 throws in at().
  for (const uint8_t length : all) Symbol(sixteen, length);
}

void DeflateWriter::Symbol(const CodeLengths& lengths, int symbol) {
  std::array<uint32_t, 17> next = {};
  std::array<uint32_t, 16> counts = {};
  for (const uint8_t length : lengths) ++counts[length];
  // Symbols without a code must not take code space.
  counts[0] = 0;
  // next[L] becomes the first canonical code of length L. Example: lengths {2, 1, 3, 3} give
  // next[2] = 2 and next[3] = 6, so the symbols get 10, 0, 110 and 111.
  for (int bits = 1; bits <= 15; ++bits) next[bits + 1] = (next[bits] + counts[bits]) << 1;
  const int length = lengths.at(symbol);
  uint32_t code = next[length];
  // Codes of one length are handed out in symbol order, so the symbol's code is offset by the
  // earlier symbols sharing its length.
  for (int s = 0; s < symbol; ++s) code += lengths[s] == length ? 1 : 0;
  // A Huffman code goes first bit first, its highest.
  for (int i = length - 1; i >= 0; --i) Bits(code >> i & 1, 1);
}

std::string DeflateWriter::Finish() const { return bytes_; }

}  // namespace pixnib::test
