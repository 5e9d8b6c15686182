#include "imagelib/codecs/png/deflate_check.h"

#include <algorithm>
#include <cstring>

namespace pixnib {
namespace {

template <int kRootBits>
using Code = DeflateCheck::Code<kRootBits>;

constexpr int kMaxCodeBits = 15;
// Enough for any one literal, or length and distance with their extra bits.
constexpr int kItemBits = 15 + 5 + 15 + 13;

constexpr int kEndOfBlock = 256;
constexpr int kMaxLiteralCodes = 286;
constexpr int kMaxDistanceCodes = 30;
constexpr int kCodeLengthCodes = 19;

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a header gives the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A root entry: the code's length (bits 0-3), the bits it takes with its extra bits (bits 4-8),
// its symbol (bits 16-24) and what the symbol is (bits 28-29); 0 for a bit pattern no code starts
// with; kLong for one that begins codes longer than the root.
enum Kind : uint32_t {
  kPlain = 0,    // a literal, a distance, or a code-length symbol
  kLength = 1,   // a literal/length symbol that starts a match
  kEnd = 2,      // the end of the block
  kInvalid = 3,  // a symbol zlib's tables mark invalid
};
constexpr uint32_t kLong = 0x80000000;
constexpr uint32_t kKindShift = 28;

enum class CodeKind { kCodeLengths, kLiterals, kDistances };

constexpr uint32_t MakeEntry(CodeKind code_kind, int symbol, int length) {
  Kind kind = kPlain;
  int extra = 0;
  if (code_kind == CodeKind::kLiterals && symbol >= kEndOfBlock) {
    kind = symbol == kEndOfBlock ? kEnd : symbol < kMaxLiteralCodes ? kLength : kInvalid;
    if (kind == kLength) extra = kLengthExtra[symbol - kEndOfBlock - 1];
  } else if (code_kind == CodeKind::kDistances) {
    kind = symbol < kMaxDistanceCodes ? kPlain : kInvalid;
    if (kind == kPlain) extra = kDistanceExtra[symbol];
  }
  return static_cast<uint32_t>(length | (length + extra) << 4 | symbol << 16) | kind << kKindShift;
}

constexpr int LengthOf(uint32_t entry) { return static_cast<int>(entry & 15); }
constexpr int BitsOf(uint32_t entry) { return static_cast<int>(entry >> 4 & 31); }
constexpr int SymbolOf(uint32_t entry) { return static_cast<int>(entry >> 16 & 0x1FF); }
constexpr Kind KindOf(uint32_t entry) { return static_cast<Kind>(entry >> kKindShift & 3); }
// A plain symbol of a code no longer than the root: entries 1 to kPlainEnd - 1.
constexpr uint32_t kPlainEnd = uint32_t{1} << kKindShift;


// Builds `code` from the lengths of its symbols, as zlib's inflate_table judges them: an
// over-subscribed set is refused; so is an incomplete one, except a literal/length or distance
// code of one symbol of one bit. A code of no symbols is taken (zlib fails only when it is used),
// but for the code-length code: its every symbol would then be read as length 0, and the block
// refused for want of an end-of-block code.
template <int kRootBits>
bool BuildCode(const uint8_t* lengths, int count, CodeKind kind, Code<kRootBits>& code) {
  std::array<uint16_t, kMaxCodeBits + 1> counts = {};
  for (int symbol = 0; symbol < count; ++symbol) ++counts[lengths[symbol]];
  int longest = kMaxCodeBits;
  while (longest > 0 && counts[longest] == 0) --longest;
  code.root.fill(0);
  code.counts = counts;
  code.counts[0] = 0;
  if (longest == 0) return kind != CodeKind::kCodeLengths;
  int left = 1;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    left = (left << 1) - counts[bits];
    if (left < 0) return false;
  }
  if (left > 0 && (kind == CodeKind::kCodeLengths || longest != 1)) return false;

