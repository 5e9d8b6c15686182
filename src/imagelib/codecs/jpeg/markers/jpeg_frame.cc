/*
 * Derives the MCU grid and each component's block counts, plane size and scale from the frame's
 * size and sampling factors. Plan must run once the components are filled; Sampling copies out the
 * factors.
 */
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"

#include <algorithm>

namespace pixnib {

void JpegFrame::Plan() {
  for (const JpegComponent& c : components) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  // For example, a width of 100 with max_h 2 gives (100 + 15) / 16 = 7 MCUs across.
  mcus_across = (width + 8 * max_h - 1) / (8 * max_h);
  mcus_down = (height + 8 * max_v - 1) / (8 * max_v);
  for (JpegComponent& c : components) {
    c.width_in_blocks = (width * c.h + 8 * max_h - 1) / (8 * max_h);
    c.height_in_blocks = (height * c.v + 8 * max_v - 1) / (8 * max_v);
    c.plane_width = mcus_across * c.h;
    c.plane_height = mcus_down * c.v;
    int scale = 1;
    // Scale doubles while the maximum factor divides evenly. With max factors 2 and 2, a 1x1
    // component reaches scale 2 with expand 1, and a 2x2 one stays at scale 1.
    while (scale < 8 && max_h % (c.h * scale * 2) == 0 && max_v % (c.v * scale * 2) == 0) {
      scale *= 2;
    }
    c.scale = scale;
    c.h_expand = max_h / (c.h * scale);
    c.v_expand = max_v / (c.v * scale);
  }
}

std::array<JpegSampling, kMaxJpegScanComponents> JpegFrame::Sampling() const {
  std::array<JpegSampling, kMaxJpegScanComponents> sampling{};
  for (size_t i = 0; i < components.size() && i < sampling.size(); ++i) {
    sampling[i] = {components[i].h, components[i].v};
  }
  return sampling;
}

}  // namespace pixnib
