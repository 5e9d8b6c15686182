/*
 * Says which JPEG codings, markers, frames, component ids, samplings and quantisation tables the
 * reduced-scale reader takes; a false answer leaves the file to another decoder.
 */
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_scope.h"

#include <algorithm>

#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"

namespace pixnib {

// Only Huffman coding at 8-bit precision is taken.
bool ReducedReaderTakesCoding(bool arithmetic, int precision) { return !arithmetic && precision == 8; }

bool ReducedReaderTakesMarker(int marker) {
  switch (marker) {
    case jpeg_marker::kSof0:
    case jpeg_marker::kSof1:
    case jpeg_marker::kSof2:
    case jpeg_marker::kDac:  // unused without arithmetic coding, but checked as libjpeg checks it
    case jpeg_marker::kDht:
    case jpeg_marker::kDqt:
    case jpeg_marker::kDri:
    case jpeg_marker::kSos:
    case jpeg_marker::kCom:
    case jpeg_marker::kDnl:
    case jpeg_marker::kTem: return true;
    default:
      return (marker >= jpeg_marker::kRst0 && marker <= jpeg_marker::kRst7) ||
             (marker >= jpeg_marker::kApp0 && marker <= jpeg_marker::kApp15);
  }
}

// A second frame marker is refused; only the first is taken.
bool ReducedReaderTakesFrame(bool first) { return first; }

bool ReducedReaderTakesSamples(int precision, int components) {
  return precision == 8 && (components == 1 || components == 3 || components == 4);
}

// A component id already seen in the frame is refused, so ids stay unique.
bool ReducedReaderTakesComponentId(std::span<const int> ids_before, int id) {
  return std::find(ids_before.begin(), ids_before.end(), id) == ids_before.end();
}

bool ReducedReaderTakesScaling(const JpegFrame& frame, const JpegComponent& component) {
  const JpegComponent& c = component;
  // Scale 2 at most, and each dimension's factor times scale must divide the frame's maximum:
  // max_h 2, h 1, scale 2 gives 2 % 2 = 0, taken; max_h 3 gives 3 % 2 = 1, refused.
  if (c.scale > 2 || frame.max_h % (c.h * c.scale) != 0 || frame.max_v % (c.v * c.scale) != 0) {
    return false;
  }
  // A progressive file's 2 x 2 component is taken only when it needs no further expansion.
  return frame.sequential || c.scale == 1 || (c.h_expand == 1 && c.v_expand == 1);
}

bool ReducedReaderTakesQuantTable(const JpegFrame& frame, const JpegComponent& component,
                             bool short_table) {
  // A short quantisation table is refused only for a 2 x 2 component of a sequential file.
  return !(frame.sequential && component.scale == 2 && short_table);
}

}  // namespace pixnib
