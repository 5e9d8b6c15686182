// A JPEG file's header, read once, front to back, from the SOI marker to the first scan's SOS
// marker. The segment walker (jpeg_segments.h) reads the frame, the tables and the colour markers
// as libjpeg reads them and keeps them for the reduced-scale reader (jpeg_reduced_reader.h), which goes on from
// that SOS marker; the EXIF orientation and the ICC profile (jpeg_metadata.h) are gathered in the
// same walk. libjpeg then reads the header for itself from the bytes the input holds
// (InputReader::Hold).
//
// Where the metadata rules part from the walker's (a stuffed zero where a marker should be, which
// they take for a marker; a segment the walker stops inside, as damaged or not its to take), the
// gatherer goes on alone by its rules, from the point they have reached: the walk's position, or
// an earlier one in the held bytes, replayed. The file itself is read once.
#pragma once

#include <cstdint>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/markers/jpeg_metadata.h"
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

namespace pixnib {

// Where the walk for the reduced-scale reader ended.
enum class JpegHeaderEnd {
  kScan,        // at the first SOS marker, read: the scans are the reduced-scale reader's to read
  kNotHandled,  // not a file the reduced-scale reader takes (jpeg_reduced_scope.h), or no SOI marker first
  kFailed,      // damaged or cut short before the first scan, or an EOI marker before it
};

class JpegHeader {
 public:
  JpegHeader() : segments_(frame_) {}
  JpegHeader(const JpegHeader&) = delete;
  JpegHeader& operator=(const JpegHeader&) = delete;

  // Reads `input` from its first byte, whose bytes it must hold (InputReader::Hold), once. The
  // input's position is then anywhere. Memory that cannot be had leaves as std::bad_alloc.
  void Walk(InputReader& input);

  JpegHeaderEnd end() const { return end_; }
  const JpegMetadata& metadata() const { return metadata_; }
  // Puts `input` back just past the first SOS marker, over the bytes it holds; false when it does
  // not hold them all.
  bool ReturnToScan(InputReader& input) const {
    return input.Replay() && input.Skip(scan_position_);
  }

  // The state the reduced-scale reader goes on from; the walker's next marker is the first SOS.
  JpegFrame& frame() { return frame_; }
  JpegSegmentWalker& segments() { return segments_; }

 private:
  JpegFrame frame_;
  JpegSegmentWalker segments_;
  JpegMetadata metadata_;
  JpegHeaderEnd end_ = JpegHeaderEnd::kFailed;
  uint64_t scan_position_ = 0;  // bytes from the first to just past the first SOS marker
};

}  // namespace pixnib