  std::array<uint16_t, kMaxCodeBits + 2> offsets = {};
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) offsets[bits + 1] = offsets[bits] + counts[bits];
  for (int symbol = 0; symbol < count; ++symbol) {
    if (lengths[symbol] != 0) code.symbols[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
  }
  // The codes in order, each as it is read (first bit lowest): the next code is this one plus one
  // counted from its far end, and a longer code goes on from a shorter one's value.
  const int coded = offsets[kMaxCodeBits];
  uint32_t reversed = 0;
  for (int i = 0; i < coded; ++i) {
    const int symbol = code.symbols[i];
    const int bits = lengths[symbol];
    if (bits <= kRootBits) {
      const uint32_t entry = MakeEntry(kind, symbol, bits);
      for (uint32_t at = reversed; at < code.root.size(); at += 1u << bits) code.root[at] = entry;
    } else {
      code.root[reversed & (code.root.size() - 1)] = kLong;
    }
    uint32_t step = 1u << (bits - 1);
    while ((reversed & step) != 0) step >>= 1;
    reversed = step != 0 ? (reversed & (step - 1)) + step : 0;
  }
  return true;
}

// The entry of a code longer than the root, decoded from `bits` one bit at a time; 0 where no
// code of the set starts so.
template <int kRootBits>
uint32_t DecodeLong(const Code<kRootBits>& code, CodeKind kind, uint64_t bits) {
  int value = 0;
  int first = 0;
  int index = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value |= static_cast<int>(bits & 1);
    bits >>= 1;
    const int count = code.counts[length];
    if (value - count < first) return MakeEntry(kind, code.symbols[index + value - first], length);
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return 0;
}

// The entry of the code that `bits` begin with.
template <int kRootBits>
inline uint32_t Decode(const Code<kRootBits>& code, CodeKind kind, uint64_t bits) {
  const uint32_t entry = code.root[bits & (code.root.size() - 1)];
  return entry == kLong ? DecodeLong(code, kind, bits) : entry;
}

}  // namespace

bool DeflateCheck::Take(std::span<const uint8_t> bytes) {
  const uint8_t* next = bytes.data();
  const uint8_t* const end = next + bytes.size();
  while (stage_ != Stage::kDone && stage_ != Stage::kRefused) {
    const Stage before = stage_;
    const uint8_t* const next_before = next;
    const int bit_count_before = bit_count_;
    if (!Step(next, end)) {
      stage_ = Stage::kRefused;
      break;
    }
    // Nothing moved: the step waits for more bytes than there are.
    if (stage_ == before && next == next_before && bit_count_ == bit_count_before) break;
  }
  return stage_ != Stage::kRefused;
}

void DeflateCheck::Fill(const uint8_t*& next, const uint8_t* end) {
  while (bit_count_ <= 56 && next < end) {
    bits_ |= uint64_t{*next++} << bit_count_;
    bit_count_ += 8;
  }
}

bool DeflateCheck::Step(const uint8_t*& next, const uint8_t* end) {
  if (stage_ == Stage::kData) return count_output_ ? Data<true>(next, end) : Data<false>(next, end);
  if (stage_ == Stage::kStoredData) {
    StoredData(next, end);
    return true;
  }
  Fill(next, end);
  switch (stage_) {
    case Stage::kBlockStart:
      return BlockStart();
    case Stage::kStoredLengths:
      return StoredLengths();
    case Stage::kCodeCounts:
      return CodeCounts();
    case Stage::kCodeLengthCode:
      return CodeLengthCode();
    case Stage::kCodeLengths:
      return CodeLengths();
    default:
      return true;
  }
}

bool DeflateCheck::BlockStart() {
  if (bit_count_ < 3) return true;
  final_block_ = (bits_ & 1) != 0;
  const int type = static_cast<int>(bits_ >> 1 & 3);
  bits_ >>= 3;
  bit_count_ -= 3;
  switch (type) {
    case 0:
      // A stored block's lengths start at the next byte.
      bits_ >>= bit_count_ & 7;
      bit_count_ &= ~7;
      stage_ = Stage::kStoredLengths;
      return true;
    case 1: {
      std::array<uint8_t, 288 + 32> fixed;
      std::fill(fixed.begin(), fixed.begin() + 144, 8);
      std::fill(fixed.begin() + 144, fixed.begin() + 256, 9);
      std::fill(fixed.begin() + 256, fixed.begin() + 280, 7);
      std::fill(fixed.begin() + 280, fixed.begin() + 288, 8);
      std::fill(fixed.begin() + 288, fixed.end(), 5);
      BuildCode(fixed.data(), 288, CodeKind::kLiterals, literals_);
      BuildCode(fixed.data() + 288, 32, CodeKind::kDistances, distances_);
      stage_ = Stage::kData;
      return true;
    }
    case 2:
      stage_ = Stage::kCodeCounts;
      return true;
    default:
      return false;
  }
}

