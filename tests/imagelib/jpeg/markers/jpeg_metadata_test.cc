// The orientation and ICC profile of a JPEG are gathered in the decoder's one walk of its header;
// anything damaged falls back to the default instead of failing. On damaged headers the gathered
// metadata are those of the metadata's own rules (the oracle in tests/support), wherever those
// rules part from libjpeg's way of reading the markers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_header.h"
#include "support/jpeg_metadata_oracle.h"
#include "support/look_fixtures.h"

namespace pixnib {
namespace {

std::string Segment(uint8_t marker, const std::string& payload) {
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

std::string IccChunk(int number, int count, const std::string& part) {
  return Segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) +
                           static_cast<char>(count) + part);
}

const std::string kSoi("\xFF\xD8", 2);
// An 8 x 8 grey frame and its table, which the walk reads as the reduced-scale reader's.
const std::string kFrame = Segment(0xC0, std::string("\x08\x00\x08\x00\x08\x01\x01\x11\x00", 9));
const std::string kTable = Segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));

// SOI, the segments, then a scan whose data a reader must not take for segments.
std::string File(const std::string& segments) {
  return kSoi + segments + Segment(0xDA, "scan header") +
         Segment(0xE2, std::string("ICC_PROFILE\0\1\1late", 17));
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

JpegMetadata Walked(InputReader& reader) {
  reader.Hold();
  JpegHeader header;
  header.Walk(reader);
  return header.metadata();
}

JpegMetadata Walked(const std::string& file) {
  InputReader reader =
      InputReader::OverBytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  return Walked(reader);
}

TEST(JpegMetadataTest, Orientation) {
  const std::string exif6 = test::MakeExif(6, false);
  std::string exif_long = test::MakeExif(6, true);
  exif_long[6 + 8 + 2 + 12 + 3] = 4;  // the orientation entry's type: LONG instead of SHORT
  std::string exif_far_ifd = test::MakeExif(6, false);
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
      {"first EXIF wins, unreadable as it is",
       File(Segment(0xE1, exif_far_ifd) + Segment(0xE1, test::MakeExif(3, false))), 1},
      {"value out of range", File(Segment(0xE1, test::MakeExif(9, false))), 1},
      {"value zero", File(Segment(0xE1, test::MakeExif(0, true))), 1},
      {"wrong type", File(Segment(0xE1, exif_long)), 1},
      {"IFD beyond the payload", File(Segment(0xE1, exif_far_ifd)), 1},
      {"entries cut off", File(Segment(0xE1, exif6.substr(0, 6 + 8 + 2 + 12 + 5))), 1},
      {"not a TIFF header", File(Segment(0xE1, std::string("Exif\0\0XX*\0", 10) + exif6)), 1},
      {"XMP, not EXIF", File(Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0" + exif6)), 1},
      {"segment longer than the file", std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + exif6, 1},
      {"file cut inside the EXIF segment", kSoi + Segment(0xE1, exif6).substr(0, 30), 1},
      {"after the frame and its table", File(kFrame + kTable + Segment(0xE1, exif6)), 6},
      {"no SOI", Segment(0xE1, exif6), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walked(c.file).orientation, c.orientation);
    EXPECT_EQ(test::OracleJpegMetadata(c.file).orientation, c.orientation);
  }
}

// Where the walk reads the header as libjpeg does and the metadata rules differ, the profile is
// the one those rules find: each case ends with chunks that only one of the two readings sees.
TEST(JpegMetadataTest, IccProfileOnDamagedHeaders) {
  const std::string chunk_a = IccChunk(1, 1, "A");
  const std::string two_chunks = IccChunk(1, 2, "A") + IccChunk(2, 2, "B");
  const struct {
    const char* name;
    std::string file;
    std::string profile;
  } cases[] = {
      {"one chunk", File(chunk_a), "A"},
      {"chunks out of order, other segments between",
       File(IccChunk(3, 3, "C") + IccChunk(1, 3, "A") + Segment(0xE1, "x") + IccChunk(2, 3, "B")),
       "ABC"},
      {"a chunk missing", File(IccChunk(1, 3, "A") + IccChunk(3, 3, "C")), ""},
      {"a chunk twice", File(IccChunk(1, 2, "A") + IccChunk(1, 2, "A") + IccChunk(2, 2, "B")), ""},
      {"counts disagree", File(IccChunk(1, 2, "A") + IccChunk(2, 3, "B")), ""},
      {"chunk number zero", File(IccChunk(0, 1, "A")), ""},
      {"chunk header cut short", File(Segment(0xE2, std::string("ICC_PROFILE\0\1", 13))), ""},
      {"among the frame and its tables", File(kFrame + chunk_a + kTable), "A"},
      // Reading stops at bytes where a marker should be; libjpeg steps over them.
      {"junk before a marker", File(Segment(0xE0, "JFIF\0") + "ju" + chunk_a), ""},
      {"junk after the frame", File(kFrame + std::string(1, '\0') + chunk_a), ""},
      {"fill bytes before a chunk", File("\xFF\xFF" + chunk_a), "A"},
      // A length below 2 stops the reading; libjpeg skips nothing and reads on.
      {"length 0", File(std::string("\xFF\xE5\x00\x00", 4) + chunk_a), ""},
      {"length 1", File(std::string("\xFF\xE5\x00\x01", 4) + chunk_a), ""},
      {"length 2, an empty segment", File(std::string("\xFF\xE5\x00\x02", 4) + chunk_a), "A"},
      // The input ends: what was gathered is kept.
      {"cut inside a chunk", kSoi + IccChunk(1, 2, "A") + IccChunk(2, 2, "B").substr(0, 10), ""},
      {"cut between chunks", kSoi + two_chunks, "AB"},
      {"cut inside the marker after the chunks", kSoi + two_chunks + "\xFF", "AB"},
      {"cut inside a table after the chunks", kSoi + two_chunks + kTable.substr(0, 20), "AB"},
      // A stuffed zero where a marker should be: libjpeg looks on for a marker, the metadata rules
      // take it for a marker whose segment (here) holds chunk B.
      {"stuffed zero over a chunk",
       File(std::string("\xFF\x00\x00\x15", 4) + IccChunk(1, 1, "B") + IccChunk(1, 1, "C")), "C"},
      {"stuffed zero over a zero length",
       File(std::string("\xFF\x00\x00\x06\xFF\xE2\x00\x00", 8) + chunk_a), "A"},
      // Segments the walk for the reduced-scale reader stops at: the metadata rules skip them by their
      // length, also where the walk read beyond that length.
      {"Huffman table segment too short", File(Segment(0xC4, "\x05") + chunk_a), "A"},
      {"quantisation table index out of range", File(Segment(0xDB, "\x07") + chunk_a), "A"},
      {"restart interval of the wrong length", File(Segment(0xDD, "\x00") + chunk_a), "A"},
      {"12-bit frame", File(Segment(0xC0, std::string("\x0C\x00\x08\x00\x08\x01\x01\x11\x00", 9)) +
                            chunk_a), "A"},
      {"frame length shorter than its fields", File(Segment(0xC0, "\x08\x00") + chunk_a), "A"},
      {"frame of 16 million pixels and more",
       File(Segment(0xC0, std::string("\x08\xFF\xDC\xFF\xDC\x01\x01\x11\x00", 9)) + chunk_a), "A"},
      {"arithmetic conditioning of odd length", File(Segment(0xCC, "\x00") + chunk_a), "A"},
      {"arithmetic-coded frame", File(Segment(0xC9, "\x08\x00\x08\x00\x08\x01\x01\x11\x00") +
                                      chunk_a), "A"},
      {"second frame", File(kFrame + kFrame + chunk_a), "A"},
      {"second SOI", File(kSoi + chunk_a), "A"},
      {"restart and TEM markers", File(std::string("\xFF\xD0\xFF\x01", 4) + chunk_a), "A"},
      {"Adobe segment short", File(Segment(0xEE, "Adobe\0") + chunk_a), "A"},
      {"EOI before the chunk", File(std::string("\xFF\xD9", 2) + chunk_a), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(Walked(c.file).icc_profile), c.profile);
    EXPECT_EQ(Text(test::OracleJpegMetadata(c.file).icc_profile), c.profile);
  }
}

// From a file the walk goes back over the held bytes where the metadata rules part from it, and
// still finds the first scan where libjpeg finds it.
TEST(JpegMetadataTest, WalkOfAFileReturnsOverHeldBytes) {
  const std::string file =
      File(kFrame + std::string("\xFF\x00\x00\x15", 4) + IccChunk(1, 1, "B") +
           IccChunk(1, 1, "C") + kTable + Segment(0xE1, test::MakeExif(6, false)));
  char path[] = "/tmp/pixnib_jpeg_metadata_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  InputReader reader = InputReader::OpenFile(path);
  ASSERT_TRUE(reader.ok());
  reader.Hold();
  JpegHeader header;
  header.Walk(reader);
  std::remove(path);
  EXPECT_EQ(Text(header.metadata().icc_profile), "C");
  EXPECT_EQ(header.metadata().orientation, 6);  // the metadata rules read on to the EXIF segment
  ASSERT_EQ(header.end(), JpegHeaderEnd::kScan);
  ASSERT_TRUE(header.ReturnToScan(reader));
  uint8_t scan_length[2] = {};
  ASSERT_EQ(reader.Read(scan_length, 2), 2u);
  EXPECT_EQ(scan_length[1], 2 + std::string("scan header").size());
}

}  // namespace
}  // namespace pixnib
