/*
 * Reads the EXIF orientation and the ICC profile out of APPn payloads. JpegMetadataGatherer is fed
 * two ways: by the segment walker, which asks Wants with a segment's first bytes and hands over
 * whole payloads through Take, or by its own ReadMarker and ReadSegment once the metadata rules go
 * on alone. Both paths meet in the same Wants and Take. EXIF payloads go through ExifOrientation,
 * which reads IFD0 with TiffReader, whose Has guards each read; ICC chunks collect in
 * JpegIccChunks until Finish assembles them. Bad input falls back to orientation 1 or an empty
 * profile.
 */
#include "imagelib/codecs/jpeg/markers/jpeg_metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "imagelib/codecs/jpeg/markers/jpeg_marker_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

namespace pixnib {
namespace {

constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};
// 12 + 2 = 14 bytes stripped from the front of each chunk's payload.
constexpr size_t kIccHeader = kIccId.size() + 2;  // the id, the chunk's number and count
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

bool StartsWith(std::span<const uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

class TiffReader {
 public:
  TiffReader(const uint8_t* data, size_t size, bool big_endian)
      : data_(data), size_(size), big_endian_(big_endian) {}

  // Written as count <= size_ - offset, after offset <= size_, so that a huge offset or count
  // cannot wrap around the sum and pass.
  bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint16_t U16(size_t at) const {
    return big_endian_ ? static_cast<uint16_t>(data_[at] << 8 | data_[at + 1])
                       : static_cast<uint16_t>(data_[at + 1] << 8 | data_[at]);
  }
  // Built from two U16 reads, so the same byte order holds for both halves.
  uint32_t U32(size_t at) const {
    return big_endian_ ? uint32_t{U16(at)} << 16 | U16(at + 2)
                       : uint32_t{U16(at + 2)} << 16 | U16(at);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_endian_;
};

}  // namespace

int ExifOrientation(const uint8_t* tiff, size_t size) {
  // Eight bytes are the byte-order mark, the 42 and the four-byte offset of IFD0, all read below
  // without a Has check.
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
  // The offset counts from the TIFF header's first byte, not from the APP1 payload.
  const size_t ifd = reader.U32(4);
  if (!reader.Has(ifd, 2)) return 1;
  const size_t entries = reader.U16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    // IFD entries are 12 bytes each, after the two-byte count: entry 3 of an IFD at 8 starts at 8
    // + 2 + 36 = 46.
    const size_t entry = ifd + 2 + 12 * i;
    // An entry running past the data ends the search with 1, even if an orientation tag would
    // follow.
    if (!reader.Has(entry, 12)) return 1;
    if (reader.U16(entry) != kOrientationTag) continue;
    // Only the first orientation tag counts; a wrong type or a count other than 1 gives 1 rather
    // than a search for another.
    if (reader.U16(entry + 2) != kShortType || reader.U32(entry + 4) != 1) return 1;
    // A single short sits at the start of the value field.
    const int value = reader.U16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

void JpegIccChunks::Add(std::vector<uint8_t> payload) {
  // Too short to hold the id, number and count: dropped without marking the set broken.
  if (payload.size() < kIccHeader) return;
  const int number = payload[kIccId.size()];
  const int count = payload[kIccId.size() + 1];
  // The first chunk fixes the count for all; chunks_ gets count + 1 slots so numbers 1 to count
  // index it directly. For chunks 1 of 2 and 2 of 2, chunks_ has 3 slots and slot 0 stays empty.
  if (count_ == 0) {
    count_ = count;
    chunks_.resize(static_cast<size_t>(count) + 1);
  }
  // A count of 0, a number outside 1 to count, a count that differs from the first, or a number
  // seen before each spoil the whole profile.
  if (number < 1 || number > count || count != count_ || !chunks_[number].empty()) {
    broken_ = true;
    return;
  }
  chunks_[number] = std::move(payload);
}

std::vector<uint8_t> JpegIccChunks::Assemble() const {
  std::vector<uint8_t> profile;
  if (broken_ || count_ == 0) return profile;
  size_t total = 0;
  for (int n = 1; n <= count_; ++n) {
    // An unseen number leaves the profile empty; a chunk of exactly 14 bytes is present and adds
    // nothing.
    if (chunks_[n].empty()) return profile;
    total += chunks_[n].size() - kIccHeader;
  }
  profile.reserve(total);
  for (int n = 1; n <= count_; ++n) {
    profile.insert(profile.end(), chunks_[n].begin() + kIccHeader, chunks_[n].end());
  }
  return profile;
}

bool JpegMetadataGatherer::Wants(int marker, std::span<const uint8_t> head) const {
  // exif_seen_ is set by Take, so a second EXIF segment is passed over even when the first held no
  // orientation.
  if (marker == jpeg_marker::kApp1) return !exif_seen_ && StartsWith(head, kExifId);
  return marker == jpeg_marker::kApp2 && StartsWith(head, kIccId);
}

void JpegMetadataGatherer::Take(int marker, std::vector<uint8_t> payload) {
  if (marker == jpeg_marker::kApp2) {
    icc_.Add(std::move(payload));
    return;
  }
  exif_seen_ = true;
  // Wants has checked that the payload starts with the 6-byte EXIF id, so the subtraction cannot
  // wrap.
  orientation_ = ExifOrientation(payload.data() + kExifId.size(), payload.size() - kExifId.size());
}

bool JpegMetadataGatherer::ReadMarker(ByteCursor& bytes, int& marker) {
  // A byte other than 0xFF where a marker should be (-1) is a stop, the same as the input ending.
  return MarkerHere(bytes, marker) && marker >= 0;
}

bool JpegMetadataGatherer::ReadSegment(ByteCursor& bytes, int marker) {
  if (marker == jpeg_marker::kSos || marker == jpeg_marker::kEoi) return false;
  // D0 to D8 (the restart markers and SOI) and TEM carry no length field, so there is nothing to
  // read.
  if (marker == jpeg_marker::kTem ||
      (marker >= jpeg_marker::kRst0 && marker <= jpeg_marker::kSoi)) {
    return true;
  }
  int length_field = 0;
  if (!ReadSegmentLength(bytes, length_field)) return false;
  const auto length = static_cast<size_t>(length_field);
  // A length below 2 cannot count its own field; the rules stop here, unlike the walker, which
  // skips nothing more and goes on.
  if (length < 2) return false;
  const size_t payload_size = length - 2;
  std::array<uint8_t, kIccId.size()> head{};
  // A payload shorter than the ICC id is read whole into head, and Wants then sees all of it.
  const size_t head_size = std::min(payload_size, head.size());
  if (!ReadJpegBytes(bytes, head.data(), head_size)) return false;
  if (!Wants(marker, {head.data(), head_size})) return bytes.Skip(payload_size - head_size);
  std::vector<uint8_t> payload(payload_size);
  std::memcpy(payload.data(), head.data(), head_size);
  if (!ReadJpegBytes(bytes, payload.data() + head_size, payload_size - head_size)) return false;
  Take(marker, std::move(payload));
  return true;
}

JpegMetadata JpegMetadataGatherer::Finish() const {
  JpegMetadata metadata;
  metadata.orientation = orientation_;
  // The chunks are put together only here, once every segment has been seen.
  metadata.icc_profile = icc_.Assemble();
  return metadata;
}

}  // namespace pixnib
