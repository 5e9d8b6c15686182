// The picture's rows as libjpeg's 1/8 decode gives them, from what the scans decoded of each
// component: the component's samples brought to the output grid (its 1 x 1 or 2 x 2 transforms'
// samples, replicated where libjpeg replicates them), then converted to RGB (or kept as CMYK) as
// libjpeg converts them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/row_sink.h"

namespace pixnib {

// libjpeg's YCbCr tables (jdcolor.c): 16-bit fixed point, rounded once per table entry.
struct YccTables {
  YccTables() {
    constexpr int kBits = 16;
    constexpr int64_t kHalf = int64_t{1} << (kBits - 1);
    auto fix = [](double x) { return static_cast<int64_t>(x * (1 << kBits) + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int64_t x = i - 128;
      cr_r[i] = static_cast<int32_t>(((fix(1.40200) * x + kHalf) >> kBits) + kLimitOffset);
      cb_b[i] = static_cast<int32_t>(((fix(1.77200) * x + kHalf) >> kBits) + kLimitOffset);
      cr_g[i] = static_cast<int32_t>(-fix(0.71414) * x);
      cb_g[i] = static_cast<int32_t>(-fix(0.34414) * x + kHalf + (kLimitOffset << kBits));
    }
    for (int i = 0; i < static_cast<int>(limit.size()); ++i) {
      limit[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(i - kLimitOffset, 0, 255));
    }
  }
  void ToRgb(int y, int cb, int cr, uint8_t* out) const {
    out[0] = limit[static_cast<size_t>(y + cr_r[cr])];
    out[1] = limit[static_cast<size_t>(y + ((cb_g[cb] + cr_g[cr]) >> 16))];
    out[2] = limit[static_cast<size_t>(y + cb_b[cb])];
  }

  // The sums reach from -227 to 480: the tables carry this offset, and `limit` clamps them to
  // 0..255 with one load each.
  static constexpr int kLimitOffset = 384;
  std::array<int32_t, 256> cr_r;
  std::array<int32_t, 256> cb_b;
  std::array<int32_t, 256> cr_g;
  std::array<int32_t, 256> cb_g;
  std::array<uint8_t, 1024> limit;
};

// `width` pixels converted from YCbCr to RGB by YccTables' arithmetic, 16 at a time in SSE2.
void YccRowToRgb(const YccTables& tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 size_t width, uint8_t* rgb);

class ComponentRows;  // one component's samples on the output grid

class RowWriter {
 public:
  // `decoded`: a sequential file's, whose 2 x 2 samples were decoded rather than estimated.
  RowWriter(const std::vector<JpegComponent>& components, JpegColourSpace colour, int64_t width,
            int64_t height, bool decoded);
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  int64_t rows_height() const { return layout_.rows_height; }

  // Once the samples of the rows to come can be read (the whole picture's unless they stream).
  bool Start(RowSink& output);
  // Rows [from, to), whose samples are held.
  void Put(RowSink& output, int64_t from, int64_t to);

 private:
  void Convert(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* c3,
               uint8_t* out) const;

  const std::vector<JpegComponent>& components_;
  JpegColourSpace colour_;
  PictureLayout layout_;
  std::vector<ComponentRows> rows_;
  std::vector<uint8_t> pixels_;
  const YccTables ycc_;
};

}  // namespace pixnib
