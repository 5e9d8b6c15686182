/*
 * Reads the header segments before the first scan the way libjpeg reads them, filling the shared
 * JpegFrame and keeping the Huffman, quantisation and restart state that later scan reading uses.
 * ReadSegment routes each marker to its reader. Each returns kGoOn to go on, kNotHandled where
 * jpeg_reduced_scope.h turns the file away, or kFailed on damaged or short input. ReadScanHeader
 * and LatchScanTables run at each SOS and bind the scan's components to the frame's and to their
 * quantisation tables. ReadApp hands the APPn payloads the gatherer wants to it, while a gatherer
 * is set.
 */
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_scope.h"
#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"
#include "imagelib/row_sink.h"

namespace pixnib {
namespace {

// libjpeg's own limits, so that this reader refuses no picture libjpeg takes.
constexpr int64_t kMaxDimension = 65500;

}  // namespace

// Takes eight bytes at a time while the cursor offers a plain word, byte-swapping the word before
// it is copied out. Then it reads the rest, and any stretch not offered as a word, byte by byte
// through Next. False when the input ends; out is then partly filled.
bool ReadJpegBytes(ByteCursor& bytes, uint8_t* out, size_t count) {
  size_t done = 0;
  uint64_t word = 0;
  while (count - done >= 8 && bytes.PeekPlainWord(word)) {
    word = __builtin_bswap64(word);
    std::memcpy(out + done, &word, 8);
    bytes.Consume(8);
    done += 8;
  }
  for (; done < count; ++done) {
    if (!bytes.Next(out[done])) return false;
  }
  return true;
}

JpegSegmentWalker::JpegSegmentWalker(JpegFrame& frame) : frame_(frame) {}

// Fills only DC and AC tables 0 and 1 that no DHT segment defined; tables 2 and 3 and any defined
// table are left as they are.
void JpegSegmentWalker::TakeStandardTables() {
  for (int index = 0; index < 2; ++index) {
    HuffmanTable& dc = dc_tables_[static_cast<size_t>(index)];
    HuffmanTable& ac = ac_tables_[static_cast<size_t>(index)];
    if (!dc.defined) dc = StandardTable(true, index);
    if (!ac.defined) ac = StandardTable(false, index);
  }
}

// The first two bytes must be exactly 0xFF and SOI; no fill bytes or leading junk are skipped
// here.
bool JpegSegmentWalker::ReadSoi() {
  uint8_t first = 0;
  uint8_t second = 0;
  return bytes_->Next(first) && bytes_->Next(second) && first == 0xFF &&
         second == jpeg_marker::kSoi;
}

bool JpegSegmentWalker::NextMarker(int& marker) {
  return NextJpegMarker(*bytes_, unread_marker_, marker);
}

JpegStep JpegSegmentWalker::ReadSegment(int marker) {
  // Reset before each segment, so the markers that read no length (the default case below) report
  // -1, which the header walk takes for no segment.
  last_length_ = -1;
  // The scope is asked before anything is read, so a refused marker leaves the cursor just past
  // its code.
  if (!ReducedReaderTakesMarker(marker)) return JpegStep::kNotHandled;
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
    case jpeg_marker::kDnl: return SkipSegment();
    default: return JpegStep::kGoOn;  // TEM, or a stray restart marker: libjpeg ignores both
  }
}

// Skips a segment. As in libjpeg, a length below 2 skips nothing more.
JpegStep JpegSegmentWalker::SkipSegment() {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  return bytes_->Skip(static_cast<size_t>(std::max(length - 2, 0))) ? JpegStep::kGoOn
                                                                      : JpegStep::kFailed;
}

