#include "imagelib/codecs/jpeg/policy/jpeg_scans_ahead.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

#include "imagelib/codecs/jpeg/policy/jpeg_budget.h"
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"

namespace pixnib {
namespace {

std::string Segment(int marker, const std::string& payload) {
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} + payload;
}

std::string ScanHeader(char component, int ss, int se, int ah, int al) {
  return Segment(0xDA, std::string{1, component, 0, static_cast<char>(ss), static_cast<char>(se),
                                   static_cast<char>(ah << 4 | al)});
}

// The scans after the first DC scan of a grey picture of one block: `ac_scans` scans, each AC
// coefficient alone in 8 steps of successive approximation, each scan's data `data`, with
// `between` before each scan header.
std::string LaterScans(int ac_scans, const std::string& data, const std::string& between = "") {
  std::string scans;
  for (int k = 1, done = 0; done < ac_scans; ++k) {
    for (int step = 0; step < 8 && done < ac_scans; ++step, ++done) {
      scans += between + ScanHeader(1, k, k, step == 0 ? 0 : 8 - step, 7 - step) + data;
    }
  }
  return scans;
}

bool Allowed(const std::string& first_scan_data, const std::string& rest) {
  const std::string prefix = "header bytes before the first scan's data";
  const std::string file = prefix + first_scan_data + rest;
  InputReader reader = InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  const std::array<JpegSampling, 1> grey{};
  JpegProgression progression(true, 8, 8, grey);
  const std::array<int, 1> first_scan{0};
  EXPECT_TRUE(progression.TakeScan(first_scan, 0, 0, 0, 0));
  const std::array<int, 1> ids{1};
  const bool allowed = LaterScansAllowed(reader, prefix.size(), ids, progression);
  EXPECT_EQ(reader.position(), 0u);  // read ahead, not on
  return allowed;
}

// The scan headers after the first are found past everything that may stand between them, and
// handed to the progression: one block pass within the grey block's budget is allowed, one more
// refused, wherever the scan data put 0xFF bytes and wherever the read-ahead's buffer ends.
TEST(JpegScansAhead, FindEveryLaterScanHeader) {
  const int within = static_cast<int>(kMaxJpegBlockPasses) - 1;  // the DC scan took one
  const std::string eoi = "\xFF\xD9";
  const std::string data = "\x7F";
  // Stuffed zero bytes, fill bytes before a restart marker, restart markers of every number.
  std::string busy = "\x12\xFF";
  busy += '\0';
  busy += "\x34\xFF\xFF\xD0\x56\xFF\xD7\xFF";
  busy += '\0';
  // Segments between scans that hold the bytes of an SOS marker.
  const std::string sos_inside = Segment(0xFE, "\xFF\xDA\x00\x08") + Segment(0xC4, "\xFF\xDA");
  const struct {
    const char* name;
    std::string first_data;
    std::string rest;
    bool allowed;
  } cases[] = {
      {"budget exactly", data, LaterScans(within, data) + eoi, true},
      {"one scan past it", data, LaterScans(within + 1, data) + eoi, false},
      {"hundreds past it", data, LaterScans(400, data) + eoi, false},
      {"busy data, exactly", busy, LaterScans(within, busy) + eoi, true},
      {"busy data, one past", busy, LaterScans(within + 1, busy) + eoi, false},
      {"segments between, exactly", data, LaterScans(within, data, sos_inside) + eoi, true},
      {"segments between, one past", data, LaterScans(within + 1, data, sos_inside) + eoi, false},
      // At the end of the read-ahead's 16 KiB buffer: the 0xFF its last byte, and the marker.
      {"marker across the buffer", std::string(16 * 1024 - 1, '\x55'), LaterScans(within + 1, data),
       false},
      {"fill byte across the buffer", std::string(16 * 1024 - 2, '\x55') + "\xFF",
       LaterScans(within + 1, data), false},
      // What follows the end of the picture is not read as scans.
      {"scans after the EOI", data, eoi + LaterScans(400, data), true},
      // Left to libjpeg, which refuses or ends these on its own.
      {"input cut in a scan header", data, LaterScans(within, data) + "\xFF\xDA\x00\x08\x01", true},
      {"unknown component", data, ScanHeader(2, 1, 1, 0, 7) + LaterScans(400, data), true},
      {"component twice", data,
       Segment(0xDA, std::string{2, 1, 0, 1, 0, 1, 5, 0}) + LaterScans(400, data), true},
      {"second frame", data, Segment(0xC2, std::string(9, '\x01')) + LaterScans(400, data), true},
      // The progression's own refusals: first bits of a coefficient sent twice.
      {"bits sent twice", data, LaterScans(1, data) + LaterScans(1, data) + eoi, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(c.first_data, c.rest), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace pixnib
