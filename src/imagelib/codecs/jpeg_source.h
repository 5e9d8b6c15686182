// libjpeg's data source over an InputReader. libjpeg reads straight from the reader's buffer, with
// no copy; at the end of the input it is handed an EOI marker after the premature-end warning,
// as libjpeg's own sources do, and the error trap takes that warning as damaged data.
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
};

// Makes `source` read from `reader` and sets it as cinfo's source. Both must outlive the
// decompression; the reader is read from its current position on.
void UseJpegReaderSource(j_decompress_ptr cinfo, JpegReaderSource& source, InputReader& reader);

}  // namespace pixnib
