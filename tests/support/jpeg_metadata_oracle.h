// The walk that read a JPEG file's metadata before the decoder's one header walk gathered them,
// kept as the oracle for it: from the SOI marker, segment after segment, each marker right after
// the segment before (fill bytes aside), keeping the first EXIF segment and every ICC chunk and
// skipping the rest. It stops, keeping what it has, at the first scan or the EOI marker, at a byte
// other than 0xFF where a marker should be, at a length below 2, and where the input ends inside a
// segment.
#pragma once

#include <string>

#include "imagelib/codecs/jpeg/markers/jpeg_metadata.h"

namespace pixnib::test {

JpegMetadata OracleJpegMetadata(const std::string& file);

}  // namespace pixnib::test
