// Which JPEG files the reduced-scale reader (jpeg_reduced_reader.h) takes; the rest libjpeg decodes at 1/8,
// as it does at every other size. Each question is asked where the reader meets the fact, all of
// them before it reads any scan data: a file it does not take is then read by libjpeg from its
// first byte, which the input holds for that (InputReader::Hold). A file that begins with no SOI
// marker is not a JPEG to the reader either. Anything else in a file it takes, the reader decodes,
// or refuses as damaged where libjpeg refuses it too.
#pragma once

#include <span>

#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"

namespace pixnib {

// Huffman-coded 8-bit samples, as libjpeg read them from the header before the reader starts:
// arithmetic coding and 12-bit samples are not the reader's.
bool ReducedReaderTakesCoding(bool arithmetic, int precision);

// The frames it decodes (SOF0 to SOF2: Huffman-coded, sequential or progressive) and the segments
// and markers that go with them. Other frame types, a second SOI and unknown markers are left to
// libjpeg to judge.
bool ReducedReaderTakesMarker(int marker);

// A frame header: the file's first (libjpeg refuses a second one), asked before the header is
// read; then one of 8-bit samples and 1, 3 or 4 components.
bool ReducedReaderTakesFrame(bool first);
bool ReducedReaderTakesSamples(int precision, int components);

// A component id in a frame, or in a scan, against the ids before it there: an id that repeats one
// libjpeg renames (in a frame) or remaps (in a scan) by rules of its own.
bool ReducedReaderTakesComponentId(std::span<const int> ids_before, int id);

// How libjpeg scales the component at 1/8 (JpegFrame::Plan): the reader has its 1 x 1 and 2 x 2
// transforms, and replicates their samples by whole factors (libjpeg refuses factors that are
// not whole). Of a progressive file it estimates the 2 x 2 samples from DC values (jpeg_rows.h);
// replicated further, as for 4:1:0 chroma, the estimate's error would show at small sizes.
bool ReducedReaderTakesScaling(const JpegFrame& frame, const JpegComponent& component);

// The quantisation table a scan latches for the component. In a sequential file, the last
// entries of a table cut short, which libjpeg fills with ones, depend on the order libjpeg gives
// them: its own, which the 2 x 2 transform would need.
bool ReducedReaderTakesQuantTable(const JpegFrame& frame, const JpegComponent& component,
                             bool short_table);

}  // namespace pixnib
