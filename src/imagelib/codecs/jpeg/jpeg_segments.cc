/*
 * Reads a JPEG header marker by marker from a ByteCursor into a JpegFrame, keeping the Huffman,
 * quantisation and restart state and the JFIF and Adobe flags that later steps need. ReadSoi comes
 * first; then each NextMarker result goes to ReadSegment, and at SOS ReadScanHeader takes the
 * scan's components. LatchScanTables then copies quantisation tables into those components. The
 * DcReaderTakes checks return kNotHandled, which is kept apart from kFailed for damaged data.
 */
#include "imagelib/codecs/jpeg/jpeg_segments.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imagelib/codecs/jpeg/jpeg_dc_scope.h"
#include "imagelib/codecs/jpeg/jpeg_markers.h"
#include "imagelib/row_sink.h"

namespace pixnib {
namespace {

// libjpeg's own limits, so that this reader refuses no picture libjpeg takes.
constexpr int64_t kMaxDimension = 65500;

}  // namespace

// Huffman slots 0 and 1 of each kind start from StandardTable, so a DHT segment only needs to
// replace them.
JpegSegmentWalker::JpegSegmentWalker(ByteCursor& bytes, JpegFrame& frame)
    : bytes_(bytes), frame_(frame) {
  for (int index = 0; index < 2; ++index) {
    dc_tables_[static_cast<size_t>(index)] = StandardTable(true, index);
    ac_tables_[static_cast<size_t>(index)] = StandardTable(false, index);
  }
}

bool JpegSegmentWalker::ReadSoi() {
  uint8_t first = 0;
  uint8_t second = 0;
  return bytes_.Next(first) && bytes_.Next(second) && first == 0xFF &&
         second == jpeg_marker::kSoi;
}

// A marker put back in unread_marker_ is returned before any byte is read.
bool JpegSegmentWalker::NextMarker(int& marker) {
  if (unread_marker_ != 0) {
    marker = unread_marker_;
    unread_marker_ = 0;
    return true;
  }
  // Runs of 0xFF are fill bytes and are skipped; a zero after 0xFF is stuffed data, so the search
  // goes on. For example, FF FF D9 gives D9, and FF 00 FF C4 gives C4.
  for (;;) {
    if (!bytes_.SkipPastFf()) return false;
    uint8_t byte = 0xFF;
    while (byte == 0xFF) {
      if (!bytes_.Next(byte)) return false;
    }
    if (byte != 0) {
      marker = byte;
      return true;
    }
  }
}

bool JpegSegmentWalker::Read2(int& value) {
  uint8_t high = 0;
  uint8_t low = 0;
  if (!bytes_.Next(high) || !bytes_.Next(low)) return false;
  value = (high << 8) | low;
  return true;
}

bool JpegSegmentWalker::Read1(int& value) {
  uint8_t byte = 0;
  if (!bytes_.Next(byte)) return false;
  value = byte;
  return true;
}

JpegStep JpegSegmentWalker::ReadSegment(int marker) {
  // The DC-reader gate comes before any byte of the segment is read, so an unhandled marker leaves
  // the cursor just past the marker.
  if (!DcReaderTakesMarker(marker)) return JpegStep::kNotHandled;
  if (marker >= jpeg_marker::kApp0 && marker <= jpeg_marker::kApp15) return ReadApp(marker);
  switch (marker) {
    case jpeg_marker::kSof0:
    case jpeg_marker::kSof1:
    case jpeg_marker::kSof2: return ReadFrame(marker);
    case jpeg_marker::kDac: return ReadArithmeticConditioning();
    case jpeg_marker::kDht: return ReadHuffmanTables();
    case jpeg_marker::kDqt: return ReadQuantTables();
    case jpeg_marker::kDri: return ReadRestartInterval();
    case jpeg_marker::kCom:
    case jpeg_marker::kDnl: return SkipSegment(nullptr, 0);
    default: return JpegStep::kGoOn;  // TEM, or a stray restart marker: libjpeg ignores both
  }
}

// Skips a segment, keeping its first `keep` bytes (after the length) in `kept`. As in libjpeg, a
// length below 2 skips nothing more.
JpegStep JpegSegmentWalker::SkipSegment(uint8_t* kept, int keep, int* kept_count) {
  int length = 0;
  if (!Read2(length)) return JpegStep::kFailed;
  // For example, a length of 5 with keep 14 leaves 3 bytes: all 3 are kept, count is 3, and
  // nothing is skipped.
  length = std::max(length - 2, 0);
  const int count = std::min(length, keep);
  for (int i = 0; i < count; ++i) {
    if (!bytes_.Next(kept[i])) return JpegStep::kFailed;
  }
  if (kept_count != nullptr) *kept_count = count;
  return bytes_.Skip(static_cast<size_t>(length - count)) ? JpegStep::kGoOn : JpegStep::kFailed;
}

// JFIF and Adobe markers choose the colour space as libjpeg reads them.
JpegStep JpegSegmentWalker::ReadApp(int marker) {
  uint8_t data[14] = {};
  int count = 0;
  const JpegStep step = SkipSegment(data, 14, &count);
  if (step != JpegStep::kGoOn) return step;
  // JFIF counts only with all 14 bytes present, and the comparison takes in the NUL after "JFIF".
  // Adobe needs 12 bytes, because the transform flag is the twelfth.
  if (marker == jpeg_marker::kApp0 && count >= 14 && std::memcmp(data, "JFIF", 5) == 0) {
    saw_jfif_ = true;
  }
  if (marker == jpeg_marker::kApp14 && count >= 12 && std::memcmp(data, "Adobe", 5) == 0) {
    saw_adobe_ = true;
    adobe_transform_ = data[11];
  }
  return JpegStep::kGoOn;
}

// Arithmetic conditioning is unused in a Huffman-coded file; libjpeg checks it all the same.
JpegStep JpegSegmentWalker::ReadArithmeticConditioning() {
  int length = 0;
  if (!Read2(length)) return JpegStep::kFailed;
  length -= 2;
  // Each entry takes two bytes. An odd remainder drives length to -1 and fails at the end: a
  // length of 5 leaves 3, then 1, then -1.
  while (length > 0) {
    int index = 0;
    int value = 0;
    if (!Read1(index) || !Read1(value)) return JpegStep::kFailed;
    length -= 2;
    // libjpeg numbers 16 tables of each kind: DC tables 0 to 15, then AC tables.
    if (index >= 32 || (index < 16 && (value & 15) > (value >> 4))) return JpegStep::kFailed;
  }
  return length == 0 ? JpegStep::kGoOn : JpegStep::kFailed;
}

JpegStep JpegSegmentWalker::ReadFrame(int marker) {
  std::vector<JpegComponent>& components = frame_.components;
  // A non-empty component list means this is a second frame, and the gate decides what happens to
  // it.
  if (!DcReaderTakesFrame(components.empty())) return JpegStep::kNotHandled;
  int length = 0;
  int precision = 0;
  int height = 0;
  int width = 0;
  int count = 0;
  if (!Read2(length) || !Read1(precision) || !Read2(height) || !Read2(width) || !Read1(count)) {
    return JpegStep::kFailed;
  }
  if (!DcReaderTakesSamples(precision, count)) return JpegStep::kNotHandled;
  // The segment must hold exactly three bytes per component; for three components the length is
  // 17.
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
      int64_t{width} * height > kMaxPicturePixels || length != 8 + count * 3) {
    return JpegStep::kFailed;
  }
  frame_.sequential = marker != jpeg_marker::kSof2;
  frame_.width = width;
  frame_.height = height;
  components.resize(static_cast<size_t>(count));
  std::array<int, kMaxJpegScanComponents> ids{};
  for (size_t i = 0; i < components.size(); ++i) {
    JpegComponent& component = components[i];
    int id = 0;
    int factors = 0;
    // The quantisation slot is stored as read; LatchScanTables checks its range later.
    if (!Read1(id) || !Read1(factors) || !Read1(component.quant_table)) return JpegStep::kFailed;
    if (!DcReaderTakesComponentId(std::span<const int>(ids.data(), i), id)) {
      return JpegStep::kNotHandled;
    }
    ids[i] = id;
    component.id = id;
    component.h = factors >> 4;
    component.v = factors & 15;
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) {
      return JpegStep::kFailed;
    }
  }
  // Plan needs every component's factors, and the scaling check needs Plan's results, so this
  // order is fixed.
  frame_.Plan();
  for (const JpegComponent& c : components) {
    if (!DcReaderTakesScaling(frame_, c)) return JpegStep::kNotHandled;
  }
  return JpegStep::kGoOn;
}

