#include "imagelib/codecs/jpeg/reduced/jpeg_rows.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"

namespace pixnib {
namespace {

// The tables' terms for eight pixels, from their chroma less 128 as 16-bit lanes. Each table's
// 16-bit fixed-point multiplier is split so that its fraction fits a signed 16-bit lane, for
// _mm_madd_epi16 with the rounding half as a second product (2 x 16384):
//   1.40200: 91881 = 65536 + 26345, so cr_r = cr + (26345 cr + 32768) >> 16;
//   1.77200: 116130 = 2 x 65536 - 14942, so cb_b = 2 cb + (-14942 cb + 32768) >> 16;
//   0.34414 and 0.71414: 22554 and 46802 = 65536 - 18734, so
//     (cb_g + cr_g) >> 16 = -cr + (-22554 cb + 18734 cr + 32768) >> 16.
// Each is exact: a whole multiple of 65536 passes the shift unchanged.
__m128i ShiftedProducts(__m128i pairs_low, __m128i pairs_high, __m128i factors) {
  const __m128i low = _mm_srai_epi32(_mm_madd_epi16(pairs_low, factors), 16);
  const __m128i high = _mm_srai_epi32(_mm_madd_epi16(pairs_high, factors), 16);
  return _mm_packs_epi32(low, high);
}

struct YccTerms {
  __m128i red;
  __m128i green;
  __m128i blue;
};

YccTerms TermsOf(__m128i cb, __m128i cr) {
  const __m128i twos = _mm_set1_epi16(2);
  const __m128i red_factors = _mm_set_epi16(16384, 26345, 16384, 26345, 16384, 26345, 16384, 26345);
  const __m128i blue_factors =
      _mm_set_epi16(16384, -14942, 16384, -14942, 16384, -14942, 16384, -14942);
  const __m128i green_factors =
      _mm_set_epi16(18734, -22554, 18734, -22554, 18734, -22554, 18734, -22554);
  const __m128i half = _mm_set1_epi32(32768);
  YccTerms terms;
  terms.red = _mm_add_epi16(cr, ShiftedProducts(_mm_unpacklo_epi16(cr, twos),
                                                _mm_unpackhi_epi16(cr, twos), red_factors));
  terms.blue = _mm_add_epi16(_mm_add_epi16(cb, cb),
                             ShiftedProducts(_mm_unpacklo_epi16(cb, twos),
                                             _mm_unpackhi_epi16(cb, twos), blue_factors));
  const __m128i cb_cr_low = _mm_unpacklo_epi16(cb, cr);
  const __m128i cb_cr_high = _mm_unpackhi_epi16(cb, cr);
  const __m128i green_low =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(cb_cr_low, green_factors), half), 16);
  const __m128i green_high =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(cb_cr_high, green_factors), half), 16);
  terms.green = _mm_sub_epi16(_mm_packs_epi32(green_low, green_high), cr);
  return terms;
}

// Four pixels' RGBX dwords written as 12 bytes, with 8-byte stores: the last one writes 2 bytes
// past them.
void PutFourPixels(__m128i rgbx, uint8_t* out) {
  for (int half = 0; half < 2; ++half, out += 6) {
    const auto two = static_cast<uint64_t>(_mm_cvtsi128_si64(rgbx));
    const uint64_t packed = (two & 0xFFFFFF) | ((two >> 8) & 0xFFFFFF000000);
    std::memcpy(out, &packed, sizeof packed);
    rgbx = _mm_srli_si128(rgbx, 8);
  }
}

}  // namespace

void YccRowToRgb(const YccTables& tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                 size_t width, uint8_t* rgb) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(128);
  size_t x = 0;
  // The last 8-byte store of a batch reaches 2 bytes into the next pixel, which must exist.
  for (; x + 16 < width; x += 16, rgb += 48) {
    __m128i red[2];
    __m128i green[2];
    __m128i blue[2];
    const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i cb16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    const __m128i cr16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    for (int half = 0; half < 2; ++half) {
      const __m128i luma = half == 0 ? _mm_unpacklo_epi8(y16, zero) : _mm_unpackhi_epi8(y16, zero);
      const __m128i blue_chroma = _mm_sub_epi16(
          half == 0 ? _mm_unpacklo_epi8(cb16, zero) : _mm_unpackhi_epi8(cb16, zero), bias);
      const __m128i red_chroma = _mm_sub_epi16(
          half == 0 ? _mm_unpacklo_epi8(cr16, zero) : _mm_unpackhi_epi8(cr16, zero), bias);
      const YccTerms terms = TermsOf(blue_chroma, red_chroma);
      red[half] = _mm_add_epi16(luma, terms.red);
      green[half] = _mm_add_epi16(luma, terms.green);
      blue[half] = _mm_add_epi16(luma, terms.blue);
    }
    // Saturation to 0..255 is the tables' range limit.
    const __m128i r = _mm_packus_epi16(red[0], red[1]);
    const __m128i g = _mm_packus_epi16(green[0], green[1]);
    const __m128i b = _mm_packus_epi16(blue[0], blue[1]);
    const __m128i rg_low = _mm_unpacklo_epi8(r, g);
    const __m128i rg_high = _mm_unpackhi_epi8(r, g);
    const __m128i b_low = _mm_unpacklo_epi8(b, zero);
    const __m128i b_high = _mm_unpackhi_epi8(b, zero);
    PutFourPixels(_mm_unpacklo_epi16(rg_low, b_low), rgb);
    PutFourPixels(_mm_unpackhi_epi16(rg_low, b_low), rgb + 12);
    PutFourPixels(_mm_unpacklo_epi16(rg_high, b_high), rgb + 24);
    PutFourPixels(_mm_unpackhi_epi16(rg_high, b_high), rgb + 36);
  }
  for (; x < width; ++x, rgb += 3) tables.ToRgb(y[x], cb[x], cr[x], rgb);
}

