/*
 * OracleJpegMetadata wraps the file's bytes in an InputReader and hands them to ReadJpegMetadata.
 * ReadJpegMetadata reads each marker and its segment length, then peeks at the first payload bytes
 * to tell an EXIF or ICC segment from the rest. Kept segments are read whole through ReadPayload
 * and every other segment is skipped. ICC chunks gather in a JpegIccChunks and are assembled once
 * the walk ends, however it ends.
 */
#include "support/jpeg_metadata_oracle.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib::test {
namespace {

constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp2 = 0xE2;
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};

bool StartsWith(const uint8_t* data, size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// The rest of a segment whose first bytes are `head`, or empty when the input ends first.
std::vector<uint8_t> ReadPayload(InputReader& reader, std::span<const uint8_t> head, size_t size) {
  std::vector<uint8_t> payload(size);
  std::memcpy(payload.data(), head.data(), head.size());
  const size_t rest = size - head.size();
  // A kept payload is never shorter than its identifier, so an empty result can only mean the
  // input ended; callers stop on it.
  if (reader.Read(payload.data() + head.size(), rest) != rest) return {};
  return payload;
}

JpegMetadata ReadJpegMetadata(InputReader& reader) {
  JpegMetadata metadata;
  uint8_t start[2];
  if (reader.Read(start, 2) != 2 || start[0] != 0xFF || start[1] != 0xD8) return metadata;
  bool exif_seen = false;
  JpegIccChunks icc;
  uint8_t marker[2];
  if (reader.Read(marker, 2) != 2) return metadata;
  for (;;) {
    if (marker[0] != 0xFF) break;
    // The byte after the fill byte is read into the marker's second byte and the same checks run
    // again, so a run of 0xFF bytes of any length is passed over.
    if (marker[1] == 0xFF) {  // fill byte before a marker
      if (reader.Read(&marker[1], 1) != 1) break;
      continue;
    }
    if (marker[1] == kSos || marker[1] == kEoi) break;
    // TEM (0x01), RST0 to RST7 and SOI (0xD0 to 0xD8) stand alone. Every other marker is followed
    // by a two-byte big-endian length.
    if (marker[1] != 0x01 && (marker[1] < 0xD0 || marker[1] > 0xD8)) {  // a marker with a segment
      uint8_t length_bytes[2];
      if (reader.Read(length_bytes, 2) != 2) break;
      const size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
      // The length counts its own two bytes, so 2 means an empty payload; 0x0010, for example,
      // gives 14 payload bytes.
      if (length < 2) break;
      const size_t payload_size = length - 2;
      // Enough of the payload to tell the segments that are kept.
      std::array<uint8_t, kIccId.size()> head;
      // The peek is as long as the ICC identifier, which also covers the six-byte EXIF one. A
      // shorter payload is read whole, and StartsWith then fails for both identifiers.
      const size_t head_size = std::min(head.size(), payload_size);
      if (reader.Read(head.data(), head_size) != head_size) break;
      const std::span<const uint8_t> head_bytes(head.data(), head_size);
      // Only the first EXIF segment is parsed; a later one matches neither test and falls through
      // to the skip.
      if (marker[1] == kApp1 && !exif_seen && StartsWith(head.data(), head_size, kExifId)) {
        exif_seen = true;
        const std::vector<uint8_t> payload = ReadPayload(reader, head_bytes, payload_size);
        if (payload.empty()) break;
        // The orientation parser gets only the TIFF data that follows the six-byte identifier.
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
  // Reached on every exit from the loop, so chunks gathered before a stop are still assembled.
  metadata.icc_profile = icc.Assemble();
  return metadata;
}

}  // namespace

JpegMetadata OracleJpegMetadata(const std::string& file) {
  InputReader reader =
      InputReader::OverBytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  return ReadJpegMetadata(reader);
}

}  // namespace pixnib::test