JpegStep JpegSegmentWalker::ReadHuffmanTables() {
  int length = 0;
  if (!Read2(length)) return JpegStep::kFailed;
  length -= 2;
  // A table needs at least an index byte and 16 counts. A remainder of 1 to 16 bytes ends the loop
  // and fails at the check below.
  while (length > 16) {
    int index = 0;
    if (!Read1(index)) return JpegStep::kFailed;
    HuffmanTable table;
    int total = 0;
    for (int i = 1; i <= 16; ++i) {
      int count = 0;
      if (!Read1(count)) return JpegStep::kFailed;
      table.counts[i] = static_cast<uint8_t>(count);
      total += count;
    }
    length -= 17;
    // For example, a length of 31 leaves 29. Seventeen header bytes leave 12, so a total of 12
    // values ends at exactly 0.
    if (total > 256 || total > length) return JpegStep::kFailed;
    for (int i = 0; i < total; ++i) {
      if (!bytes_.Next(table.values[i])) return JpegStep::kFailed;
    }
    length -= total;
    // Bit 0x10 of the index byte selects the AC set, and the rest must name slot 0 to 3.
    const bool ac = (index & 0x10) != 0;
    index &= ~0x10;
    if (index < 0 || index > 3) return JpegStep::kFailed;
    table.defined = true;
    (ac ? ac_tables_ : dc_tables_)[index] = table;
  }
  return length == 0 ? JpegStep::kGoOn : JpegStep::kFailed;
}

