// libjpeg's data source over an InputReader. libjpeg reads straight from the reader's buffer, with
// no copy. At the end of the input it is handed an EOI marker, as libjpeg's own sources do, but
// without their premature-end warning the first time: a picture whose data are complete and that
// lacks only its EOI then ends there, and the decoder judges from `ended` and libjpeg's state
// whether all the data arrived. Should libjpeg ask again, the EOI was read as data, and the
// premature-end warning follows, which the error trap takes as damaged data; so it does at once
// for arithmetic-coded pictures, whose decoder never says whether it ran out of data.
#pragma once

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

struct JpegReaderSource {
  jpeg_source_mgr manager;  // first member: libjpeg hands callbacks a pointer to it
  InputReader* reader;
  size_t handed;  // bytes of the reader's buffer handed to libjpeg, not yet consumed from it
  bool ended;     // the input ended, and libjpeg was handed an EOI marker in its place
};

// Makes `source` read from `reader` and sets it as cinfo's source. Both must outlive the
// decompression; the reader is read from its current position on.
void UseJpegReaderSource(j_decompress_ptr cinfo, JpegReaderSource& source, InputReader& reader);

}  // namespace pixnib