bool DeflateCheck::StoredLengths() {
  if (bit_count_ < 32) return true;
  const uint32_t length = static_cast<uint32_t>(bits_ & 0xFFFF);
  const uint32_t complement = static_cast<uint32_t>(bits_ >> 16 & 0xFFFF);
  bits_ >>= 32;
  bit_count_ -= 32;
  if (length != (~complement & 0xFFFF)) return false;
  stored_left_ = length;
  produced_ += length;
  stage_ = Stage::kStoredData;
  return true;
}

void DeflateCheck::StoredData(const uint8_t*& next, const uint8_t* end) {
  // First the whole bytes the bit buffer holds, then straight past the input.
  while (stored_left_ > 0 && bit_count_ >= 8) {
    bits_ >>= 8;
    bit_count_ -= 8;
    --stored_left_;
  }
  const size_t skipped = std::min<size_t>(stored_left_, static_cast<size_t>(end - next));
  next += skipped;
  stored_left_ -= static_cast<uint32_t>(skipped);
  if (stored_left_ == 0) stage_ = final_block_ ? Stage::kDone : Stage::kBlockStart;
}

bool DeflateCheck::CodeCounts() {
  if (bit_count_ < 14) return true;
  literal_count_ = static_cast<int>(bits_ & 31) + 257;
  distance_count_ = static_cast<int>(bits_ >> 5 & 31) + 1;
  code_length_count_ = static_cast<int>(bits_ >> 10 & 15) + 4;
  bits_ >>= 14;
  bit_count_ -= 14;
  if (literal_count_ > kMaxLiteralCodes || distance_count_ > kMaxDistanceCodes) return false;
  code_length_lengths_.fill(0);
  lengths_read_ = 0;
  stage_ = Stage::kCodeLengthCode;
  return true;
}

bool DeflateCheck::CodeLengthCode() {
  while (lengths_read_ < code_length_count_ && bit_count_ >= 3) {
    code_length_lengths_[kCodeLengthOrder[lengths_read_++]] = static_cast<uint8_t>(bits_ & 7);
    bits_ >>= 3;
    bit_count_ -= 3;
  }
  if (lengths_read_ < code_length_count_) return true;
  if (!BuildCode(code_length_lengths_.data(), kCodeLengthCodes, CodeKind::kCodeLengths,
                 code_lengths_)) {
    return false;
  }
  lengths_read_ = 0;
  stage_ = Stage::kCodeLengths;
  return true;
}

bool DeflateCheck::CodeLengths() {
  const int total = literal_count_ + distance_count_;
  while (lengths_read_ < total) {
    const uint32_t entry = Decode(code_lengths_, CodeKind::kCodeLengths, bits_);
    const int length = LengthOf(entry);
    const int symbol = SymbolOf(entry);
    // The code-length code is complete, so every pattern of its longest length decodes.
    if (length > bit_count_) return true;
    if (symbol < 16) {
      bits_ >>= length;
      bit_count_ -= length;
      lengths_[lengths_read_++] = static_cast<uint8_t>(symbol);
      continue;
    }
    // A run: of the length before (16), or of zeros (17, 18).
    static constexpr int kExtraBits[3] = {2, 3, 7};
    static constexpr int kBase[3] = {3, 3, 11};
    const int extra_bits = kExtraBits[symbol - 16];
    if (length + extra_bits > bit_count_) return true;
    const int run = kBase[symbol - 16] + static_cast<int>(bits_ >> length & ((1u << extra_bits) - 1));
    bits_ >>= length + extra_bits;
    bit_count_ -= length + extra_bits;
    if (symbol == 16 && lengths_read_ == 0) return false;
    if (run > total - lengths_read_) return false;
    const uint8_t value = symbol == 16 ? lengths_[lengths_read_ - 1] : 0;
    std::fill_n(lengths_.begin() + lengths_read_, run, value);
    lengths_read_ += run;
  }
  if (lengths_[kEndOfBlock] == 0) return false;
  if (!BuildCode(lengths_.data(), literal_count_, CodeKind::kLiterals, literals_) ||
      !BuildCode(lengths_.data() + literal_count_, distance_count_, CodeKind::kDistances,
                 distances_)) {
    return false;
  }
  stage_ = Stage::kData;
  return true;
}

