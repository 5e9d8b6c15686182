// The 1/8-scale picture of a progressive, Huffman-coded JPEG read from its DC scans alone.
//
// At 1/8 libjpeg turns each 8 x 8 block into one sample computed from the block's DC value only
// (its 1 x 1 inverse transform), so for grey, 4:4:4, 4:2:2 and 4:4:0 pictures the DC scans
// (Ss = 0: the first DC scan and its successive-approximation refinements) are all the rows need.
// This reader walks the markers, decodes those scans into one DC value per block, steps over the
// AC scans by looking for the next marker without decoding them, and gives the rows libjpeg's 1/8
// decode gives with block smoothing off: the same 1 x 1 transform, chroma upsampling and colour
// conversion, byte for byte. Where libjpeg scales a component with its 2 x 2 transform (the chroma
// of 4:2:0 pictures), which reads AC coefficients too, the 2 x 2 samples of each block are
// estimated from the DC values of it and its neighbours instead (about 0.8 to 1 dB below the
// full decode's thumbnail of a photograph).
//
// Rows are handed on only after the whole input is read, so a picture the reader does not handle
// is known before any row goes out: the caller rewinds the input and decodes it another way.
#pragma once

#include <cstdint>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

enum class DcScansResult {
  kDecoded,     // every row went to the output
  kNotHandled,  // not a picture for this reader; nothing went to the output
  kFailed,      // damaged, cut short, above kMaxPicturePixels, or refused by the output
};

struct DcScansLayout {
  int64_t width = 0;  // the picture's own size
  int64_t height = 0;
  int64_t rows_width = 0;  // the own size divided by 8, rounded up
  int64_t rows_height = 0;
  // 3: RGB, as libjpeg's JCS_RGB output gives grey, YCbCr and RGB pictures. 4: CMYK, as its
  // JCS_CMYK output gives CMYK and YCCK pictures (inks as stored, inverted or not).
  int channels = 3;
};

class DcScansOutput {
 public:
  virtual ~DcScansOutput() = default;
  // Called once, after the input is read, before the first row. False refuses the picture.
  virtual bool Start(const DcScansLayout& layout) = 0;
  // One row of rows_width pixels of `channels` bytes; top to bottom, each exactly once.
  virtual void PutRow(const uint8_t* samples) = 0;
};

// Reads `input` from its current position, which must be the file's first byte. kNotHandled
// comes for anything but a Huffman-coded progressive JPEG of 1, 3 or 4 components, for sampling
// factors libjpeg scales in a way this reader does not copy, for markers it leaves to libjpeg to
// judge, and when the input ends inside a scan it skips (it cannot then tell whether that scan was
// whole). A picture whose data is complete and lacks only its EOI marker decodes.
// Memory that cannot be had leaves as std::bad_alloc, for the decoder that called to fail on.
DcScansResult DecodeJpegDcScans(InputReader& input, DcScansOutput& output);

}  // namespace pixnib
