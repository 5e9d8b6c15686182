// The 1/8-scale picture of a Huffman-coded JPEG (baseline, extended sequential or progressive)
// read from its DC values and the few AC coefficients libjpeg's 1/8 decode reads.
//
// At 1/8 libjpeg turns each 8 x 8 block into one sample computed from the block's DC value only
// (its 1 x 1 inverse transform), so for grey, 4:4:4, 4:2:2, 4:4:0 and 4:1:1 pictures the DC values
// are all the rows need. Where libjpeg scales a component with its 2 x 2 transform (the chroma of
// 4:2:0 pictures), that transform reads the 25 coefficients in rows and columns 0, 1, 3, 5 and 7.
// The reader walks the markers and gives the rows libjpeg's 1/8 decode gives with block smoothing
// off: the same transforms, chroma upsampling and colour conversion, byte for byte.
//
// Sequential scans are decoded whole: each AC coefficient is stepped over with one table step,
// or for a 2 x 2 component decoded and transformed at once. Of a progressive file only the DC
// scans (Ss = 0: the first DC scan and its successive-approximation refinements) are decoded, into
// one DC value per block; the AC scans are stepped over by looking for the next marker, so damage
// inside them is not seen. There the 2 x 2 samples of each block are estimated from the DC values
// of it and its neighbours (about 0.8 to 1 dB below the full decode's thumbnail of a photograph);
// a progressive file whose 2 x 2 samples libjpeg replicates further (4:1:0 chroma) is left to
// libjpeg.
//
// The reader goes on from the header walk (jpeg_header.h), which read the markers up to the first
// scan. Rows are handed on once the whole input is read, or, where a sequential file's first scan
// holds every component, MCU row by MCU row as that scan is read. A picture the reader does not
// handle is known before it reads any scan data: the caller then decodes it another way from the
// first byte, which the input holds for that (InputReader::Hold); the reader releases the held
// bytes when it starts on the scan data.
#pragma once

#include <cstdint>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_header.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"
#include "imagelib/row_sink.h"

namespace pixnib {

enum class JpegReducedResult {
  kDecoded,     // every row went to the sink
  kNotHandled,  // not a picture for this reader; nothing went to the sink
  kFailed,      // damaged, cut short, above kMaxPicturePixels or the scan budgets
                // (jpeg_budget.h), or refused by the sink
  // The data end, without an EOI marker, inside the last scan of a complete progression, an AC
  // scan stepped over unread: whether it was whole or cut short only decoding it tells. Nothing
  // went to the sink.
  kEndedInSkippedScan,
};

// Reads `input` from where `header`'s walk of it stopped (JpegHeader::ReturnToScan puts it there),
// with the state that walk left, and hands the rows to `sink`, Start before the first row. The
// layout has shrink 8 and 3 or 4 channels. 3: RGB, as libjpeg's JCS_RGB output gives grey, YCbCr
// and RGB pictures. 4: CMYK, as its JCS_CMYK output gives CMYK and YCCK pictures (inks as stored,
// inverted or not). kNotHandled comes, before any scan data (from the header walk, or at a later
// scan), for the files jpeg_reduced_scope.h does not take: anything but an 8-bit Huffman-coded JPEG of
// 1, 3 or 4 components, sampling factors libjpeg scales in a way this reader does not copy, and
// markers it leaves to libjpeg to judge. A picture whose data are complete and lack only the EOI
// marker decodes, unless they end inside an AC scan (kEndedInSkippedScan); data cut short
// anywhere else fail.
// Memory that cannot be had leaves as std::bad_alloc, for the decoder that called to fail on.
// A long sequential scan is read by two threads where `schedule` asks (jpeg_split_schedule.h);
// without one, where the product's JpegSplitPlan asks.
JpegReducedResult DecodeJpegReduced(InputReader& input, JpegHeader& header, RowSink& sink,
                                JpegSplitSchedule& schedule);
JpegReducedResult DecodeJpegReduced(InputReader& input, JpegHeader& header, RowSink& sink);

}  // namespace pixnib
