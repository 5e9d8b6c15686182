// A PNG's chunks read front to back: the signature, each chunk's framing (length, type, CRC), and
// what a damaged or cut chunk means (libpng_rules.h). The chunk's data go to the caller, copied or
// where they lie in the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/png/libpng_rules.h"

namespace pixnib::png {

inline constexpr uint32_t kMaxUint31 = 0x7FFFFFFF;
// The framing between one chunk's data and the next one's: a CRC, a length and a type.
inline constexpr size_t kChunkFramingBytes = 12;

inline uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

inline uint16_t Load16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The fifth bit of a chunk name's first letter (lower case) marks an ancillary chunk.
constexpr bool IsAncillary(uint32_t type) { return (type & 0x20000000) != 0; }

// A chunk's length and type from the 8 bytes that start it; false when the length is above
// 2^31 - 1 or the type is not four letters.
bool ParseChunkStart(const uint8_t* bytes, uint32_t& length, uint32_t& type);

class ChunkReader {
 public:
  enum class End { kIntact, kDamaged, kCut };

  // Reads from `input`, which must outlive the reader.
  explicit ChunkReader(InputReader& input) noexcept : input_(input) {}

  // The eight bytes every PNG starts with.
  bool ReadSignature();
  // Reads the next chunk's length and type; false when the input ends first or they are invalid.
  bool Next();
  uint32_t type() const { return type_; }
  // Data bytes of the current chunk not yet read.
  uint32_t left() const { return left_; }
  // The position in the file of the next data byte.
  uint64_t position() const { return input_.position(); }

  // Copies the next `size` data bytes; false when the chunk or the input ends first.
  bool Read(uint8_t* out, size_t size);
  // The chunk's next data bytes where they lie in the reader's buffer: empty when the chunk is
  // used up, and also when the input ends inside it (then `cut` is set).
  std::span<const uint8_t> Peek(bool& cut);
  // The first `used` bytes that Peek gave were taken.
  void Consume(std::span<const uint8_t> peeked, size_t used);

  // Reads the rest of the chunk and its CRC.
  End Finish();
  // A damaged critical chunk fails.
  bool FinishCritical() { return Finish() == End::kIntact; }
  // A damaged ancillary chunk is dropped, not fatal (`intact` is false); a cut one still is.
  bool FinishAncillary(bool& intact);

 private:
  bool Skip(uint64_t size);

  InputReader& input_;
  uint32_t type_ = 0;
  uint32_t left_ = 0;
  uint32_t crc_ = 0;  // over the type and the data read so far
};

}  // namespace pixnib::png
