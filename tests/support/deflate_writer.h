// Deflate streams built bit by bit, for the block headers no encoder writes: code sets that are
// incomplete or over-subscribed, codes of every length up to the longest, symbols a code set
// holds but the format leaves undefined.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pixnib::test {

// A code set: the code length of each symbol, 0 for a symbol without a code.
using CodeLengths = std::vector<uint8_t>;

// `size` lengths, all 0 but those given as {symbol, length}.
CodeLengths SparseLengths(size_t size, std::initializer_list<std::pair<int, int>> coded);

class DeflateWriter {
 public:
  // `count` bits of `value`, lowest first, as deflate packs its fields.
  void Bits(uint32_t value, int count);
  // A block header with codes of its own, `literals` (257 to 286 lengths) and `distances` (1 to
  // 30). The lengths are written with a code-length code of the sixteen lengths, 4 bits each.
  void DynamicHeader(bool final, const CodeLengths& literals, const CodeLengths& distances);
  // Only the start of such a header, up to its code-length code, whose 19 lengths are given in
  // symbol order; the lengths that would follow are left to the caller.
  void CodeLengthCodeHeader(bool final, const std::array<uint8_t, 19>& code_length_lengths);
  // `symbol`'s canonical code in the set `lengths` (which must give it one).
  void Symbol(const CodeLengths& lengths, int symbol);
  // Zero bits up to the next byte, as before a stored block's lengths.
  void AlignToByte() { bit_count_ = 0; }
  void Bytes(const std::string& bytes) { bytes_ += bytes; }
  // The bytes, the last one filled up with zero bits.
  std::string Finish() const;

 private:
  std::string bytes_;
  int bit_count_ = 0;  // bits used in the last byte, 0 to 7
};

}  // namespace pixnib::test
