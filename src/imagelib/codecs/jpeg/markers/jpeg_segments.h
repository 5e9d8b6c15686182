// The marker segments of a JPEG file as the header walk (jpeg_header.h) and then the
// reduced-scale reader read them, front to back, the way libjpeg reads them: the frame header, the Huffman and
// quantisation tables, the restart interval, the JFIF and Adobe markers that decide the colour
// space, each scan's header, and on the way the EXIF and ICC segments for jpeg_metadata.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"
#include "imagelib/codecs/jpeg/bitstream/jpeg_huffman_tables.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/markers/jpeg_marker_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_metadata.h"

namespace pixnib {

// How reading a segment or a scan went. kNotHandled: the file is left to libjpeg; kInputEnded:
// the input ended inside a scan stepped over unread.
enum class JpegStep { kGoOn, kNotHandled, kFailed, kInputEnded };

// A scan header: the frame's components the scan codes, in its order, and its progression fields.
struct JpegScanHeader {
  std::span<JpegComponent*> Components() { return {components.data(), count}; }
  std::span<const int> Indices() const { return {indices.data(), count}; }

  std::array<JpegComponent*, kMaxJpegScanComponents> components{};
  std::array<int, kMaxJpegScanComponents> indices{};  // into the frame's components
  size_t count = 0;
  int ss = 0;  // spectral selection: the first and last coefficient, in zigzag order
  int se = 0;
  int ah = 0;  // successive approximation: the point transform before and after the scan
  int al = 0;
};

// Copies the next `count` bytes to `out`; false when the input ends first.
bool ReadJpegBytes(ByteCursor& bytes, uint8_t* out, size_t count);

class JpegSegmentWalker {
 public:
  // Reads into `frame`, from the bytes ReadFrom names.
  explicit JpegSegmentWalker(JpegFrame& frame);
  JpegSegmentWalker(const JpegSegmentWalker&) = delete;
  JpegSegmentWalker& operator=(const JpegSegmentWalker&) = delete;

  // Where the next bytes come from: the walker's state outlasts a cursor, so that the scans can be
  // read with a new cursor where the header walk stopped.
  void ReadFrom(ByteCursor& bytes) { bytes_ = &bytes; }
  // The APP1 and APP2 segments `gatherer` asks for are read whole and handed to it; null: none.
  void GatherInto(JpegMetadataGatherer* gatherer) { gatherer_ = gatherer; }
  // The length field of the last segment read, or -1 where none was read.
  int last_length() const { return last_length_; }
  // Where no DHT segment defined tables 0 and 1, libjpeg takes its standard ones: for the scans.
  void TakeStandardTables();

  // The SOI marker that starts every JPEG file.
  bool ReadSoi();
  // libjpeg's next_marker: bytes before a marker are skipped, as are 0xFF fill bytes. A marker
  // that ended scan data comes first.
  bool NextMarker(int& marker);
  // Where scan data leave the marker that ends them.
  int& unread_marker() { return unread_marker_; }

  // The segment of any marker but SOS and EOI.
  JpegStep ReadSegment(int marker);
  // An SOS segment, up to the scan's data.
  JpegStep ReadScanHeader(JpegScanHeader& scan);
  // The quantisation tables of the scan's components, each latched at the component's first
  // scan, as libjpeg latches them; and the scan's blocks per MCU, which libjpeg bounds.
  JpegStep LatchScanTables(std::span<JpegComponent*> scan_components);

  // The colour space libjpeg assumes, decided from the markers before the first scan.
  JpegColourSpace ColourSpace() const;

  const HuffmanTable& dc_table(int index) const { return dc_tables_[static_cast<size_t>(index)]; }
  const HuffmanTable& ac_table(int index) const { return ac_tables_[static_cast<size_t>(index)]; }
  int restart_interval() const { return restart_interval_; }

 private:
  bool Read2(int& value) { return ReadSegmentLength(*bytes_, value); }
  bool Read1(int& value) {
    uint8_t byte = 0;
    if (!bytes_->Next(byte)) return false;
    value = byte;
    return true;
  }
  bool ReadLength(int& length) {
    if (!Read2(length)) return false;
    last_length_ = length;
    return true;
  }
  JpegStep SkipSegment();
  JpegStep ReadApp(int marker);
  JpegStep ReadArithmeticConditioning();
  JpegStep ReadFrame(int marker);
  JpegStep ReadHuffmanTables();
  JpegStep ReadQuantTables();
  JpegStep ReadRestartInterval();

  ByteCursor* bytes_ = nullptr;
  JpegFrame& frame_;
  JpegMetadataGatherer* gatherer_ = nullptr;
  int last_length_ = -1;
  int unread_marker_ = 0;
  std::array<HuffmanTable, 4> dc_tables_;
  std::array<HuffmanTable, 4> ac_tables_;
  std::array<std::array<uint16_t, 64>, 4> quant_;  // in zigzag order; each once defined
  std::array<bool, 4> quant_defined_{};
  std::array<bool, 4> quant_short_{};
  int restart_interval_ = 0;
  bool saw_jfif_ = false;
  bool saw_adobe_ = false;
  int adobe_transform_ = 0;
};

}  // namespace pixnib