// JFIF and Adobe markers choose the colour space as libjpeg reads them, from their first 14
// bytes. The segments the gatherer asks for by those bytes are read whole and handed to it.
JpegStep JpegSegmentWalker::ReadApp(int marker) {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  // A length below 2 gives an empty payload, read and skipped as nothing.
  const size_t payload_size = static_cast<size_t>(std::max(length - 2, 0));
  // Fourteen bytes cover both checks below: JFIF needs all 14, and the Adobe transform sits at
  // byte 11. They also cover the 12 bytes Wants looks at.
  std::array<uint8_t, 14> head{};
  const size_t count = std::min(payload_size, head.size());
  if (!ReadJpegBytes(*bytes_, head.data(), count)) return JpegStep::kFailed;
  if (gatherer_ != nullptr && gatherer_->Wants(marker, {head.data(), count})) {
    std::vector<uint8_t> payload(payload_size);
    std::memcpy(payload.data(), head.data(), count);
    if (!ReadJpegBytes(*bytes_, payload.data() + count, payload_size - count)) {
      return JpegStep::kFailed;
    }
    gatherer_->Take(marker, std::move(payload));
  } else if (!bytes_->Skip(payload_size - count)) {
    return JpegStep::kFailed;
  }
  // The 5-byte compare takes in the NUL after "JFIF"; "Adobe" is compared without one.
  if (marker == jpeg_marker::kApp0 && count >= 14 && std::memcmp(head.data(), "JFIF", 5) == 0) {
    saw_jfif_ = true;
  }
  if (marker == jpeg_marker::kApp14 && count >= 12 && std::memcmp(head.data(), "Adobe", 5) == 0) {
    saw_adobe_ = true;
    adobe_transform_ = head[11];
  }
  return JpegStep::kGoOn;
}

// Arithmetic conditioning is unused in a Huffman-coded file; libjpeg checks it all the same.
JpegStep JpegSegmentWalker::ReadArithmeticConditioning() {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  // What is left must split into index and value pairs: an odd remainder ends at -1 and fails
  // after the loop.
  length -= 2;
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
  // Asked before the frame's fields are read; components.empty() tells the scope whether a frame
  // was already read.
  if (!ReducedReaderTakesFrame(components.empty())) return JpegStep::kNotHandled;
  int length = 0;
  int precision = 0;
  int height = 0;
  int width = 0;
  int count = 0;
  if (!ReadLength(length) || !Read1(precision) || !Read2(height) || !Read2(width) ||
      !Read1(count)) {
    return JpegStep::kFailed;
  }
  if (!ReducedReaderTakesSamples(precision, count)) return JpegStep::kNotHandled;
  // The length must fit the count exactly: 3 components need 8 + 9 = 17. Every bound is checked
  // before components is resized.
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
    if (!Read1(id) || !Read1(factors) || !Read1(component.quant_table)) return JpegStep::kFailed;
    // The ids read so far are passed, so the scope sees each new id against the earlier ones.
    if (!ReducedReaderTakesComponentId(std::span<const int>(ids.data(), i), id)) {
      return JpegStep::kNotHandled;
    }
    ids[i] = id;
    component.id = id;
    // One byte holds both factors: 0x21 gives h = 2 and v = 1. Each must be 1 to 4.
    component.h = factors >> 4;
    component.v = factors & 15;
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) {
      return JpegStep::kFailed;
    }
  }
  // Plan needs every component's factors, so it runs only after the loop; the scaling it chooses
  // is then offered to the scope component by component.
  frame_.Plan();
  for (const JpegComponent& c : components) {
    if (!ReducedReaderTakesScaling(frame_, c)) return JpegStep::kNotHandled;
  }
  return JpegStep::kGoOn;
}

