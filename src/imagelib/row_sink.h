// How a decoder hands its picture on: row by row, top to bottom, so that nothing but the rows
// still needed has to be held in memory.
#pragma once

#include <cstdint>

namespace pixnib {

// Pictures above this many pixels are refused by every decoder (a failed decode).
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;

struct PictureLayout {
  int64_t width = 0;        // the picture's own size, from its header
  int64_t height = 0;
  int64_t rows_width = 0;   // the size of the rows handed to PutRow: the own size divided by
  int64_t rows_height = 0;  // `shrink`, rounded up
  int shrink = 1;           // 1, 2, 4 or 8 (JPEG shrink-on-load); 1 for the other formats
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The largest shrink-on-load factor (1, 2, 4 or 8) the sink can use for a picture of this
  // own size. Decoders that cannot shrink on load ignore it.
  virtual int AcceptedShrink(int64_t width, int64_t height) const = 0;
  // Called once, after the header, before the first row. False refuses the picture: the
  // decoder stops and fails.
  virtual bool Start(const PictureLayout& layout) = 0;
  // One row of rows_width RGB pixels; rows arrive in order, each exactly once.
  virtual void PutRow(const uint8_t* rgb) = 0;
};

}  // namespace pixnib
