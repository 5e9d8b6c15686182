// What a JPEG file says about how to show its picture, read from the marker segments before the
// first scan: the EXIF orientation (APP1) and the ICC profile (APP2, possibly in several chunks).
// Damaged or hostile metadata are ignored: the result is then the default, never a failure.
// Only the EXIF segment and the profile's chunks are kept in memory; every other segment is
// skipped unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {

struct JpegMetadata {
  int orientation = 1;               // 1 to 8
  std::vector<uint8_t> icc_profile;  // empty when none, or when its chunks do not fit together
};

// Reads from the reader's current position (the start of the file) up to the first scan, or less.
// Memory that cannot be had is no metadata problem: std::bad_alloc goes out to the decoder's
// caller, which fails the decode (see decoder.h).
JpegMetadata ReadJpegMetadata(InputReader& reader);

// The orientation tag (0x0112) of IFD0 in a TIFF structure (the APP1 payload after "Exif\0\0");
// 1 when it is missing or not a value from 1 to 8.
int ExifOrientation(const uint8_t* tiff, size_t size);

}  // namespace pixnib
