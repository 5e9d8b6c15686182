// Helpers for the tests of the JPEG reduced-scale reader and its second thread: the reader's 1/8
// picture and libjpeg's, jpegtran's rewritings, a file cut into its segments, and grey files
// written symbol by symbol.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"

namespace pixnib::test {

// A 1/8 picture as samples: 3 (RGB) or 4 (CMYK) a pixel.
struct Samples {
  int64_t width = 0;
  int64_t height = 0;
  int channels = 0;
  std::vector<uint8_t> bytes;
};

// The reduced-scale reader's 1/8 picture of `jpeg`, its second thread as `schedule` asks.
JpegReducedResult DcEighth(const std::string& jpeg, Samples& out, JpegSplitSchedule& schedule);
JpegReducedResult DcEighth(const std::string& jpeg, Samples& out,
                           JpegSplitSchedule&& schedule = JpegSplitPlan());

// libjpeg's own 1/8 decode, asked for RGB, or for CMYK where the file holds CMYK or YCCK; empty
// where libjpeg fails.
Samples LibjpegEighth(const std::string& jpeg);

// jpegtran's rewriting of `jpeg` (the same coefficients) with these options; `script` is written
// to a file passed with -scans when not empty.
std::string Jpegtran(const std::string& jpeg, const std::string& options,
                     const std::string& script = "");

// A JPEG file cut into its markers' segments; a scan's segment holds its entropy-coded data.
std::vector<std::string> Segments(const std::string& jpeg);

// A Huffman table as a DHT segment lists it: how many codes of each length, and the values.
struct Table {
  std::array<uint8_t, 16> counts{};
  std::vector<uint8_t> values;

  // The canonical code of `value`: {code, length}.
  std::pair<uint32_t, int> Code(uint8_t value) const {
    uint32_t code = 0;
    size_t at = 0;
    for (int length = 1; length <= 16; ++length) {
      for (int i = 0; i < counts[length - 1]; ++i, ++at, ++code) {
        if (values[at] == value) return {code, length};
      }
      code <<= 1;
    }
    ADD_FAILURE() << "no code for " << int{value};
    return {0, 1};
  }
};

// Lengths 1, 2, 3... for the values in order.
Table Lengthening(std::vector<uint8_t> values);

// A grey JPEG (one block per MCU) written symbol by symbol, for tables, quantisers and markers no
// encoder writes.
struct GreyFile {
  int blocks_across = 16;
  int blocks_down = 2;
  bool progressive = false;  // then a single DC scan (Al = 0) and no AC scans
  uint16_t dc_quant = 1;     // the other quantisers are 1; 16-bit entries from 256 on
  Table dc = Lengthening({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  Table ac = Lengthening({0x00, 0x01, 0x02, 0x11, 0xF0, 0x21, 0x0A, 0x0F});
  bool dc_table_written = true;  // without it, libjpeg takes the standard table
  int restart_interval = 0;
  int skipped_restart = -1;  // the interval whose marker number is skipped
  // Each block's DC coefficient, and its AC coefficients: {zigzag index, value}.
  std::vector<int> dc_values;
  std::vector<std::vector<std::pair<int, int>>> ac_values;
};

std::string WriteGrey(const GreyFile& f);

// A marker segment: the marker, the length field and `payload`.
std::string Segment(int marker, const std::string& payload);
// A DHT segment defining `table` at `index` (class << 4 | slot).
std::string TableSegment(int index, const Table& table);

}  // namespace pixnib::test
