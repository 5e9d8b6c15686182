// Finding the markers of a JPEG file in a stream of its bytes: the one home of these rules for
// every reader of the file's structure (the segment walker, the scan read-ahead, the split's
// second thread and the metadata rules). `Bytes` is a byte source with
//   bool Next(uint8_t& byte);  // the next byte; false at the end of the input
//   bool SkipPastFf();         // moves past the next 0xFF byte; false at the end of the input
// and the rules return false where the input ends first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"

namespace pixnib {

inline bool IsRestartMarker(int marker) {
  return marker >= jpeg_marker::kRst0 && marker <= jpeg_marker::kRst7;
}

// After a 0xFF byte: the 0xFF fill bytes that may follow it skipped, the code after them (0 for
// a stuffed zero byte).
template <typename Bytes>
bool MarkerCodeAfterFf(Bytes& bytes, int& code) {
  uint8_t byte = 0xFF;
  while (byte == 0xFF) {
    if (!bytes.Next(byte)) return false;
  }
  code = byte;
  return true;
}

// The code after the next 0xFF byte, whatever lies before it, a stuffed zero included.
template <typename Bytes>
bool CodeAfterNextFf(Bytes& bytes, int& code) {
  return bytes.SkipPastFf() && MarkerCodeAfterFf(bytes, code);
}

// libjpeg's next_marker: the next marker, the bytes before it, 0xFF fill bytes and stuffed zero
// bytes skipped.
template <typename Bytes>
bool NextMarker(Bytes& bytes, int& marker) {
  for (;;) {
    if (!CodeAfterNextFf(bytes, marker)) return false;
    if (marker != 0) return true;
  }
}

// NextMarker, or first `unread_marker` where the entropy-coded data of a scan ended at it (it is
// then taken).
template <typename Bytes>
bool NextJpegMarker(Bytes& bytes, int& unread_marker, int& marker) {
  if (unread_marker != 0) {
    marker = unread_marker;
    unread_marker = 0;
    return true;
  }
  return NextMarker(bytes, marker);
}

// The marker that ends a scan's entropy-coded data, which are stepped over unread: past stuffed
// zero bytes, restart markers and fill bytes.
template <typename Bytes>
bool MarkerAfterEntropyData(Bytes& bytes, int& marker) {
  for (;;) {
    if (!CodeAfterNextFf(bytes, marker)) return false;
    if (marker != 0 && !IsRestartMarker(marker)) return true;
  }
}

// A marker right here: a 0xFF byte, fill bytes, the code; -1 where the next byte is not 0xFF.
template <typename Bytes>
bool MarkerHere(Bytes& bytes, int& marker) {
  uint8_t byte = 0;
  if (!bytes.Next(byte)) return false;
  if (byte != 0xFF) {
    marker = -1;
    return true;
  }
  return MarkerCodeAfterFf(bytes, marker);
}

// A segment's length field (it counts itself), big-endian.
template <typename Bytes>
bool ReadSegmentLength(Bytes& bytes, int& length) {
  uint8_t high = 0;
  uint8_t low = 0;
  if (!bytes.Next(high) || !bytes.Next(low)) return false;
  length = (high << 8) | low;
  return true;
}

// An SOS segment's fields as they stand, up to the scan's data, unchecked against the frame.
struct JpegScanFields {
  static constexpr size_t kMaxComponents = 4;
  int length = 0;
  int count = 0;  // components, as the segment gives it
  std::array<int, kMaxComponents> ids{};
  std::array<int, kMaxComponents> tables{};  // DC table << 4 | AC table
  size_t pairs_read = 0;                     // of ids and tables, when the input ended among them
  int ss = 0;
  int se = 0;
  int approximation = 0;  // Ah << 4 | Al
};

enum class ScanFieldsRead {
  kWhole,
  kBadCount,  // the count is not 1 to 4 or the length does not fit it; nothing more was read
  kCut,       // the input ended: the fields before pairs_read stand
};

// Reads an SOS segment from its length field on.
template <typename Bytes>
ScanFieldsRead ReadScanFields(Bytes& bytes, JpegScanFields& scan) {
  uint8_t count = 0;
  if (!ReadSegmentLength(bytes, scan.length) || !bytes.Next(count)) return ScanFieldsRead::kCut;
  scan.count = count;
  if (count < 1 || count > JpegScanFields::kMaxComponents || scan.length != 6 + 2 * count) {
    return ScanFieldsRead::kBadCount;
  }
  for (scan.pairs_read = 0; scan.pairs_read < count; ++scan.pairs_read) {
    uint8_t id = 0;
    uint8_t tables = 0;
    if (!bytes.Next(id) || !bytes.Next(tables)) return ScanFieldsRead::kCut;
    scan.ids[scan.pairs_read] = id;
    scan.tables[scan.pairs_read] = tables;
  }
  uint8_t ss = 0;
  uint8_t se = 0;
  uint8_t approximation = 0;
  if (!bytes.Next(ss) || !bytes.Next(se) || !bytes.Next(approximation)) {
    return ScanFieldsRead::kCut;
  }
  scan.ss = ss;
  scan.se = se;
  scan.approximation = approximation;
  return ScanFieldsRead::kWhole;
}

}  // namespace pixnib
