// A PNG's image data: one zlib stream across the image data chunks (IDAT), read front to back
// through the chunk reader and inflated where its bytes lie in the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "imagelib/codecs/png/png_chunk_reader.h"
#include "imagelib/codecs/png/png_filtered_rows.h"
#include "imagelib/codecs/png/png_inflater.h"

namespace pixnib::png {

inline constexpr uint32_t kIdat = ChunkType("IDAT");

class ImageData final : public CompressedInput, public InflatedData {
 public:
  // Reads through `chunks`, which must outlive this.
  explicit ImageData(ChunkReader& chunks) noexcept
      : chunks_(chunks), inflater_(Inflater::OnDamage::kFail) {}

  // The inflater's memory, had before the rows are asked for. False when it cannot be had.
  bool Prepare() { return inflater_.Prepare(); }
  // With the first image data chunk's header read: reads the zlib header.
  bool Start() { return inflater_.Start(*this); }
  bool Inflate(uint8_t* out, size_t size) override { return inflater_.Inflate(*this, out, size); }
  // After the picture's last row: reads on through the image data as far as StreamTail says.
  bool Finish();

  // Where the stream stands, for an inflater that resumes from here (see ResumedInflater).
  const inflate_state& state() const { return inflater_.state(); }
  uint64_t position() const { return chunks_.position(); }
  uint32_t chunk_left() const { return chunks_.left(); }

  bool Available(std::span<const uint8_t>& bytes) override;
  void Consume(std::span<const uint8_t> bytes, size_t used) override;
  // The next chunk must be image data; any other means the data ended early.
  bool NextPiece() override;

 private:
  ChunkReader& chunks_;
  Inflater inflater_;
};

}  // namespace pixnib::png
