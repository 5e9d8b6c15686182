/*
 * Resumes a saved inflate state, feeding it image data chunk bytes read straight from the file
 * through a windowed PositionedReader and stepping over the framing between chunks. Call Resume,
 * then Expect, then Inflate, which keeps a CRC-32 of the bytes it hands out.
 */
#include "imagelib/codecs/png/resumed_inflater.h"

#include "imagelib/codecs/crc32.h"
#include "imagelib/codecs/png/png_chunk_reader.h"
#include "imagelib/codecs/png/png_image_data.h"

namespace pixnib::png {
namespace {

// Input read at a time: a few reads per pass even of a large picture, little memory for seven.
constexpr size_t kWindowBytes = 32 * 1024;

}  // namespace

ResumedInflater::ResumedInflater(InputReader& input)
    : input_(input, kWindowBytes), inflater_(Inflater::OnDamage::kFail) {}

bool ResumedInflater::Resume(const inflate_state& state, uint64_t position, uint32_t chunk_left) {
  position_ = position;
  chunk_left_ = chunk_left;
  return inflater_.Resume(state);
}

void ResumedInflater::Expect(uint64_t bytes, uint32_t crc) {
  bytes_left_ = bytes;
  expected_crc_ = crc;
  crc_ = 0;
}

bool ResumedInflater::Inflate(uint8_t* out, size_t size) {
  if (size > bytes_left_ || !inflater_.Inflate(*this, out, size)) return false;
  crc_ = Crc32(crc_, out, size);
  bytes_left_ -= size;
  // Until the expected count runs out, only the inflate result counts. For example, after
  // Expect(100, c), inflating 60 and then 40 bytes compares the CRC with c only on the second
  // call.
  return bytes_left_ > 0 || crc_ == expected_crc_;
}

bool ResumedInflater::Available(std::span<const uint8_t>& bytes) {
  bytes = input_.PeekAt(position_, chunk_left_);
  // A true result with empty bytes means this chunk's data is done; false means the file ended
  // inside it.
  return chunk_left_ == 0 || !bytes.empty();
}

void ResumedInflater::Consume(std::span<const uint8_t>, size_t used) {
  position_ += used;
  chunk_left_ -= static_cast<uint32_t>(used);
}

bool ResumedInflater::NextPiece() {
  uint8_t framing[kChunkFramingBytes];
  uint32_t type = 0;
  // The framing starts with the finished chunk's CRC, so the length and type are parsed 4 bytes
  // in.
  if (!input_.ReadAt(position_, framing, sizeof framing) ||
      !ParseChunkStart(framing + 4, chunk_left_, type) || type != kIdat) {
    return false;
  }
  position_ += sizeof framing;
  return true;
}

}  // namespace pixnib::png
