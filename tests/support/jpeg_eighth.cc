/*
 * Helpers for testing the 1/8-scale JPEG decode. DcEighth runs the library's reduced decoder
 * behind a header walk, LibjpegEighth runs libjpeg at scale 1/8 for comparison, and Jpegtran
 * rewrites files with the jpegtran tool. Segments splits a file at its markers, and WriteGrey
 * builds one-component files bit by bit through Segment, TableSegment and a byte-stuffing
 * BitWriter.
 */
#include "support/jpeg_eighth.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "imagelib/codecs/jpeg/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg/markers/jpeg_header.h"
#include "imagelib/row_sink.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace pixnib::test {
namespace {

// Accepts any layout; each row adds width x channels bytes.
class Collector : public RowSink {
 public:
  bool Start(const PictureLayout& layout) override {
    samples.width = layout.rows_width;
    samples.height = layout.rows_height;
    samples.channels = layout.channels;
    return true;
  }
  void PutRow(const uint8_t* row) override {
    samples.bytes.insert(samples.bytes.end(), row, row + samples.width * samples.channels);
  }
  Samples samples;
};

// Kept outside the function that calls setjmp, so the destructor still runs when an error jumps
// out.
struct Decompressor {
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  jpeg_decompress_struct cinfo{};
  JpegErrorTrap trap{};
};

// libjpeg's own 1/8 decode, asked for RGB, or for CMYK where the file holds CMYK or YCCK.
bool LibjpegEighthInto(Decompressor& d, const std::string& jpeg, Samples& out) {
  jpeg_decompress_struct* cinfo = &d.cinfo;
  cinfo->err = InstallJpegErrorTrap(d.trap);
  // Any libjpeg error from here on returns false, and LibjpegEighth then discards the partial
  // samples.
  if (setjmp(d.trap.jump) != 0) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(cinfo, TRUE);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo->scale_num = 1;
  cinfo->scale_denom = 8;
  cinfo->do_block_smoothing = FALSE;
  jpeg_start_decompress(cinfo);
  out.width = cinfo->output_width;
  out.height = cinfo->output_height;
  out.channels = cinfo->output_components;
  out.bytes.resize(static_cast<size_t>(out.width * out.height * out.channels));
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out.bytes.data() + cinfo->output_scanline * out.width * out.channels;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

class BitWriter {
 public:
  void Put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<uint8_t>(byte_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // Ones up to the byte's end, as before a marker.
  std::string Take() {
    while (filled_ != 0) Put(1, 1);
    return std::move(out_);
  }

 private:
  void Flush() {
    out_ += static_cast<char>(byte_);
    // A 0xFF byte is followed by a stuffed 0x00 so that it is not read as a marker.
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

int Category(int value) {
  int size = 0;
  // Bits of |value|: 5 gives 3, -1 gives 1, 0 gives 0.
  for (int magnitude = std::abs(value); magnitude != 0; magnitude >>= 1) ++size;
  return size;
}

void PutValue(BitWriter& bits, const Table& table, int symbol, int value) {
  const auto [code, length] = table.Code(static_cast<uint8_t>(symbol));
  bits.Put(code, length);
  const int size = symbol & 15;
  // The low nibble is the count of extra bits; a negative value is stored as value + 2^size - 1,
  // so -5 in 3 bits is 010.
  if (size != 0) bits.Put(static_cast<uint32_t>(value < 0 ? value + (1 << size) - 1 : value), size);
}

}  // namespace

std::string Segment(int marker, const std::string& payload) {
  // The length counts its own two bytes but not the marker: a 5-byte payload gives 7.
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} + payload;
}

std::string TableSegment(int index, const Table& table) {
  // The table class goes in the high nibble (0 for DC, 1 for AC) and the table id in the low
  // nibble.
  std::string payload(1, static_cast<char>(index));
  for (uint8_t count : table.counts) payload += static_cast<char>(count);
  for (uint8_t value : table.values) payload += static_cast<char>(value);
  return Segment(0xC4, payload);
}

JpegReducedResult DcEighth(const std::string& jpeg, Samples& out, JpegSplitSchedule& schedule) {
  InputReader input = InputReader::OverBytes(
      {reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()});
  Collector collector;
  JpegHeader header;
  header.Walk(input);
  // Without a scan to return to, nothing is decoded.
  if (!header.ReturnToScan(input)) return JpegReducedResult::kFailed;
  const JpegReducedResult result = DecodeJpegReduced(input, header, collector, schedule);
  out = collector.samples;
  return result;
}
JpegReducedResult DcEighth(const std::string& jpeg, Samples& out,
                           JpegSplitSchedule&& schedule) {
  return DcEighth(jpeg, out, schedule);
}

Samples LibjpegEighth(const std::string& jpeg) {
  Decompressor d;
  Samples out;
  if (!LibjpegEighthInto(d, jpeg, out)) return {};
  return out;
}

std::string Jpegtran(const std::string& jpeg, const std::string& options,
                     const std::string& script) {
  TempDir dir;
  EXPECT_TRUE(WriteFile(dir.File("in.jpg"), jpeg));
  std::string command = "jpegtran -copy none " + options;
  if (!script.empty()) {
    EXPECT_TRUE(WriteFile(dir.File("scans.txt"), script));
    command += " -scans '" + dir.File("scans.txt") + "'";
  }
  command += " -outfile '" + dir.File("out.jpg") + "' '" + dir.File("in.jpg") + "'";
  // A failing command fails the test and names the command.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadFile(dir.File("out.jpg"));
}

std::vector<std::string> Segments(const std::string& jpeg) {
  std::vector<std::string> segments;
  size_t at = 0;
  while (at + 1 < jpeg.size()) {
    const uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
    size_t end = at + 2;
    if (marker != 0xD8 && marker != 0xD9) {
      end += (static_cast<uint8_t>(jpeg[end]) << 8) | static_cast<uint8_t>(jpeg[end + 1]);
    }
    // A scan runs over its entropy data to the next marker that is neither a stuffed 0x00 nor RST0
    // to RST7, so restart markers stay inside its segment.
    if (marker == 0xDA) {
      while (end + 1 < jpeg.size() &&
             !(static_cast<uint8_t>(jpeg[end]) == 0xFF && jpeg[end + 1] != 0 &&
               (static_cast<uint8_t>(jpeg[end + 1]) & 0xF8) != 0xD0)) {
        ++end;
      }
    }
    segments.push_back(jpeg.substr(at, end - at));
    at = end;
  }
  return segments;
}

Table Lengthening(std::vector<uint8_t> values) {
  Table table;
  // Value i gets code length min(i, 15) + 1: with 20 values, one code at each length 1 to 15 and
  // five at 16.
  for (size_t i = 0; i < values.size(); ++i) table.counts[std::min<size_t>(i, 15)]++;
  table.values = std::move(values);
  return table;
}

std::string WriteGrey(const GreyFile& f) {
  std::string jpeg = "\xFF\xD8";
  const bool wide = f.dc_quant > 255;
  // Above 255 the DC step needs 16-bit entries; every AC step is 1.
  std::string quant(1, wide ? '\x10' : '\0');
  for (int i = 0; i < 64; ++i) {
    const int value = i == 0 ? f.dc_quant : 1;
    if (wide) quant += static_cast<char>(value >> 8);
    quant += static_cast<char>(value & 0xFF);
  }
  jpeg += Segment(0xDB, quant);
  const int width = f.blocks_across * 8;
  const int height = f.blocks_down * 8;
  jpeg += Segment(f.progressive ? 0xC2 : 0xC0,
                  std::string{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                              static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), 1, 1,
                              0x11, 0});
  if (f.dc_table_written) jpeg += TableSegment(0x00, f.dc);
  jpeg += TableSegment(0x10, f.ac);
  if (f.restart_interval != 0) {
    // The high byte is zero, so the interval must stay below 256.
    jpeg += Segment(0xDD, std::string{0, static_cast<char>(f.restart_interval)});
  }
  // A progressive file gets only a first DC scan (spectral end 0).
  jpeg += Segment(0xDA, std::string{1, 1, 0, 0, static_cast<char>(f.progressive ? 0 : 63), 0});
  BitWriter bits;
  int last_dc = 0;
  int marker = 0;
  for (size_t block = 0; block < f.dc_values.size(); ++block) {
    if (f.restart_interval != 0 && block != 0 && block % f.restart_interval == 0) {
      // Each restart pads the bits, writes RSTn with n counting mod 8, and resets the DC
      // prediction. The skipped_restart-th restart advances n once more: with interval 2 and
      // skipped_restart 2, blocks 2 and 4 get D0 and D2.
      if (static_cast<int>(block) / f.restart_interval == f.skipped_restart) ++marker;
      jpeg += bits.Take() + std::string{'\xFF', static_cast<char>(0xD0 + marker++ % 8)};
      last_dc = 0;
    }
    const int difference = f.dc_values[block] - last_dc;
    last_dc = f.dc_values[block];
    PutValue(bits, f.dc, Category(difference), difference);
    if (f.progressive) continue;
    int k = 0;
    const std::vector<std::pair<int, int>> none;
    for (const auto& [index, value] : block < f.ac_values.size() ? f.ac_values[block] : none) {
      // From k = 0, entry (3, 5) has run 2 and symbol 0x23; runs of 16 or more first send one 0xF0
      // per 16 zeros. Indices must rise within 1 to 63.
      int run = index - k - 1;
      for (; run >= 16; run -= 16) PutValue(bits, f.ac, 0xF0, 0);
      PutValue(bits, f.ac, run << 4 | Category(value), value);
      k = index;
    }
    // An end of block follows unless coefficient 63 came last.
    if (k != 63) PutValue(bits, f.ac, 0x00, 0);
  }
  return jpeg + bits.Take() + "\xFF\xD9";
}

}  // namespace pixnib::test
