/*
 * Walks the segments before a JPEG's first scan, held in memory, taking the orientation from the
 * first Exif APP1 segment and joining the ICC profile from its numbered APP2 chunks. The walk
 * stops at SOS, EOI, a byte that is not a marker, or a segment running past the data, keeping what
 * it found so far. ExifOrientation reads the TIFF byte order and first IFD through TiffReader's
 * bounds checks. IccChunks keeps pointers into the input, so the data must outlive Assemble.
 */
#include "imagelib/codecs/jpeg_metadata.h"

#include <array>
#include <cstring>
#include <new>
#include <string_view>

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

  // Subtracting rather than adding keeps a large offset or count from wrapping.
  bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint16_t U16(size_t at) const {
    return big_endian_ ? static_cast<uint16_t>(data_[at] << 8 | data_[at + 1])
                       : static_cast<uint16_t>(data_[at + 1] << 8 | data_[at]);
  }
  uint32_t U32(size_t at) const {
    // Little-endian keeps the low half first: bytes 01 00 02 00 give 0x00020001.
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
  void Add(const uint8_t* payload, size_t size) {
    if (size < kIccId.size() + 2) return;
    const int number = payload[kIccId.size()];
    const int count = payload[kIccId.size() + 1];
    // The first chunk sets the count; every later one must agree.
    if (count_ == 0) count_ = count;
    // Any such chunk makes the whole profile unusable, not just that chunk.
    if (number < 1 || number > count || count != count_ || chunks_[number].data != nullptr) {
      broken_ = true;
      return;
    }
    chunks_[number] = {payload + kIccId.size() + 2, size - kIccId.size() - 2};
  }

  std::vector<uint8_t> Assemble() const {
    std::vector<uint8_t> profile;
    // An empty profile stands for none, or one that cannot be joined.
    if (broken_ || count_ == 0) return profile;
    size_t total = 0;
    for (int n = 1; n <= count_; ++n) {
      // A missing chunk gives no profile rather than a partial one.
      if (chunks_[n].data == nullptr) return profile;
      total += chunks_[n].size;
    }
    try {
      profile.reserve(total);
    } catch (const std::bad_alloc&) {
      return profile;
    }
    for (int n = 1; n <= count_; ++n) {
      profile.insert(profile.end(), chunks_[n].data, chunks_[n].data + chunks_[n].size);
    }
    return profile;
  }

 private:
  struct Chunk {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  int count_ = 0;
  bool broken_ = false;
  std::array<Chunk, 256> chunks_{};
};

}  // namespace

int ExifOrientation(const uint8_t* tiff, size_t size) {
  // Eight bytes hold the byte-order mark, 42 and the first IFD's offset; anything unreadable gives
  // 1, the normal orientation.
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
  const size_t ifd = reader.U32(4);
  // The IFD offset comes from the file, so it is checked before use.
  if (!reader.Has(ifd, 2)) return 1;
  const size_t entries = reader.U16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    if (!reader.Has(entry, 12)) return 1;
    if (reader.U16(entry) != kOrientationTag) continue;
    // Orientation must be one SHORT; anything else gives 1 rather than a guess.
    if (reader.U16(entry + 2) != kShortType || reader.U32(entry + 4) != 1) return 1;
    // A single short sits at the start of the value field.
    const int value = reader.U16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

JpegMetadata ReadJpegMetadata(const uint8_t* data, size_t size) {
  JpegMetadata metadata;
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return metadata;
  bool exif_seen = false;
  IccChunks icc;
  size_t pos = 2;
  while (pos + 4 <= size) {
    // Data where a marker should be ends the walk.
    if (data[pos] != 0xFF) break;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++pos;
      continue;
    }
    if (marker == kSos || marker == kEoi) break;
    // TEM, RST0 to RST7 and SOI carry no length field.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a segment
      pos += 2;
      continue;
    }
    const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
    // The length counts its own two bytes; pos + 4 <= size keeps the subtraction from wrapping.
    if (length < 2 || length > size - pos - 2) break;
    const uint8_t* payload = data + pos + 4;
    const size_t payload_size = length - 2;
    // Only the first Exif segment counts.
    if (marker == kApp1 && !exif_seen && StartsWith(payload, payload_size, kExifId)) {
      exif_seen = true;
      metadata.orientation =
          ExifOrientation(payload + kExifId.size(), payload_size - kExifId.size());
    } else if (marker == kApp2 && StartsWith(payload, payload_size, kIccId)) {
      icc.Add(payload, payload_size);
    }
    // Steps past the two marker bytes and the segment, whose length includes its length field.
    pos += 2 + length;
  }
  metadata.icc_profile = icc.Assemble();
  return metadata;
}

}  // namespace pixnib
