// The orientation and ICC profile of a JPEG are read from its marker segments; anything damaged
// falls back to the default instead of failing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/jpeg_metadata.h"
#include "support/look_fixtures.h"

namespace pixnib {
namespace {

// Builds a marker segment whose big-endian length counts its own two bytes plus the payload: a
// 5-byte payload is written as FF marker 00 07.
std::string Segment(uint8_t marker, const std::string& payload) {
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

// An APP2 segment: the 12-byte ICC_PROFILE signature with its zero, then one byte each for this
// chunk's number and the chunk count.
std::string IccChunk(int number, int count, const std::string& part) {
  return Segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) +
                           static_cast<char>(count) + part);
}

// SOI, the segments, then a scan whose data a reader must not take for segments.
std::string File(const std::string& segments) {
  // Appends an ICC chunk numbered 1 of 1 after the scan header. No case expects its bytes, so a
  // reader that went past the scan header would fail the cases.
  return std::string("\xFF\xD8", 2) + segments + Segment(0xDA, "scan header") +
         Segment(0xE2, std::string("ICC_PROFILE\0\1\1late", 17));
}

// Reads the metadata straight from the in-memory bytes.
JpegMetadata Read(const std::string& file) {
  InputReader reader =
      InputReader::OverBytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  return ReadJpegMetadata(reader);
}

TEST(JpegMetadataTest, Orientation) {
  const std::string exif6 = test::MakeExif(6, false);
  std::string exif_long = test::MakeExif(6, true);
  // Skips the 6-byte Exif header, the 8-byte TIFF header, the 2-byte entry count and one 12-byte
  // entry. The +3 is then the low byte of the next entry's type in big-endian order.
  exif_long[6 + 8 + 2 + 12 + 3] = 4;  // the orientation entry's type: LONG instead of SHORT
  std::string exif_far_ifd = test::MakeExif(6, false);
  // The 6 skips the Exif header and the 4 skips the byte order and magic, which lands on the low
  // byte of the little-endian IFD0 offset.
  exif_far_ifd[6 + 4] = '\x7F';  // IFD0 offset beyond the payload
  const struct {
    const char* name;
    std::string file;
    int orientation;
  } cases[] = {
      {"none", File(Segment(0xE0, "JFIF\0")), 1},
      {"little-endian", File(Segment(0xE1, exif6)), 6},
      {"big-endian", File(Segment(0xE1, test::MakeExif(8, true))), 8},
      {"after other segments and fill bytes",
       File(Segment(0xE0, "JFIF\0") + "\xFF" + Segment(0xE1, test::MakeExif(3, false))), 3},
      {"first EXIF wins", File(Segment(0xE1, exif6) + Segment(0xE1, test::MakeExif(3, false))), 6},
      {"value out of range", File(Segment(0xE1, test::MakeExif(9, false))), 1},
      {"value zero", File(Segment(0xE1, test::MakeExif(0, true))), 1},
      {"wrong type", File(Segment(0xE1, exif_long)), 1},
      {"IFD beyond the payload", File(Segment(0xE1, exif_far_ifd)), 1},
      {"entries cut off", File(Segment(0xE1, exif6.substr(0, 6 + 8 + 2 + 12 + 5))), 1},
      {"not a TIFF header", File(Segment(0xE1, std::string("Exif\0\0XX*\0", 10) + exif6)), 1},
      {"XMP, not EXIF", File(Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0" + exif6)), 1},
      {"segment longer than the file", std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + exif6, 1},
      {"no SOI", Segment(0xE1, exif6), 1},
  };
  // Orientation 1 is what any damaged or absent EXIF falls back to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.file).orientation, c.orientation);
  }
}

// Chunks are joined in chunk-number order. A gap, a repeat, a disagreeing count or chunk number
// zero each give an empty profile.
TEST(JpegMetadataTest, IccProfileChunks) {
  const struct {
    const char* name;
    std::string file;
    std::string profile;
  } cases[] = {
      {"one chunk", File(IccChunk(1, 1, "whole")), "whole"},
      {"chunks out of order, other segments between",
       File(IccChunk(3, 3, "C") + IccChunk(1, 3, "A") + Segment(0xE1, "x") + IccChunk(2, 3, "B")),
       "ABC"},
      {"a chunk missing", File(IccChunk(1, 3, "A") + IccChunk(3, 3, "C")), ""},
      {"a chunk twice", File(IccChunk(1, 2, "A") + IccChunk(1, 2, "A") + IccChunk(2, 2, "B")), ""},
      {"counts disagree", File(IccChunk(1, 2, "A") + IccChunk(2, 3, "B")), ""},
      {"chunk number zero", File(IccChunk(0, 1, "A")), ""},
      {"header cut short", File(Segment(0xE2, std::string("ICC_PROFILE\0\1", 13))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a string, so an empty profile matches "".
    const std::vector<uint8_t> profile = Read(c.file).icc_profile;
    EXPECT_EQ(std::string(profile.begin(), profile.end()), c.profile);
  }
}

}  // namespace
}  // namespace pixnib