// One row of a component's samples on the output grid (before colour conversion).
class ComponentRows {
 public:
  // `decoded`: a sequential file's, whose 2 x 2 samples were decoded rather than estimated.
  ComponentRows(const JpegComponent& c, int64_t rows_width, bool decoded)
      : c_(c), rows_width_(rows_width), estimated_(c.scale != 1 && !decoded) {}

  void Allocate() {
    row_.resize(static_cast<size_t>(rows_width_));
    const size_t blocks = static_cast<size_t>(c_.width_in_blocks);
    scaled_.resize(c_.scale == 1 ? blocks : 2 * blocks);
    if (estimated_) {
      // Each block's sample is read for ten quarter rows: computed once.
      block_samples_.resize(blocks * static_cast<size_t>(c_.height_in_blocks));
      for (int64_t y = 0; y < c_.height_in_blocks; ++y) {
        BlockRow(y, block_samples_.data() + static_cast<size_t>(y) * blocks);
      }
      column_.resize(blocks + 4);
    }
  }

  const uint8_t* Row(int64_t y) {
    const int64_t scaled_y = y / c_.v_expand;
    if (scaled_y != current_) {
      current_ = scaled_y;
      if (c_.scale == 1) {
        BlockRow(std::min(scaled_y, c_.height_in_blocks - 1), scaled_.data());
      } else if (estimated_) {
        QuarterRow(scaled_y);
      } else {
        DecodedQuarterRow(std::min(scaled_y, 2 * c_.height_in_blocks - 1));
      }
      if (c_.h_expand > 1) {
        for (int64_t x = 0; x < rows_width_; ++x) {
          row_[static_cast<size_t>(x)] = scaled_[static_cast<size_t>(x / c_.h_expand)];
        }
      }
    }
    return c_.h_expand > 1 ? row_.data() : scaled_.data();
  }

 private:
  void BlockRow(int64_t block_y, uint8_t* out) const {
    if (c_.dc.empty()) {  // never in a scan: libjpeg's coefficients and quantiser stay zero
      std::fill(out, out + c_.width_in_blocks, uint8_t{128});
      return;
    }
    const int16_t* dc = c_.dc.data() + (block_y - c_.window_top) * c_.plane_width;
    const int16_t quant = c_.quant_latched ? c_.quant_dc : int16_t{0};
    for (int64_t x = 0; x < c_.width_in_blocks; ++x) out[x] = IdctOneByOne(dc[x], quant);
  }

  // The 2 x 2 transform's samples, upper or lower row of each block.
  void DecodedQuarterRow(int64_t scaled_y) {
    const size_t count = static_cast<size_t>(c_.width_in_blocks);
    if (c_.quarters.empty()) {  // never in a scan
      std::fill(scaled_.begin(), scaled_.begin() + static_cast<long>(2 * count), uint8_t{128});
      return;
    }
    const uint8_t* samples =
        c_.quarters.data() +
        static_cast<size_t>((scaled_y / 2 - c_.window_top) * c_.plane_width) * 4 +
        static_cast<size_t>(scaled_y % 2) * 2;
    for (size_t x = 0; x < count; ++x) {
      scaled_[2 * x] = samples[4 * x];
      scaled_[2 * x + 1] = samples[4 * x + 1];
    }
  }

