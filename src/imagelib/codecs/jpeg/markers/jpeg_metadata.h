// What a JPEG file says about how to show its picture, read from the marker segments before the
// first scan: the EXIF orientation (APP1) and the ICC profile (APP2, possibly in several chunks).
// Damaged or hostile metadata are ignored: the result is then the default, never a failure.
//
// The header walk (jpeg_header.h) reads the segments once, the way libjpeg reads them, and hands
// the EXIF segment and the profile's chunks to a JpegMetadataGatherer. The metadata follow rules
// of their own, stricter than libjpeg's: they are read from segment to segment, each marker right
// after the segment before (fill bytes aside), and reading stops, keeping what was gathered, at the
// first scan or the EOI marker, at a byte other than 0xFF where a marker should be, at a length
// below 2, and where the input ends inside a segment. Where the walk parts from those rules, the
// gatherer goes on by them alone (ReadMarker, ReadSegment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"

namespace pixnib {

struct JpegMetadata {
  int orientation = 1;               // 1 to 8
  std::vector<uint8_t> icc_profile;  // empty when none, or when its chunks do not fit together
};

// The orientation tag (0x0112) of IFD0 in a TIFF structure (the APP1 payload after "Exif\0\0");
// 1 when it is missing or not a value from 1 to 8.
int ExifOrientation(const uint8_t* tiff, size_t size);

// The ICC chunks of a file: chunk n of count, 1-based, each seen once.
class JpegIccChunks {
 public:
  // `payload` is the APP2 segment's, "ICC_PROFILE\0" and the chunk's number and count first.
  void Add(std::vector<uint8_t> payload);
  // The profile, or empty when a chunk is missing, repeated or out of its count.
  std::vector<uint8_t> Assemble() const;

 private:
  int count_ = 0;
  bool broken_ = false;
  std::vector<std::vector<uint8_t>> chunks_;  // whole payloads by number; empty when not seen
};

// Memory that cannot be had is no metadata problem: std::bad_alloc goes out to the decoder's
// caller, which fails the decode (see decoder.h).
class JpegMetadataGatherer {
 public:
  // Whether the APPn segment whose payload begins with `head` (its first 12 bytes or more, or the
  // whole payload when shorter) is one to keep whole: the first EXIF segment, and every ICC chunk.
  bool Wants(int marker, std::span<const uint8_t> head) const;
  // The whole payload of a segment it wanted.
  void Take(int marker, std::vector<uint8_t> payload);

  // By the metadata rules alone, from a cursor where they expect a marker: the next one (after
  // any fill bytes). False where they stop.
  bool ReadMarker(ByteCursor& bytes, int& marker);
  // By the metadata rules alone, the segment of `marker`, just read (none for TEM, RSTn and SOI).
  // False where they stop.
  bool ReadSegment(ByteCursor& bytes, int marker);

  JpegMetadata Finish() const;

 private:
  bool exif_seen_ = false;
  int orientation_ = 1;
  JpegIccChunks icc_;
};

}  // namespace pixnib