// Tables are kept in natural order. A table cut short by the segment's end is filled with ones,
// as libjpeg fills it.
JpegStep JpegSegmentWalker::ReadQuantTables() {
  int length = 0;
  if (!Read2(length)) return JpegStep::kFailed;
  length -= 2;
  while (length > 0) {
    length--;
    int header = 0;
    if (!Read1(header)) return JpegStep::kFailed;
    const int index = header & 15;
    const int precision = header >> 4;
    if (index > 3) return JpegStep::kFailed;
    // A non-zero precision nibble means 16-bit entries.
    const int entry_size = precision != 0 ? 2 : 1;
    // For example, 64 bytes left for a 16-bit table give 32 entries. The other 32 stay at 1 and
    // the table is marked short.
    const int count = std::min(64, length / entry_size);
    std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(index)];
    table.fill(1);
    for (int i = 0; i < count; ++i) {
      int value = 0;
      if (!(entry_size == 2 ? Read2(value) : Read1(value))) return JpegStep::kFailed;
      // Entries arrive in zigzag order; kNaturalOrder gives each one its natural position.
      table[kNaturalOrder[static_cast<size_t>(i)]] = static_cast<uint16_t>(value);
    }
    quant_short_[static_cast<size_t>(index)] = count < 64;
    quant_defined_[static_cast<size_t>(index)] = true;
    length -= count * entry_size;
  }
  return length == 0 ? JpegStep::kGoOn : JpegStep::kFailed;
}

JpegStep JpegSegmentWalker::ReadRestartInterval() {
  int length = 0;
  if (!Read2(length)) return JpegStep::kFailed;
  // DRI holds only the two-byte interval, so its length is exactly 4.
  if (length != 4) return JpegStep::kFailed;
  return Read2(restart_interval_) ? JpegStep::kGoOn : JpegStep::kFailed;
}

