// An inflater of a PNG's image data that takes up another one's work where it stood, and reads the
// file by position from there: the image data chunks' own bytes, stepping over their framing.
//
// ISA-L has no call to copy an inflater, but its state is one flat block: the only pointers in it
// are next_in and next_out, and the history that back-references reach into (up to 32 KiB of
// output) and any output or input it holds back are kept inside the block. A copy made with
// memcpy therefore resumes exactly where the original was, given the input from where the
// original's stopped. tests/imagelib/resumed_inflater_test.cc pins that at many cut points.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

static_assert(std::is_trivially_copyable_v<inflate_state>);

// Copies `from` into `to`, leaving `to` without input or output of its own.
void CopyInflater(const inflate_state& from, inflate_state& to);

class ResumedInflater {
 public:
  // Reads from `input`, which must outlive the inflater.
  explicit ResumedInflater(InputReader& input) noexcept : input_(input) {}

  // Takes `state` over. Its input resumes at `position` in the file, inside an image data chunk
  // of which `chunk_left` data bytes are still to come there (0: the chunk's CRC comes next).
  // False when the memory cannot be had.
  bool Resume(const inflate_state& state, uint64_t position, uint32_t chunk_left);
  // Fills `out` with the next `size` bytes of inflated data. False when the stream is corrupt or
  // ends first, the image data chunks end first, or the file cannot be read.
  bool Inflate(uint8_t* out, size_t size);

 private:
  bool Refill();
  bool NextChunk();

  InputReader& input_;
  std::unique_ptr<inflate_state> state_;
  std::vector<uint8_t> buffer_;  // chunk data read ahead of the inflater
  uint64_t position_ = 0;        // of the next byte to read from the file
  uint32_t chunk_left_ = 0;      // data bytes of the current chunk not yet read
};

}  // namespace pixnib
