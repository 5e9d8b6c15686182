// A JPEG frame as the reduced-scale reader holds it: the picture's size, its components with their
// block grids, how libjpeg scales each at 1/8, and what the scans decoded of each.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/jpeg/policy/jpeg_budget.h"

namespace pixnib {

// libjpeg's limit on the components of a scan.
inline constexpr int kMaxJpegScanComponents = 4;
// libjpeg's bound on the blocks of an interleaved scan's MCU.
inline constexpr int kMaxJpegBlocksInMcu = 10;

enum class JpegColourSpace { kGrey, kYCbCr, kRgb, kCmyk, kYcck };

struct JpegComponent {
  int id = 0;
  int h = 1;  // sampling factors
  int v = 1;
  int quant_table = 0;
  bool quant_latched = false;
  int16_t quant_dc = 0;  // the DC quantiser latched at the component's first scan
  std::array<int16_t, 64> quant{};  // the whole table latched then, in natural order
  bool scanned = false;  // in a sequential scan
  int dc_table = 0;      // of the current scan
  int ac_table = 0;
  int64_t width_in_blocks = 0;  // the blocks that hold picture
  int64_t height_in_blocks = 0;
  int64_t plane_width = 0;  // the blocks that interleaved scans code, padded to whole MCUs
  int64_t plane_height = 0;
  std::vector<int16_t> dc;  // one DC coefficient per block
  // The first block row that `dc` and `quarters` hold: a file whose rows go out as its only scan
  // is read holds one MCU row at a time; any other holds the whole plane.
  int64_t window_top = 0;
  // Sequential files, where scale is 2: the 2 x 2 samples of each block, row by row.
  std::vector<uint8_t> quarters;
  // Until then, in a file of several sequential scans, which may each send a block again: the
  // coefficients of each block that the 2 x 2 transform reads (kTwoByTwoRead of them).
  std::vector<int16_t> kept;
  int scale = 1;  // libjpeg's transform size at 1/8: 1, or 2 (reads AC coefficients)
  int h_expand = 1;  // libjpeg's replication of the scaled samples up to the output grid
  int v_expand = 1;
};

struct JpegFrame {
  // The block grid of each component, and how libjpeg scales it at 1/8: through a transform
  // larger than 1 x 1 where a component is subsampled and the factors allow, then by
  // replicating samples. Whether the reader takes that scaling is jpeg_reduced_scope.h's to say.
  void Plan();

  // Each component's sampling factors, for the work budget.
  std::array<JpegSampling, kMaxJpegScanComponents> Sampling() const;

  int64_t width = 0;
  int64_t height = 0;
  bool sequential = false;  // a baseline or extended sequential frame, not a progressive one
  std::vector<JpegComponent> components;  // 1, 3 or 4
  int max_h = 1;
  int max_v = 1;
  int64_t mcus_across = 0;
  int64_t mcus_down = 0;
};

}  // namespace pixnib
