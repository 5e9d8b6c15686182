// The scan headers of a file of several scans, read ahead of libjpeg. libjpeg decodes such a file
// into a coefficient buffer for the whole picture, and a progressive file's scans are all read
// before the first row: a file whose later scans the progression refuses (jpeg_progression.h)
// would cost that buffer and most of the work before the scan guard could refuse it. Reading the
// scan headers first refuses it before either.
#pragma once

#include <cstdint>
#include <span>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"

namespace pixnib {

// Reads on from `position`, the first byte of a scan's data, to the EOI marker, without moving the
// reader's own position: steps over scan data and the segments between scans, and hands every
// scan header to `progression`, whose components are the frame's `component_ids`, in order. False
// when `progression` refuses a scan. Anything else is libjpeg's to judge when it gets there: the
// end of the input, damage, a scan header naming a component the frame lacks.
bool LaterScansAllowed(InputReader& reader, uint64_t position, std::span<const int> component_ids,
                       JpegProgression& progression);

}  // namespace pixnib
