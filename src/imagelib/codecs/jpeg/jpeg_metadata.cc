/*
 * Walks a JPEG's marker segments from the start-of-image marker to the first scan or end marker,
 * taking the orientation from the first EXIF APP1 segment and gathering ICC profile chunks from
 * APP2 segments. ReadJpegMetadata reads at most the first 12 payload bytes of each segment to tell
 * what it is. It reads kept segments whole through ReadPayload and hands them to ExifOrientation
 * or IccChunks, and skips the rest. IccChunks collects chunks over the whole walk, and Assemble
 * runs once at the end, even when the walk stops early. TiffReader supplies bounds tests and
 * byte-order-aware reads for the EXIF parse.
 */
#include "imagelib/codecs/jpeg/jpeg_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace pixnib {
namespace {

constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp2 = 0xE2;
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

bool StartsWith(const uint8_t* data, size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

class TiffReader {
 public:
  TiffReader(const uint8_t* data, size_t size, bool big_endian)
      : data_(data), size_(size), big_endian_(big_endian) {}

  // Comparing count against size_ - offset, after offset is known not to pass size_, keeps a huge
  // offset or count from wrapping the sum.
  bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
  // No bounds check here: callers test Has first.
  uint16_t U16(size_t at) const {
    return big_endian_ ? static_cast<uint16_t>(data_[at] << 8 | data_[at + 1])
                       : static_cast<uint16_t>(data_[at + 1] << 8 | data_[at]);
  }
  uint32_t U32(size_t at) const {
    return big_endian_ ? uint32_t{U16(at)} << 16 | U16(at + 2)
                       : uint32_t{U16(at + 2)} << 16 | U16(at);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_endian_;
};

// The ICC chunks of a file: chunk n of count, 1-based, each seen once.
class IccChunks {
 public:
  // `payload` is the APP2 segment's, "ICC_PROFILE\0" and the chunk's number and count first.
  void Add(std::vector<uint8_t> payload) {
    // A payload too short to hold the number and count bytes is dropped without breaking the set.
    if (payload.size() < kIccHeader) return;
    const int number = payload[kIccId.size()];
    const int count = payload[kIccId.size() + 1];
    // The first chunk seen fixes the count. A count of 0 fails the range test below, so it breaks
    // the set.
    if (count_ == 0) count_ = count;
    // Past this test, number lies in 1..255 and indexes the 256 slots. A duplicate, or a count
    // that differs from the first, breaks the whole profile.
    if (number < 1 || number > count || count != count_ || !chunks_[number].empty()) {
      broken_ = true;
      return;
    }
    chunks_[number] = std::move(payload);
  }

  std::vector<uint8_t> Assemble() const {
    std::vector<uint8_t> profile;
    if (broken_ || count_ == 0) return profile;
    size_t total = 0;
    for (int n = 1; n <= count_; ++n) {
      // A missing chunk gives no profile. For example, count 2 with payloads of 114 and 64 bytes
      // gives 100 + 50 = 150 profile bytes.
      if (chunks_[n].empty()) return profile;
      total += chunks_[n].size() - kIccHeader;
    }
    profile.reserve(total);
    for (int n = 1; n <= count_; ++n) {
      profile.insert(profile.end(), chunks_[n].begin() + kIccHeader, chunks_[n].end());
    }
    return profile;
  }

 private:
  static constexpr size_t kIccHeader = kIccId.size() + 2;
  int count_ = 0;
  bool broken_ = false;
  std::array<std::vector<uint8_t>, 256> chunks_{};  // whole payloads; empty when not seen
};

// The rest of a segment whose first bytes are `head`, or empty when the input ends first.
std::vector<uint8_t> ReadPayload(InputReader& reader, std::span<const uint8_t> head, size_t size) {
  std::vector<uint8_t> payload(size);
  std::memcpy(payload.data(), head.data(), head.size());
  const size_t rest = size - head.size();
  if (reader.Read(payload.data() + head.size(), rest) != rest) return {};
  return payload;
}

}  // namespace

int ExifOrientation(const uint8_t* tiff, size_t size) {
  if (size < 8) return 1;
  bool big_endian;
  if (std::memcmp(tiff, "II*\0", 4) == 0) {
    big_endian = false;
  } else if (std::memcmp(tiff, "MM\0*", 4) == 0) {
    big_endian = true;
  } else {
    return 1;
  }
  const TiffReader reader(tiff, size, big_endian);
  // TIFF offsets count from the start of the header, which is where tiff points.
  const size_t ifd = reader.U32(4);
  if (!reader.Has(ifd, 2)) return 1;
  const size_t entries = reader.U16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    // After IFD0's 2-byte entry count, each entry is 12 bytes: tag, type, count, then a 4-byte
    // value field.
    const size_t entry = ifd + 2 + 12 * i;
    if (!reader.Has(entry, 12)) return 1;
    if (reader.U16(entry) != kOrientationTag) continue;
    // An orientation tag of any other type or count is treated as absent.
    if (reader.U16(entry + 2) != kShortType || reader.U32(entry + 4) != 1) return 1;
    // A single short sits at the start of the value field.
    const int value = reader.U16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

JpegMetadata ReadJpegMetadata(InputReader& reader) {
  JpegMetadata metadata;
  uint8_t start[2];
  // Without the start-of-image marker FF D8, the defaults are returned.
  if (reader.Read(start, 2) != 2 || start[0] != 0xFF || start[1] != 0xD8) return metadata;
  bool exif_seen = false;
  IccChunks icc;
  uint8_t marker[2];
  if (reader.Read(marker, 2) != 2) return metadata;
  for (;;) {
    // A non-0xFF byte where a marker belongs ends the walk, but what was gathered so far is still
    // returned.
    if (marker[0] != 0xFF) break;
    if (marker[1] == 0xFF) {  // fill byte before a marker
      if (reader.Read(&marker[1], 1) != 1) break;
      continue;
    }
    if (marker[1] == kSos || marker[1] == kEoi) break;
    // TEM (0x01), RST0 to RST7 and SOI (0xD0 to 0xD8) stand alone with no length field.
    if (marker[1] != 0x01 && (marker[1] < 0xD0 || marker[1] > 0xD8)) {  // a marker with a segment
      uint8_t length_bytes[2];
      if (reader.Read(length_bytes, 2) != 2) break;
      // The big-endian length includes its own two bytes, so 00 10 gives a 14-byte payload.
      const size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
      if (length < 2) break;
      const size_t payload_size = length - 2;
      // Enough of the payload to tell the segments that are kept.
      std::array<uint8_t, kIccId.size()> head;
      // A segment shorter than 12 bytes is read whole here, and the skip below is then 0.
      const size_t head_size = std::min(head.size(), payload_size);
      if (reader.Read(head.data(), head_size) != head_size) break;
      const std::span<const uint8_t> head_bytes(head.data(), head_size);
      // Only the first EXIF APP1 counts; any later one falls through to the skip.
      if (marker[1] == kApp1 && !exif_seen && StartsWith(head.data(), head_size, kExifId)) {
        exif_seen = true;
        const std::vector<uint8_t> payload = ReadPayload(reader, head_bytes, payload_size);
        if (payload.empty()) break;
        metadata.orientation =
            ExifOrientation(payload.data() + kExifId.size(), payload.size() - kExifId.size());
      } else if (marker[1] == kApp2 && StartsWith(head.data(), head_size, kIccId)) {
        std::vector<uint8_t> payload = ReadPayload(reader, head_bytes, payload_size);
        if (payload.empty()) break;
        icc.Add(std::move(payload));
      } else if (!reader.Skip(payload_size - head_size)) {
        break;
      }
    }
    if (reader.Read(marker, 2) != 2) break;
  }
  // This also runs after a break, so chunks gathered before a truncation still form a profile if
  // every one arrived.
  metadata.icc_profile = icc.Assemble();
  return metadata;
}

}  // namespace pixnib