// Steps over the block's symbols up to its end-of-block code. While eight bytes are left, the bit
// buffer is kept at kItemBits or more, enough for any literal or match; nearer the end of the
// bytes, each is taken only when all its bits are there.
template <bool kCount>
bool DeflateCheck::Data(const uint8_t*& next_byte, const uint8_t* end) {
  const uint8_t* next = next_byte;
  uint64_t bits = bits_;
  int bit_count = bit_count_;
  uint64_t produced = produced_;
  bool ok = true;
  for (;;) {
    if (bit_count < kItemBits) {
      if (end - next < 8) {
        bits_ = bits;
        bit_count_ = bit_count;
        Fill(next, end);
        bits = bits_;
        bit_count = bit_count_;
      } else {
        uint64_t word;
        std::memcpy(&word, next, 8);
        bits |= word << bit_count;
        next += (63 - bit_count) >> 3;
        bit_count |= 56;
      }
    }
    if (bit_count >= kItemBits) {
      // Literals and matches of codes no longer than the roots: most of the stream.
      const uint32_t entry = literals_.root[bits & (literals_.root.size() - 1)];
      if (entry - 1 < kPlainEnd - 1) {
        bits >>= LengthOf(entry);
        bit_count -= LengthOf(entry);
        if constexpr (kCount) ++produced;
        continue;
      }
      if (KindOf(entry) == kLength && (entry & kLong) == 0) {
        const int taken = BitsOf(entry);
        const uint32_t distance = distances_.root[bits >> taken & (distances_.root.size() - 1)];
        if (distance - 1 < kPlainEnd - 1) {
          if constexpr (kCount) {
            const int extra = taken - LengthOf(entry);
            produced += kLengthBase[SymbolOf(entry) - kEndOfBlock - 1] +
                        (bits >> LengthOf(entry) & ((1u << extra) - 1));
          }
          bits >>= taken + BitsOf(distance);
          bit_count -= taken + BitsOf(distance);
          continue;
        }
      }
    }
    // The bits the literal or match takes; where a code is refused, those that show it: a bit
    // pattern no code starts with is known for one by kMaxCodeBits bits at most.
    const uint32_t entry = Decode(literals_, CodeKind::kLiterals, bits);
    bool refused = entry == 0 || KindOf(entry) == kInvalid;
    int used = entry == 0 ? kMaxCodeBits : BitsOf(entry);
    uint64_t copied = KindOf(entry) == kPlain ? 1 : 0;
    if (KindOf(entry) == kLength) {
      const int extra = BitsOf(entry) - LengthOf(entry);
      copied = kLengthBase[SymbolOf(entry) - kEndOfBlock - 1] +
               (bits >> LengthOf(entry) & ((1u << extra) - 1));
      const uint32_t distance = Decode(distances_, CodeKind::kDistances, bits >> used);
      refused = distance == 0 || KindOf(distance) == kInvalid;
      used += distance == 0 ? kMaxCodeBits : BitsOf(distance);
    }
    if (used > bit_count) break;  // only near the end of the bytes: the rest is still to come
    if (refused) {
      ok = false;
      break;
    }
    bits >>= used;
    bit_count -= used;
    produced += copied;
    if (KindOf(entry) == kEnd) {
      stage_ = final_block_ ? Stage::kDone : Stage::kBlockStart;
      break;
    }
  }
  produced_ = produced;
  bits_ = bits;
  bit_count_ = bit_count;
  next_byte = next;
  return ok;
}

}  // namespace pixnib
