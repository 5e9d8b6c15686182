// GIF files built code by code, for the cases an encoder library does not write: every minimum
// code size, a string table left full without a clear code, damaged data. The LZW writer counts
// codes as a decoder does, so each code has the width the decoder reads it at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixnib::test {

struct LzwOptions {
  int min_code_size = 8;       // 0 to 8; the indices must be below 2^min_code_size
  bool clear_when_full = true;  // else the full table is used as it is to the end
};

// The LZW codes of `indices`, packed lowest bit first: a clear code, the strings, the end code.
std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& indices, const LzwOptions& options);

struct GifFrameOptions {
  int width = 1;
  int height = 1;
  bool interlaced = false;
  int palette_bits = 8;  // a global table of 2^palette_bits colours, all different
  int min_code_size = 8;
  int block_size = 255;  // the data's sub-blocks, 1 to 255 bytes
};

// `codes` packed lowest bit first, each at the width a decoder reads it at, whatever it means: for
// damaged data. A clear code restarts the widths.
std::vector<uint8_t> PackLzwCodes(const std::vector<int>& codes, int min_code_size);

// A GIF of one frame whose image data are `lzw`, cut into sub-blocks and ended by an empty one,
// followed by the trailer.
std::string WrapGif(const GifFrameOptions& frame, const std::vector<uint8_t>& lzw);

// The offset of the frame's first data sub-block in a file WrapGif made.
size_t GifDataOffset(const GifFrameOptions& frame);

}  // namespace pixnib::test
