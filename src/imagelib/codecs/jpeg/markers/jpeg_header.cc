#include "imagelib/codecs/jpeg/markers/jpeg_header.h"

#include <algorithm>
#include <optional>

#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"
#include "imagelib/codecs/jpeg/markers/jpeg_marker_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"

namespace pixnib {
namespace {

// The walk itself: the cursor it reads with, and how far the metadata rules still follow it.
class HeaderWalk {
 public:
  HeaderWalk(InputReader& input, JpegSegmentWalker& segments)
      : input_(input), segments_(segments) {
    cursor_.emplace(input_);
    segments_.ReadFrom(*cursor_);
    segments_.GatherInto(&gatherer_);
  }
  ~HeaderWalk() { segments_.GatherInto(nullptr); }
  HeaderWalk(const HeaderWalk&) = delete;
  HeaderWalk& operator=(const HeaderWalk&) = delete;

  JpegHeaderEnd Run() {
    if (!segments_.ReadSoi()) return JpegHeaderEnd::kNotHandled;
    position_ = 2;
    for (;;) {
      int marker = 0;
      if (!FindMarker(marker) || marker == jpeg_marker::kEoi) return JpegHeaderEnd::kFailed;
      if (marker == jpeg_marker::kSos) return JpegHeaderEnd::kScan;
      const JpegStep step = segments_.ReadSegment(marker);
      const int length = segments_.last_length();
      if (step == JpegStep::kGoOn) {
        // The walker read the segment to its end, where the metadata rules expect the next
        // marker too, unless its length is below 2: they stop there.
        if (length >= 0 && length < 2) StopGathering();
        position_ += static_cast<uint64_t>(std::max(length, 0));
        continue;
      }
      // The walk for the reduced-scale reader ends, perhaps inside the segment, or past its length;
      // the metadata rules read the segment from its start, by its length, and go on past it.
      if (gathering_ && MoveTo(position_)) GatherAlone(marker);
      return step == JpegStep::kNotHandled ? JpegHeaderEnd::kNotHandled : JpegHeaderEnd::kFailed;
    }
  }

  JpegMetadata Metadata() const { return gatherer_.Finish(); }

  // Ends the reading: the input's position is then where the cursor was.
  uint64_t Finish() {
    cursor_.reset();
    return input_.position();
  }

  // The walk's bytes one by one, counted.
  bool Next(uint8_t& byte) {
    if (!cursor_->Next(byte)) return false;
    ++position_;
    return true;
  }

 private:
  // libjpeg's next marker (JpegSegmentWalker::NextMarker), and whether the metadata rules, which
  // expect it right here, find the same one.
  bool FindMarker(int& marker) {
    if (gathering_) {
      if (!MarkerHere(*this, marker)) return false;
      if (marker < 0) {
        StopGathering();  // the metadata rules stop at bytes where a marker should be
      } else if (marker != 0) {
        return true;
      } else {
        // libjpeg steps over a stuffed zero and looks on; the metadata rules take the zero for a
        // marker with a segment, and go on from here alone.
        const uint64_t resume = position_;
        GatherAlone(0);
        if (!MoveTo(resume)) return false;
      }
    }
    return segments_.NextMarker(marker);
  }

  void StopGathering() {
    gathering_ = false;
    segments_.GatherInto(nullptr);
  }

  // The metadata rules on their own, from the segment of `marker`, just read, to where they stop.
  void GatherAlone(int marker) {
    StopGathering();
    while (gatherer_.ReadSegment(*cursor_, marker) && gatherer_.ReadMarker(*cursor_, marker)) {
    }
  }

  // Back to `position` over the held bytes; false when the input does not hold them all.
  bool MoveTo(uint64_t position) {
    cursor_.reset();
    if (!input_.Replay() || !input_.Skip(position)) return false;
    cursor_.emplace(input_);
    segments_.ReadFrom(*cursor_);
    return true;
  }

  InputReader& input_;
  JpegSegmentWalker& segments_;
  std::optional<ByteCursor> cursor_;
  JpegMetadataGatherer gatherer_;
  bool gathering_ = true;  // the metadata rules follow the walk
  // Bytes from the first to where the walk is, at each marker and segment; kept while the metadata
  // rules follow the walk.
  uint64_t position_ = 0;
};

}  // namespace

void JpegHeader::Walk(InputReader& input) {
  HeaderWalk walk(input, segments_);
  end_ = walk.Run();
  metadata_ = walk.Metadata();
  scan_position_ = walk.Finish();
  // The reduced-scale reader reads the first scan's header first.
  if (end_ == JpegHeaderEnd::kScan) segments_.unread_marker() = jpeg_marker::kSos;
}

}  // namespace pixnib
