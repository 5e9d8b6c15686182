// GIF's variable-width LZW, read from a frame's data sub-blocks, decoded to palette indices.
//
// Everything the decoder knows lives in one plain LzwState: the string table as prefix, last byte
// and length, with each string's first eight bytes beside it (52 KiB in all), the code width, the
// bits read ahead, the sub-block being read, the file position where the next one starts, and the
// part of a string that did not fit the pixels last asked for. Copying the state records the
// decoder at that point of the stream; a decoder given the copy goes on from there, which is how
// interlaced frames are decoded pass by pass without holding the frame.
//
// Accepts, refuses and decodes what giflib's DGifGetLine does, damaged data included. A code above
// the next free table entry (neither in the table nor the one being defined) is read as giflib
// reads it: the string of the code before followed by a made-up pixel, kMadeUpPixel, which also
// becomes the next entry. The entry after that takes the undefined code as its prefix: it waits,
// with no length, and takes its string when it is read, if the code it waits for (and any that
// one waits for) has been defined by then; otherwise it is refused, as giflib refuses a string it
// cannot trace. Each code's wait is settled at most once per table, so the work stays bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "imagelib/codecs/positioned_reader.h"

namespace pixnib {

struct LzwState {
  static constexpr int kMaxCodes = 4096;
  // giflib's pixel for a code past the next free entry: its no-such-code marker 4098, cut to the
  // byte that its string stack holds.
  static constexpr uint8_t kMadeUpPixel = 4098 & 0xFF;

  // Code c's string: the string of prefixes[c] followed by last_bytes[c], lengths[c] bytes (1 to
  // 4095). Codes not in the table, the clear and end codes among them, and waiting entries have
  // length 0, so that the hot loop finds every code that needs more thought with one test.
  std::array<uint16_t, kMaxCodes> prefixes;
  std::array<uint8_t, kMaxCodes> last_bytes;
  std::array<uint16_t, kMaxCodes> lengths;
  // Each string's first eight bytes, first byte lowest (the whole string when shorter): most
  // strings are written with one store, and the first byte of every string is at hand.
  std::array<uint64_t, kMaxCodes> heads;
  std::array<uint8_t, kMaxCodes> pending;      // [pending_begin, pending_end) still to hand out
  std::array<uint8_t, 255> block;              // the sub-block being read, [block_next, block_size)
  uint64_t bits = 0;                           // read ahead, lowest first
  int bit_count = 0;
  int pending_begin = 0;
  int pending_end = 0;
  int block_next = 0;
  int block_size = 0;
  uint64_t position = 0;  // of the next sub-block's length byte
  uint32_t crc = 0;       // CRC-32 of every byte read, length bytes too
  int clear_code = 0;     // 2 to the minimum code size; the end code follows it
  // As giflib counts: one more for every code read, so that, once a code is read, it is two
  // past the entry that code defines; the width of the next code; and the count past which the
  // codes widen.
  int running_code = 0;
  int code_width = 0;
  int widen_at = 0;
  int table_end = 0;  // one past the last code in the table
  int last_code = -1;  // the code before, -1 right after a clear code; may be past the table
};

class LzwDecoder {
 public:
  // A decoder whose state the caller sets with state().
  explicit LzwDecoder(PositionedReader& input) : input_(input) {}
  // The state at the start of a frame's data: `min_code_size` (0 to 8) is the byte before the
  // first sub-block, whose length byte is at `position`.
  static void Start(int min_code_size, uint64_t position, LzwState& state);

  // The next `count` palette indices, to `out`. False when the data end first or are corrupt.
  bool Decode(uint8_t* out, size_t count);
  // Goes `count` indices further without handing them out.
  bool Skip(size_t count);
  // After the frame's last index: reads the sub-blocks left, up to the empty one that ends them.
  bool Finish();

  LzwState& state() { return state_; }

 private:
  enum class Stop { kDone, kFailed, kUnusual };
  template <bool kWrite>
  bool Run(uint8_t* out, size_t count);
  // Decodes until `count` bytes are out, the data fail, or a code needs TakeUnusualCode (left in
  // `unusual_code`, already read); returns the bytes handed out.
  template <bool kWrite>
  size_t RunQuick(uint8_t* out, size_t count, Stop& stop, int& unusual_code);
  size_t TakePending(uint8_t* out, size_t count);
  bool Refill();
  bool ReadBlock();
  void AddEntry(int code, uint32_t length, uint64_t head, uint8_t byte, int at);
  void WriteString(int code, size_t length, uint8_t* out) const;
  [[gnu::cold]] bool Settle(int code, int table_end);
  [[gnu::cold]] int64_t TakeUnusualCode(int code, int last_code, uint32_t last_length,
                                         uint64_t last_head, int table_end, uint8_t* out,
                                         size_t count);

  PositionedReader& input_;
  LzwState state_;
};

}  // namespace pixnib
