/*
 * Reads PNG chunk framing front to back. Next parses a chunk's big-endian length and type and
 * starts the CRC. Read, Consume and Skip take data bytes; each one adds them to the CRC and lowers
 * left_. Finish skips whatever data are left and compares the stored CRC. Consume must be given
 * the span that the last Peek returned.
 */
#include "imagelib/codecs/png/png_chunk_reader.h"

#include <algorithm>
#include <cstring>

#include "imagelib/codecs/crc32.h"

namespace pixnib::png {
namespace {

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The letter test looks at the raw type bytes, not at the loaded value.
bool ParseChunkStart(const uint8_t* bytes, uint32_t& length, uint32_t& type) {
  length = Load32(bytes);
  type = Load32(bytes + 4);
  return length <= kMaxUint31 && IsLetter(bytes[4]) && IsLetter(bytes[5]) && IsLetter(bytes[6]) &&
         IsLetter(bytes[7]);
}

bool ChunkReader::ReadSignature() {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t signature[8];
  return input_.Read(signature, 8) == 8 && std::memcmp(signature, kSignature, 8) == 0;
}

bool ChunkReader::Next() {
  uint8_t start[8];
  if (input_.Read(start, 8) != 8 || !ParseChunkStart(start, left_, type_)) return false;
  // The CRC covers the type and the data but not the length, so it starts over bytes 4 to 7.
  crc_ = Crc32(0, start + 4, 4);
  return true;
}

bool ChunkReader::Read(uint8_t* out, size_t size) {
  if (size > left_ || input_.Read(out, size) != size) return false;
  crc_ = Crc32(crc_, out, size);
  left_ -= static_cast<uint32_t>(size);
  return true;
}

std::span<const uint8_t> ChunkReader::Peek(bool& cut) {
  cut = false;
  if (left_ == 0) return {};
  const std::span<const uint8_t> available = input_.Peek();
  // An empty buffer while data are still owed means the input ended inside the chunk.
  cut = available.empty();
  return available.first(std::min<size_t>(available.size(), left_));
}

void ChunkReader::Consume(std::span<const uint8_t> peeked, size_t used) {
  crc_ = Crc32(crc_, peeked.data(), used);
  input_.Advance(used);
  left_ -= static_cast<uint32_t>(used);
}

bool ChunkReader::Skip(uint64_t size) {
  while (size > 0) {
    const std::span<const uint8_t> available = input_.Peek();
    if (available.empty()) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, available.size()));
    Consume(available, piece);
    size -= piece;
  }
  return true;
}

ChunkReader::End ChunkReader::Finish() {
  uint8_t stored[4];
  // Unread data go through Consume, so they still count in the CRC. If the input ends before the
  // data or the four CRC bytes, the chunk is cut.
  if (!Skip(left_) || input_.Read(stored, 4) != 4) return End::kCut;
  return Load32(stored) == crc_ ? End::kIntact : End::kDamaged;
}

bool ChunkReader::FinishAncillary(bool& intact) {
  const End end = Finish();
  intact = end == End::kIntact;
  return end != End::kCut;
}

}  // namespace pixnib::png
