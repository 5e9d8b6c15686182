#include "imagelib/codecs/jpeg/policy/jpeg_scans_ahead.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/positioned_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_marker_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"

namespace pixnib {
namespace {

// The input from a position on, through a window of its own.
class BytesAhead {
 public:
  BytesAhead(InputReader& reader, uint64_t position) : reader_(reader, kWindowSize), base_(position) {}

  bool Next(uint8_t& value) {
    if (next_ == bytes_.size() && !Fill()) return false;
    value = bytes_[next_++];
    return true;
  }

  bool SkipPastFf() {
    for (;;) {
      const void* found = next_ == bytes_.size()
                              ? nullptr
                              : std::memchr(bytes_.data() + next_, 0xFF, bytes_.size() - next_);
      if (found != nullptr) {
        next_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes_.data()) + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // An input that ends before the skip does shows at the next read.
  void Skip(uint64_t count) {
    const uint64_t here = std::min<uint64_t>(count, bytes_.size() - next_);
    next_ += static_cast<size_t>(here);
    if (here == count) return;
    base_ += bytes_.size() + (count - here);
    bytes_ = {};
    next_ = 0;
  }

 private:
  static constexpr size_t kWindowSize = 16 * 1024;

  bool Fill() {
    base_ += bytes_.size();
    bytes_ = reader_.PeekAt(base_, kWindowSize);
    next_ = 0;
    return !bytes_.empty();
  }

  PositionedReader reader_;
  uint64_t base_;  // the input offset of bytes_[0]
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

using namespace jpeg_marker;

// The start of a frame: SOF0 to SOF15 but for the codes DHT, JPG and DAC share the range with.
bool IsFrame(int marker) {
  return (marker & 0xF0) == 0xC0 && marker != kDht && marker != 0xC8 && marker != kDac;
}

enum class ScanHeader { kTaken, kRefused, kUnreadable };

ScanHeader TakeScanHeader(BytesAhead& bytes, std::span<const int> component_ids,
                          JpegProgression& progression) {
  JpegScanFields scan;
  if (ReadScanFields(bytes, scan) != ScanFieldsRead::kWhole) return ScanHeader::kUnreadable;
  std::array<int, kMaxJpegScanComponents> indices{};
  for (size_t i = 0; i < static_cast<size_t>(scan.count); ++i) {
    const auto found = std::find(component_ids.begin(), component_ids.end(), scan.ids[i]);
    if (found == component_ids.end()) return ScanHeader::kUnreadable;
    const int index = static_cast<int>(found - component_ids.begin());
    const auto before = indices.begin() + static_cast<long>(i);
    if (std::find(indices.begin(), before, index) != before) return ScanHeader::kUnreadable;
    indices[i] = index;
  }
  const bool taken = progression.TakeScan(
      std::span<const int>(indices.data(), static_cast<size_t>(scan.count)), scan.ss, scan.se,
      scan.approximation >> 4, scan.approximation & 15);
  return taken ? ScanHeader::kTaken : ScanHeader::kRefused;
}

}  // namespace

bool LaterScansAllowed(InputReader& reader, uint64_t position, std::span<const int> component_ids,
                       JpegProgression& progression) {
  BytesAhead bytes(reader, position);
  int marker = 0;
  if (!MarkerAfterEntropyData(bytes, marker)) return true;
  for (;;) {
    if (marker == kSos) {
      switch (TakeScanHeader(bytes, component_ids, progression)) {
        case ScanHeader::kTaken: break;
        case ScanHeader::kRefused: return false;
        case ScanHeader::kUnreadable: return true;
      }
      if (!MarkerAfterEntropyData(bytes, marker)) return true;
      continue;
    }
    // A second frame or image, and the end, are libjpeg's to judge; a marker without a length
    // (TEM, a stray restart) leaves the rest to libjpeg too.
    if (marker == kEoi || marker == kSoi || IsFrame(marker) || marker == kTem ||
        IsRestartMarker(marker)) {
      return true;
    }
    int length = 0;
    if (!ReadSegmentLength(bytes, length) || length < 2) return true;
    bytes.Skip(static_cast<uint64_t>(length - 2));
    // The code after the next 0xFF byte, which libjpeg would take for a marker here.
    if (!CodeAfterNextFf(bytes, marker)) return true;
  }
}

}  // namespace pixnib
