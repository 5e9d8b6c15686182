// An inflater of a PNG's image data that takes up another one's work where it stood, and reads the
// file by position from there, through a PositionedReader of its own: the image data chunks' own
// bytes, stepping over their framing. Each Adam7 pass is inflated by one (png_adam7.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/png/png_filtered_rows.h"
#include "imagelib/codecs/png/png_inflater.h"
#include "imagelib/codecs/positioned_reader.h"

namespace pixnib::png {

class ResumedInflater final : public CompressedInput, public InflatedData {
 public:
  // Reads from `input`, which must outlive the inflater.
  explicit ResumedInflater(InputReader& input);

  // Takes `state` over. Its input resumes at `position` in the file, inside an image data chunk
  // of which `chunk_left` data bytes are still to come there (0: the chunk's CRC comes next).
  // False when the memory cannot be had.
  bool Resume(const inflate_state& state, uint64_t position, uint32_t chunk_left);
  // The next `bytes` inflated bytes are to have the CRC-32 `crc`, as when the file was read
  // first.
  void Expect(uint64_t bytes, uint32_t crc);
  // Fills `out` with the next `size` bytes of inflated data. False when the stream is corrupt or
  // ends first, the image data chunks end first, the file cannot be read, or the last of the
  // bytes expected differ from the first reading's (the file changed in between).
  bool Inflate(uint8_t* out, size_t size) override;

  bool Available(std::span<const uint8_t>& bytes) override;
  void Consume(std::span<const uint8_t> bytes, size_t used) override;
  // Past a chunk's data: its CRC (checked when the file was first read), then the next chunk's
  // length and type, which must be image data.
  bool NextPiece() override;

 private:
  PositionedReader input_;
  Inflater inflater_;
  uint64_t position_ = 0;    // of the next byte to read from the file
  uint32_t chunk_left_ = 0;  // data bytes of the current chunk not yet read
  uint64_t bytes_left_ = 0;  // of those expected
  uint32_t expected_crc_ = 0;
  uint32_t crc_ = 0;  // of the bytes handed out
};

}  // namespace pixnib::png
