// How a decoder hands its picture on: row by row, top to bottom as stored, so that nothing but the
// rows still needed has to be held in memory.
#pragma once

#include <cstdint>
#include <span>

namespace pixnib {

// Pictures above this many pixels are refused by every decoder (a failed decode).
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;

// What the decoded RGB values mean. Untagged pictures are sRGB; CMYK pictures are converted to
// sRGB by the decoder itself, so only RGB and grey encodings come out of a decoder.
struct ColourEncoding {
  // An embedded ICC profile (RGB, or grey for pictures whose channels are equal), in the
  // decoder's memory.
  std::span<const uint8_t> icc_profile = {};
  // Above 0 (and without a profile): samples are linear light raised to this power, with sRGB's
  // primaries.
  double file_gamma = 0;
};

struct PictureLayout {
  int64_t width = 0;        // the picture's own size as stored, from its header
  int64_t height = 0;
  int64_t rows_width = 0;   // the size of the rows handed to PutRow: the own size divided by
  int64_t rows_height = 0;  // `shrink`, rounded up
  int shrink = 1;           // 1, 2, 4 or 8 (JPEG shrink-on-load); 1 for the other formats
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once, before the first row. False refuses the picture: the decoder stops and fails.
  virtual bool Start(const PictureLayout& layout) = 0;
  // One row of rows_width RGB pixels; rows arrive in order, each exactly once.
  virtual void PutRow(const uint8_t* rgb) = 0;
};

}  // namespace pixnib