  // Two samples across and down each block, where libjpeg's 2 x 2 transform puts the means of
  // the block's quarters. Each is estimated from the DC samples of the block and of two
  // neighbours each way by fitting, along each axis, the quartic whose means over those five
  // blocks are their samples: the half of block b next to a, with c beyond b and a2, c2 further
  // out, has the mean b + (22 (a - c) - 3 (a2 - c2)) / 128.
  void QuarterRow(int64_t scaled_y) {
    static constexpr int kTaps[5] = {-3, 22, 128, -22, 3};  // from the near side outwards
    const int64_t last_y = c_.height_in_blocks - 1;
    const int64_t block_y = std::min(scaled_y / 2, last_y);
    const int64_t toward = scaled_y % 2 == 0 ? -1 : 1;  // the neighbour nearer the half
    const size_t count = static_cast<size_t>(c_.width_in_blocks);
    // 128 times the half-block means down, with two copies of the edge columns on each side.
    int* column = column_.data() + 2;
    std::fill(column_.begin(), column_.end(), 0);
    for (int d = -2; d <= 2; ++d) {
      const size_t y = static_cast<size_t>(std::clamp(block_y + d * toward, int64_t{0}, last_y));
      const uint8_t* samples = block_samples_.data() + y * count;
      const int tap = kTaps[2 - d];
      for (size_t x = 0; x < count; ++x) column[x] += tap * samples[x];
    }
    column[-1] = column[-2] = column[0];
    column[count] = column[count + 1] = column[count - 1];
    for (size_t x = 0; x < count; ++x) {
      const int* c = column + x;
      const int middle = 128 * c[0];
      const int left = middle + 22 * (c[-1] - c[1]) - 3 * (c[-2] - c[2]);
      const int right = middle + 22 * (c[1] - c[-1]) - 3 * (c[2] - c[-2]);
      scaled_[2 * x] = ClampSample((left + (1 << 13)) >> 14);
      scaled_[2 * x + 1] = ClampSample((right + (1 << 13)) >> 14);
    }
  }

  static uint8_t ClampSample(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

  const JpegComponent& c_;
  int64_t rows_width_;
  bool estimated_;
  int64_t current_ = -1;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> block_samples_;  // for QuarterRow: each block's 1 x 1 sample
  std::vector<int> column_;
};

RowWriter::RowWriter(const std::vector<JpegComponent>& components, JpegColourSpace colour,
                     int64_t width, int64_t height, bool decoded)
    : components_(components), colour_(colour) {
  layout_.width = width;
  layout_.height = height;
  layout_.rows_width = (width + 7) / 8;
  layout_.rows_height = (height + 7) / 8;
  layout_.shrink = 8;
  const bool cmyk = colour == JpegColourSpace::kCmyk || colour == JpegColourSpace::kYcck;
  layout_.channels = cmyk ? 4 : 3;
  rows_.reserve(components.size());
  for (const JpegComponent& c : components) rows_.emplace_back(c, layout_.rows_width, decoded);
}

RowWriter::~RowWriter() = default;

bool RowWriter::Start(RowSink& output) {
  for (ComponentRows& rows : rows_) rows.Allocate();
  pixels_.resize(static_cast<size_t>(layout_.rows_width * layout_.channels));
  return output.Start(layout_);
}

void RowWriter::Put(RowSink& output, int64_t from, int64_t to) {
  for (int64_t y = from; y < to; ++y) {
    const uint8_t* c0 = rows_[0].Row(y);
    const uint8_t* c1 = components_.size() > 1 ? rows_[1].Row(y) : nullptr;
    const uint8_t* c2 = components_.size() > 2 ? rows_[2].Row(y) : nullptr;
    const uint8_t* c3 = components_.size() > 3 ? rows_[3].Row(y) : nullptr;
    Convert(c0, c1, c2, c3, pixels_.data());
    output.PutRow(pixels_.data());
  }
}

void RowWriter::Convert(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* c3,
                        uint8_t* out) const {
  const size_t width = static_cast<size_t>(layout_.rows_width);
  switch (colour_) {
    case JpegColourSpace::kGrey:
      for (size_t x = 0; x < width; ++x, out += 3) out[0] = out[1] = out[2] = c0[x];
      break;
    case JpegColourSpace::kYCbCr:
      YccRowToRgb(ycc_, c0, c1, c2, width, out);
      break;
    case JpegColourSpace::kRgb:
      for (size_t x = 0; x < width; ++x, out += 3) {
        out[0] = c0[x];
        out[1] = c1[x];
        out[2] = c2[x];
      }
      break;
    case JpegColourSpace::kCmyk:
      for (size_t x = 0; x < width; ++x, out += 4) {
        out[0] = c0[x];
        out[1] = c1[x];
        out[2] = c2[x];
        out[3] = c3[x];
      }
      break;
    case JpegColourSpace::kYcck:
      for (size_t x = 0; x < width; ++x, out += 4) {
        uint8_t rgb[3];
        ycc_.ToRgb(c0[x], c1[x], c2[x], rgb);
        out[0] = static_cast<uint8_t>(255 - rgb[0]);
        out[1] = static_cast<uint8_t>(255 - rgb[1]);
        out[2] = static_cast<uint8_t>(255 - rgb[2]);
        out[3] = c3[x];
      }
      break;
  }
}

}  // namespace pixnib
