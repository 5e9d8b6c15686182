// The bits of a scan's entropy-coded data, which end at the first marker, decoded with the
// tables of jpeg_huffman_tables.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"
#include "imagelib/codecs/jpeg/bitstream/jpeg_huffman_tables.h"

namespace pixnib {

// Entropy-coded bits of one scan. As in libjpeg, a marker (or the end of the input) ends the
// data: it is kept for the marker reader, and bits asked for beyond it mean the scan was cut short.
class BitReader {
 public:
  BitReader(ByteCursor& bytes, int& unread_marker)
      : bytes_(bytes), unread_marker_(unread_marker) {}

  bool Bits(int count, int& value) {
    if (count_ < count) Refill();
    if (count_ < count) return false;
    value = static_cast<int>(bits_ >> (64 - count));
    bits_ <<= count;
    count_ -= count;
    return true;
  }

  bool Decode(const DecodingTable& table, int& symbol) {
    if (count_ < 16) Refill();
    const uint32_t peek = static_cast<uint32_t>(bits_ >> 48);  // zeros past the data
    const uint16_t entry = table.lookup[peek >> (16 - kLookBits)];
    int length = entry >> 8;
    if (length != 0) {
      symbol = entry & 0xFF;
    } else {
      for (length = kLookBits + 1; length <= 16; ++length) {
        const int32_t code = static_cast<int32_t>(peek >> (16 - length));
        if (code <= table.max_code[length]) {
          symbol = table.values[(code + table.value_offset[length]) & 0xFF];
          break;
        }
      }
      if (length > 16) return false;  // no such code: damaged data
    }
    if (length > count_) return false;
    bits_ <<= length;
    count_ -= length;
    return true;
  }

  // A block's DC difference (a DC scan's, whose AC coefficients come in other scans).
  bool DcDifference(const DecodingTable& dc, int32_t& difference) {
    uint64_t bits = bits_;
    int count = count_;
    if (!DecodeDcFrom(bits, count, dc, difference)) return false;
    bits_ = bits;
    count_ = count;
    return count >= 0;
  }

  // A block's DC difference, then its AC coefficients stepped over: the bits stay in registers
  // for the whole block. Past the end of the data the bits read are zeros and the count goes
  // below zero: the block then fails as a whole.
  bool DcThenSkipAc(const DecodingTable& dc, const AcSkipTable& skip, const DecodingTable& ac,
                    int32_t& difference) {
    uint64_t bits = bits_;
    int count = count_;
    if (!DecodeDcFrom(bits, count, dc, difference) || !SkipAcFrom(bits, count, skip, ac)) {
      return false;
    }
    bits_ = bits;
    count_ = count;
    return count >= 0;
  }

  // A block's DC difference, then its AC coefficients, in natural order, into `block` (whose AC
  // entries are zero); `written` gets the bit of each natural index written. A run past the last
  // coefficient lands on it, as in libjpeg.
  [[gnu::always_inline]] bool DcThenDecodeAc(const DecodingTable& dc, const DecodingTable& ac,
                                             int32_t& difference, int16_t* block,
                                             uint64_t& written) {
    uint64_t bits = bits_;
    int count = count_;
    if (!DecodeDcFrom(bits, count, dc, difference)) return false;
    for (int k = 1; k < 64; ++k) {
      int symbol = 0;
      int32_t value = 0;
      if (!DecodeWithValueFrom(bits, count, ac, symbol, value)) return false;
      const int size = symbol & 15;
      const int run = symbol >> 4;
      if (size == 0) {
        if (run != 15) break;  // end of block
        k += 15;
        continue;
      }
      k += run;
      const int natural = kNaturalOrder[static_cast<size_t>(std::min(k, 63))];
      block[natural] = static_cast<int16_t>(value);
      written |= uint64_t{1} << natural;
    }
    bits_ = bits;
    count_ = count;
    return count >= 0;
  }

  // A restart marker ends the bits before it: what is left is padding.
  void Restart() {
    bits_ = 0;
    count_ = 0;
    ended_ = false;
  }

  // Where the next bit lies, in bits of data from the input's offset `origin` on: the bytes that
  // carry no data (the zero after a 0xFF data byte and fill bytes before it, and the marker that
  // ends the data) do not count, so two readers at the same place tell the same number however far
  // each has read ahead. Exact from the origin on; before it the number is below zero. Set before
  // the reader reaches the origin.
  void SetOrigin(uint64_t origin) {
    origin_ = origin;
    extra_ = 0;
  }
  // The input offset up to which the reader has read.
  uint64_t offset() const { return bytes_.offset(); }
  // A marker or the end of the input ended the data, at the input offset data_end().
  bool ended() const { return ended_; }
  uint64_t data_end() const { return data_end_; }
  int64_t Position() const {
    return 8 * (static_cast<int64_t>(bytes_.offset() - origin_) - extra_) - count_;
  }

