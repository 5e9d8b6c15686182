// What every picture decoder is: two steps, the header first, so that the caller can decide
// from the picture's size, orientation and colour how to decode it, then the rows.
//
// Decoders read from an InputReader and hand the picture on as RGB rows: grey, palette, 16-bit,
// CMYK/YCCK, interlaced and progressive inputs are converted, alpha and GIF transparency are
// composited onto white, and a GIF gives its first frame. The rows are 8-bit unless the caller
// asks for 16-bit rows (a target of 16-bit rows), which only a picture stored with 16-bit samples
// has: a PNG's, composited onto white at 16 bits. No decoder prints anything or ends the process.
//
// Memory that cannot be had is an ordinary failure, decided in one place: decoder code (and the
// sinks it feeds) lets std::bad_alloc out, and the decoders that MakeDecoder gives turn it into
// the failed step's usual result. Code that a C library calls back (libjpeg's source and
// destination managers) must not let anything out: libjpeg's own allocations fail through its
// error manager.
#pragma once

#include <cstdint>

#include "imagelib/row_sink.h"

namespace pixnib {

struct PictureHeader {
  int64_t width = 0;  // the picture's own size, as stored; for a GIF the logical screen's
  int64_t height = 0;
  // How the stored picture is turned to be seen upright, as an EXIF orientation: 1 as stored,
  // 2 mirrored, 3 turned half round, 4 flipped, 5 transposed, 6 turned a quarter clockwise,
  // 7 transversed, 8 turned a quarter counter-clockwise.
  int orientation = 1;
  // What the RGB rows' values mean. CMYK pictures are converted to sRGB by the decoder itself.
  ColourEncoding colour = {};
  // The rows can be asked for at 1/2, 1/4 or 1/8 of the size (JPEG's DCT scaling).
  bool shrinks_on_load = false;
  // The samples as stored: 16 for a picture whose rows can be asked for at 16 bits, 8 otherwise.
  int sample_bits = 8;
};

class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  // Reads the header. False when the input is not of this format, is damaged, or holds more than
  // kMaxPicturePixels. The header's colour profile stays valid as long as the decoder lives.
  virtual bool ReadHeader(PictureHeader& header) = 0;
  // Once, after ReadHeader gave true: calls the target's sink's Start with the rows' layout, then
  // its PutRow for every row, in the target's sample format. `shrink` 2, 4 or 8 asks a decoder
  // that shrinks on load for rows at that fraction of the size; any other value, or a decoder that
  // does not shrink on load, gives the full size. 16-bit rows may be asked for only where the
  // header's sample_bits is 16; otherwise the decode fails before Start. True only when every row
  // reached the sink; false when the data end early or are corrupt, or the sink refused the
  // picture.
  virtual bool DecodeRows(int shrink, RowTarget rows) = 0;
};

// Where a decoder is in its two steps; each step is taken at most once.
enum class DecodeStep { kHeader, kRows, kDone };

}  // namespace pixnib
