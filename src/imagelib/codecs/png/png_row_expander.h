// A PNG row's samples, unfiltered, expanded to RGB on white: palette entries and grey levels
// looked up, alpha composited, colour keys made white. 8-bit rows for every picture, and 16-bit
// rows for a picture stored with 16-bit samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "imagelib/codecs/png/png_colour_chunks.h"
#include "imagelib/codecs/png/png_header.h"

namespace pixnib::png {

class RowExpander {
 public:
  RowExpander(const Header& header, const SampleChunks& samples);

  // `count` pixels from `samples` (starting at a byte) to `rgb`.
  void Expand(const uint8_t* samples, size_t count, uint8_t* rgb) const;
  // The same for 16-bit samples, kept at 16 bits.
  void Expand(const uint8_t* samples, size_t count, uint16_t* rgb) const;

 private:
  // Copies, read in the pixel loops without a further indirection.
  const Header header_;
  const SampleChunks samples_;
  std::array<uint8_t, 256 * 3> index_rgb_ = {};  // palette and grey up to 8 bits, as RGB
};

}  // namespace pixnib::png
