#include "imagelib/codecs/jpeg/jpeg_scans_ahead.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "imagelib/codecs/jpeg/jpeg_frame.h"
#include "imagelib/codecs/jpeg/jpeg_markers.h"

namespace pixnib {
namespace {

// The input from a position on, through a buffer of its own.
class BytesAhead {
 public:
  BytesAhead(InputReader& reader, uint64_t position) : reader_(reader), position_(position) {}

  bool Byte(int& value) {
    if (next_ == size_ && !Fill()) return false;
    value = buffer_[next_++];
    return true;
  }

  // Past the next 0xFF byte.
  bool PastNextFF() {
    for (;;) {
      const void* found = std::memchr(buffer_.data() + next_, 0xFF, size_ - next_);
      if (found != nullptr) {
        next_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - buffer_.data()) + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // An input that ends before the skip does shows at the next read.
  void Skip(uint64_t count) {
    const uint64_t here = std::min<uint64_t>(count, size_ - next_);
    next_ += static_cast<size_t>(here);
    position_ += count - here;
  }

 private:
  bool Fill() {
    next_ = 0;
    size_ = reader_.ReadAt(position_, buffer_.data(), buffer_.size());
    position_ += size_;
    return size_ > 0;
  }

  InputReader& reader_;
  uint64_t position_;  // of the byte after the buffered ones
  std::array<uint8_t, 16 * 1024> buffer_;
  size_t size_ = 0;
  size_t next_ = 0;
};

using namespace jpeg_marker;

bool IsRestart(int marker) { return marker >= kRst0 && marker <= kRst7; }

// The start of a frame: SOF0 to SOF15 but for the codes DHT, JPG and DAC share the range with.
bool IsFrame(int marker) {
  return (marker & 0xF0) == 0xC0 && marker != kDht && marker != 0xC8 && marker != kDac;
}

// The marker that ends scan data: past stuffed zero bytes, restart markers and fill bytes.
bool MarkerAfterScanData(BytesAhead& bytes, int& marker) {
  for (;;) {
    if (!bytes.PastNextFF()) return false;
    int next = 0xFF;
    while (next == 0xFF) {
      if (!bytes.Byte(next)) return false;
    }
    if (next != 0 && !IsRestart(next)) {
      marker = next;
      return true;
    }
  }
}

// The marker after a segment: libjpeg skips any bytes before it (with a warning).
bool NextMarker(BytesAhead& bytes, int& marker) {
  if (!bytes.PastNextFF()) return false;
  marker = 0xFF;
  while (marker == 0xFF) {
    if (!bytes.Byte(marker)) return false;
  }
  return true;
}

bool Read2(BytesAhead& bytes, int& value) {
  int high = 0;
  int low = 0;
  if (!bytes.Byte(high) || !bytes.Byte(low)) return false;
  value = high << 8 | low;
  return true;
}

enum class ScanHeader { kTaken, kRefused, kUnreadable };

ScanHeader TakeScanHeader(BytesAhead& bytes, std::span<const int> component_ids,
                          JpegProgression& progression) {
  int length = 0;
  int count = 0;
  if (!Read2(bytes, length) || !bytes.Byte(count) || count < 1 ||
      count > kMaxJpegScanComponents || length != 6 + 2 * count) {
    return ScanHeader::kUnreadable;
  }
  std::array<int, kMaxJpegScanComponents> indices{};
  for (int i = 0; i < count; ++i) {
    int id = 0;
    int tables = 0;
    if (!bytes.Byte(id) || !bytes.Byte(tables)) return ScanHeader::kUnreadable;
    const auto found = std::find(component_ids.begin(), component_ids.end(), id);
    if (found == component_ids.end()) return ScanHeader::kUnreadable;
    const int index = static_cast<int>(found - component_ids.begin());
    if (std::find(indices.begin(), indices.begin() + i, index) != indices.begin() + i) {
      return ScanHeader::kUnreadable;
    }
    indices[static_cast<size_t>(i)] = index;
  }
  int ss = 0;
  int se = 0;
  int approximation = 0;
  if (!bytes.Byte(ss) || !bytes.Byte(se) || !bytes.Byte(approximation)) {
    return ScanHeader::kUnreadable;
  }
  const bool taken = progression.TakeScan(
      std::span<const int>(indices.data(), static_cast<size_t>(count)), ss, se,
      approximation >> 4, approximation & 15);
  return taken ? ScanHeader::kTaken : ScanHeader::kRefused;
}

}  // namespace

bool LaterScansAllowed(InputReader& reader, uint64_t position, std::span<const int> component_ids,
                       JpegProgression& progression) {
  BytesAhead bytes(reader, position);
  int marker = 0;
  if (!MarkerAfterScanData(bytes, marker)) return true;
  for (;;) {
    if (marker == kSos) {
      switch (TakeScanHeader(bytes, component_ids, progression)) {
        case ScanHeader::kTaken: break;
        case ScanHeader::kRefused: return false;
        case ScanHeader::kUnreadable: return true;
      }
      if (!MarkerAfterScanData(bytes, marker)) return true;
      continue;
    }
    // A second frame or image, and the end, are libjpeg's to judge; a marker without a length
    // (TEM, a stray restart) leaves the rest to libjpeg too.
    if (marker == kEoi || marker == kSoi || IsFrame(marker) || marker == kTem ||
        IsRestart(marker)) {
      return true;
    }
    int length = 0;
    if (!Read2(bytes, length) || length < 2) return true;
    bytes.Skip(static_cast<uint64_t>(length - 2));
    if (!NextMarker(bytes, marker)) return true;
  }
}

}  // namespace pixnib