JpegStep JpegSegmentWalker::ReadHuffmanTables() {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  length -= 2;
  // Each table needs at least 17 bytes, the index and 16 counts. With length 31 (29 after its own
  // field), one table of 12 values leaves 29 - 17 - 12 = 0 and succeeds.
  while (length > 16) {
    int index = 0;
    if (!Read1(index)) return JpegStep::kFailed;
    const bool ac = (index & 0x10) != 0;
    index &= ~0x10;
    // Bit 4 picks the AC set; any other high bit leaves index above 3 and fails.
    if (index > 3) return JpegStep::kFailed;
    HuffmanTable& table = (ac ? ac_tables_ : dc_tables_)[static_cast<size_t>(index)];
    table.counts[0] = 0;
    if (!ReadJpegBytes(*bytes_, &table.counts[1], 16)) return JpegStep::kFailed;
    int total = 0;
    for (int i = 1; i <= 16; ++i) total += table.counts[i];
    length -= 17;
    // The count total is checked against what the segment has left before the values are read, so
    // values never reads past the segment.
    if (total > 256 || total > length) return JpegStep::kFailed;
    if (!ReadJpegBytes(*bytes_, table.values.data(), static_cast<size_t>(total))) {
      return JpegStep::kFailed;
    }
    // Slots past the defined values are zeroed, so nothing from an earlier table of that index
    // remains.
    std::fill(table.values.begin() + total, table.values.end(), 0);
    length -= total;
    table.defined = true;
  }
  return length == 0 ? JpegStep::kGoOn : JpegStep::kFailed;
}

// Tables are kept in the segment's (zigzag) order, and put in natural order as a scan latches
// them. A table cut short by the segment's end is filled with ones, as libjpeg fills it.
JpegStep JpegSegmentWalker::ReadQuantTables() {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  length -= 2;
  while (length > 0) {
    // The header byte counts against the length before the entries.
    length--;
    int header = 0;
    if (!Read1(header)) return JpegStep::kFailed;
    const int index = header & 15;
    const int precision = header >> 4;
    if (index > 3) return JpegStep::kFailed;
    const int entry_size = precision != 0 ? 2 : 1;
    // A table cut short takes as many whole entries as remain: a 16-bit table with 100 bytes left
    // takes 50 entries, fills the last 14 with ones and is marked short. With length 67 and 8-bit
    // entries, 64 entries leave exactly 0.
    const int count = std::min(64, length / entry_size);
    const size_t entry_count = static_cast<size_t>(count);
    // 128 bytes hold the largest case, 64 two-byte entries; only entry_count * entry_size of them
    // are read and used.
    std::array<uint8_t, 128> entries;
    if (!ReadJpegBytes(*bytes_, entries.data(), entry_count * static_cast<size_t>(entry_size))) {
      return JpegStep::kFailed;
    }
    std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(index)];
    if (entry_size == 1) {
      std::copy(entries.begin(), entries.begin() + count, table.begin());
    } else {
      for (size_t i = 0; i < entry_count; ++i) {
        table[i] = static_cast<uint16_t>(entries[2 * i] << 8 | entries[2 * i + 1]);
      }
    }
    std::fill(table.begin() + count, table.end(), 1);
    // Kept so that the scope can judge a short table when a scan latches it.
    quant_short_[static_cast<size_t>(index)] = count < 64;
    quant_defined_[static_cast<size_t>(index)] = true;
    length -= count * entry_size;
  }
  return length == 0 ? JpegStep::kGoOn : JpegStep::kFailed;
}

JpegStep JpegSegmentWalker::ReadRestartInterval() {
  int length = 0;
  if (!ReadLength(length)) return JpegStep::kFailed;
  // DRI's length is fixed: its own two bytes and the two-byte interval.
  if (length != 4) return JpegStep::kFailed;
  return Read2(restart_interval_) ? JpegStep::kGoOn : JpegStep::kFailed;
}

JpegColourSpace JpegSegmentWalker::ColourSpace() const {
  const std::vector<JpegComponent>& components = frame_.components;
  // The checks follow a fixed precedence: one component is always grey, and for three a JFIF
  // marker wins over Adobe's transform, which wins over the ids R, G, B.
  if (components.size() == 1) return JpegColourSpace::kGrey;
  if (components.size() == 3) {
    if (saw_jfif_) return JpegColourSpace::kYCbCr;
    if (saw_adobe_) return adobe_transform_ == 0 ? JpegColourSpace::kRgb : JpegColourSpace::kYCbCr;
    if (components[0].id == 'R' && components[1].id == 'G' && components[2].id == 'B') {
      return JpegColourSpace::kRgb;
    }
    return JpegColourSpace::kYCbCr;
  }
  // Any count other than 1 or 3 is CMYK, or YCCK where an Adobe marker gives a nonzero transform.
  return saw_adobe_ && adobe_transform_ != 0 ? JpegColourSpace::kYcck : JpegColourSpace::kCmyk;
}

