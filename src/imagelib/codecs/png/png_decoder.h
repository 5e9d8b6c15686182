// PNG pictures read row by row with our own chunk reader, ISA-L's inflate and SIMD unfiltering:
// about three times faster than libpng over zlib, which spends most of its time in inflate and a
// scalar Paeth filter.
//
// It accepts, refuses and reads what libpng does when asked for 8-bit RGB with alpha on white
// (libpng_rules.h gathers the rules that takes): every colour type and bit depth, palettes with
// tRNS, colour keys, Adam7; image data that ends early or is corrupt fails; the rows complete
// without IEND decode.
//
// Memory is a few rows, interlaced pictures included (png_adam7.h): a row as stored, the row above
// it for unfiltering (a batch of rows where they are narrow; png_filtered_rows.h), and the row as
// RGB. No picture is held whole.
#pragma once

#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

// A decoder that reads from `reader`, which must outlive it. Null only when its memory cannot be
// had.
std::unique_ptr<PictureDecoder> MakePngDecoder(InputReader& reader);

}  // namespace pixnib