  // All a reader's state, to go on from it with another reader of the same data and origin.
  struct State {
    uint64_t bits = 0;
    int count = 0;
    bool ended = false;
    int marker = 0;
    uint64_t offset = 0;
    int64_t extra = 0;
    uint64_t data_end = 0;
  };
  State Save() const {
    return {bits_, count_, ended_, unread_marker_, bytes_.offset(), extra_, data_end_};
  }
  // False when the input cannot be moved there.
  bool Restore(const State& state) {
    bits_ = state.bits;
    count_ = state.count;
    ended_ = state.ended;
    unread_marker_ = state.marker;
    extra_ = state.extra;
    data_end_ = state.data_end;
    return bytes_.MoveTo(state.offset);
  }

 private:
  // At least 57 bits, or all there are up to the next marker or the end of the input.
  void Refill() { Refill(bits_, count_); }
  void Fill();

  // Refill() for bits held in locals (or the members themselves): the common case keeps them there.
  void Refill(uint64_t& bits, int& count) {
    uint64_t word;
    if (!ended_ && bytes_.PeekPlainWord(word)) {
      // The byte that fits only in part is put in again, whole, by the next refill.
      bits |= word >> count;
      const int whole = (63 - count) >> 3;
      bytes_.Consume(static_cast<size_t>(whole));
      count += whole * 8;
      return;
    }
    bits_ = bits;
    count_ = count;
    Fill();
    bits = bits_;
    count = count_;
  }

  // One symbol and then the value of `size` bits that follows it, for bits held in locals; the
  // refill before the symbol leaves room for both (a code of up to 16 bits, a value of up to 15).
  bool DecodeSymbolFrom(uint64_t& bits, int& count, const DecodingTable& table, int& symbol) {
    if (count < 31) Refill(bits, count);
    const uint16_t entry = table.lookup[bits >> (64 - kLookBits)];
    symbol = entry & 0xFF;
    if (entry >> 8 != 0) {
      bits <<= entry >> 8;
      count -= entry >> 8;
      return true;
    }
    // A code longer than the lookahead.
    bits_ = bits;
    count_ = count;
    if (!Decode(table, symbol)) return false;
    bits = bits_;
    count = count_;
    return true;
  }
  static int32_t TakeValue(uint64_t& bits, int& count, int size) {
    const int raw = static_cast<int>(bits >> (64 - size));
    bits <<= size;
    count -= size;
    return SignedValue(raw, size);
  }

  // One symbol and the signed value of the magnitude bits after it (0 for none).
  [[gnu::always_inline]] bool DecodeWithValueFrom(uint64_t& bits, int& count,
                                                 const DecodingTable& table, int& symbol,
                                                 int32_t& value) {
    if (count < 31) Refill(bits, count);
    const int32_t entry = table.with_value[bits >> (64 - kLookBits)];
    if (entry != 0) {
      const int used = entry & 0xFF;
      bits <<= used;
      count -= used;
      symbol = (entry >> 8) & 0xFF;
      value = entry >> 16;
      return true;
    }
    if (!DecodeSymbolFrom(bits, count, table, symbol)) return false;
    const int size = symbol & 15;
    value = size != 0 ? TakeValue(bits, count, size) : 0;
    return true;
  }

  [[gnu::always_inline]] bool DecodeDcFrom(uint64_t& bits, int& count, const DecodingTable& dc,
                                           int32_t& difference) {
    int size = 0;
    return DecodeWithValueFrom(bits, count, dc, size, difference);
  }

  bool SkipAcFrom(uint64_t& bits, int& count, const AcSkipTable& skip,
                  const DecodingTable& table) {
    int k = 1;
    for (;;) {
      if (count < kMaxStepBits) Refill(bits, count);
      const AcStep& step = skip.steps[bits >> (64 - kSkipBits)];
      if (k < step.limit) {
        bits <<= step.used;
        count -= step.used;
        k += step.advance;
        if (k >= 64) return true;
        continue;
      }
      int symbol = 0;
      if (!DecodeSymbolFrom(bits, count, table, symbol)) return false;
      const int size = symbol & 15;
      const int run = symbol >> 4;
      bits <<= size;  // its magnitude bits
      count -= size;
      if (size == 0) {  // end of block, or a run of 16 zeros
        k += run == 15 ? 16 : 64;
      } else {
        k += run + 1;
      }
      if (k >= 64) return true;
    }
  }

  ByteCursor& bytes_;
  int& unread_marker_;
  uint64_t bits_ = 0;  // the next count_ bits, from the top
  int count_ = 0;
  bool ended_ = false;
  uint64_t origin_ = 0;
  int64_t extra_ = 0;  // bytes read from the origin on that carry no data
  uint64_t data_end_ = 0;
};

}  // namespace pixnib