JpegStep JpegSegmentWalker::ReadScanHeader(JpegScanHeader& scan) {
  std::vector<JpegComponent>& components = frame_.components;
  if (components.empty()) return JpegStep::kFailed;  // a scan before the frame
  JpegScanFields fields;
  const ScanFieldsRead read = ReadScanFields(*bytes_, fields);
  // A bad count stops at once. For a cut segment, the pairs already read are still checked below,
  // so an unknown id before the cut reports kFailed and a refused one kNotHandled.
  if (read == ScanFieldsRead::kBadCount) return JpegStep::kFailed;
  // The pairs read are checked in order, as libjpeg checks each as it reads it.
  std::array<int, kMaxJpegScanComponents> ids{};
  for (size_t i = 0; i < fields.pairs_read; ++i) {
    const int id = fields.ids[i];
    JpegComponent* found = nullptr;
    for (JpegComponent& c : components) {
      // No break: were two frame components to share an id, the last would be taken.
      if (c.id == id) found = &c;
    }
    if (found == nullptr) return JpegStep::kFailed;
    if (!ReducedReaderTakesComponentId(std::span<const int>(ids.data(), i), id)) {
      return JpegStep::kNotHandled;
    }
    ids[i] = id;
    // Table numbers are written into the component as each pair is checked, before the segment is
    // known to be whole.
    found->dc_table = fields.tables[i] >> 4;
    found->ac_table = fields.tables[i] & 15;
    scan.components[i] = found;
    // The component's position in the frame's list, alongside the pointer.
    scan.indices[i] = static_cast<int>(found - components.data());
  }
  if (read != ScanFieldsRead::kWhole) return JpegStep::kFailed;
  scan.count = static_cast<size_t>(fields.count);
  scan.ss = fields.ss;
  scan.se = fields.se;
  scan.ah = fields.approximation >> 4;
  scan.al = fields.approximation & 15;
  return JpegStep::kGoOn;
}

JpegStep JpegSegmentWalker::LatchScanTables(std::span<JpegComponent*> scan_components) {
  // Only interleaved scans are bounded. A 2 x 2 luma component with two 1 x 1 chroma components
  // makes 4 + 1 + 1 = 6 blocks, within the 10 allowed.
  if (scan_components.size() > 1) {
    int blocks = 0;
    for (const JpegComponent* c : scan_components) blocks += c->h * c->v;
    if (blocks > kMaxJpegBlocksInMcu) return JpegStep::kFailed;
  }
  for (JpegComponent* c : scan_components) {
    // A component latches its table once, at its first scan; a DQT segment read later does not
    // change it.
    if (c->quant_latched) continue;
    // The index is checked against 3 before it is used to look in quant_defined_.
    if (c->quant_table > 3 || !quant_defined_[c->quant_table]) return JpegStep::kFailed;
    const std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(c->quant_table)];
    if (!ReducedReaderTakesQuantTable(frame_, *c, quant_short_[static_cast<size_t>(c->quant_table)])) {
      return JpegStep::kNotHandled;
    }
    // The table is stored in zigzag order; kNaturalOrder maps each zigzag position k to its place
    // in natural order, so quant[0] is the DC quantiser.
    for (size_t k = 0; k < 64; ++k) c->quant[kNaturalOrder[k]] = static_cast<int16_t>(table[k]);
    c->quant_dc = c->quant[0];
    c->quant_latched = true;
  }
  return JpegStep::kGoOn;
}

}  // namespace pixnib