JpegColourSpace JpegSegmentWalker::ColourSpace() const {
  const std::vector<JpegComponent>& components = frame_.components;
  // A JFIF marker wins over an Adobe one. Without either, the component ids 'R', 'G', 'B' in that
  // order mean RGB, and anything else means YCbCr.
  if (components.size() == 1) return JpegColourSpace::kGrey;
  if (components.size() == 3) {
    if (saw_jfif_) return JpegColourSpace::kYCbCr;
    if (saw_adobe_) return adobe_transform_ == 0 ? JpegColourSpace::kRgb : JpegColourSpace::kYCbCr;
    if (components[0].id == 'R' && components[1].id == 'G' && components[2].id == 'B') {
      return JpegColourSpace::kRgb;
    }
    return JpegColourSpace::kYCbCr;
  }
  // Any count other than 1 or 3 reaches this line. It gives YCCK only when an Adobe marker with a
  // non-zero transform was seen, and otherwise CMYK.
  return saw_adobe_ && adobe_transform_ != 0 ? JpegColourSpace::kYcck : JpegColourSpace::kCmyk;
}

JpegStep JpegSegmentWalker::ReadScanHeader(JpegScanHeader& scan) {
  std::vector<JpegComponent>& components = frame_.components;
  if (components.empty()) return JpegStep::kFailed;  // a scan before the frame
  int length = 0;
  int count = 0;
  if (!Read2(length) || !Read1(count)) return JpegStep::kFailed;
  // Each scan component takes two bytes after six bytes of fixed fields; for three components the
  // length is 12.
  if (count < 1 || count > kMaxJpegScanComponents || length != count * 2 + 6) {
    return JpegStep::kFailed;
  }
  scan.count = static_cast<size_t>(count);
  std::array<int, kMaxJpegScanComponents> ids{};
  for (size_t i = 0; i < scan.count; ++i) {
    int id = 0;
    int tables = 0;
    if (!Read1(id) || !Read1(tables)) return JpegStep::kFailed;
    JpegComponent* found = nullptr;
    // With no break, a frame holding a repeated id matches its last component.
    for (JpegComponent& c : components) {
      if (c.id == id) found = &c;
    }
    if (found == nullptr) return JpegStep::kFailed;
    // The check sees only the ids taken so far in this scan.
    if (!DcReaderTakesComponentId(std::span<const int>(ids.data(), i), id)) {
      return JpegStep::kNotHandled;
    }
    ids[i] = id;
    // The table selectors are stored on the frame's component itself, so each later scan that
    // names it overwrites them.
    found->dc_table = tables >> 4;
    found->ac_table = tables & 15;
    scan.components[i] = found;
    // indices records the component's position in the frame's list.
    scan.indices[i] = static_cast<int>(found - components.data());
  }
  int approximation = 0;
  if (!Read1(scan.ss) || !Read1(scan.se) || !Read1(approximation)) return JpegStep::kFailed;
  scan.ah = approximation >> 4;
  scan.al = approximation & 15;
  return JpegStep::kGoOn;
}

JpegStep JpegSegmentWalker::LatchScanTables(std::span<JpegComponent*> scan_components) {
  // A scan of one component codes one block per MCU, so only interleaved scans are held to
  // kMaxJpegBlocksInMcu.
  if (scan_components.size() > 1) {
    int blocks = 0;
    for (const JpegComponent* c : scan_components) blocks += c->h * c->v;
    if (blocks > kMaxJpegBlocksInMcu) return JpegStep::kFailed;
  }
  for (JpegComponent* c : scan_components) {
    // A component takes its table at the first scan that names it. A later DQT for the same slot
    // does not change what it holds.
    if (c->quant_latched) continue;
    if (c->quant_table > 3 || !quant_defined_[c->quant_table]) return JpegStep::kFailed;
    const std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(c->quant_table)];
    if (!DcReaderTakesQuantTable(frame_, *c, quant_short_[static_cast<size_t>(c->quant_table)])) {
      return JpegStep::kNotHandled;
    }
    for (size_t k = 0; k < 64; ++k) c->quant[k] = static_cast<int16_t>(table[k]);
    // Natural position 0 is the DC entry.
    c->quant_dc = c->quant[0];
    c->quant_latched = true;
  }
  return JpegStep::kGoOn;
}

}  // namespace pixnib
