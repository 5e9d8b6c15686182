/*
 * Turns a frame header into block counts and charges each scan against them. The constructor works
 * out the MCU grid, each component's own blocks and the padded total. SpendScan then adds each
 * scan's blocks to a running sum held to kMaxJpegBlockPasses times that total.
 */
#include "imagelib/codecs/jpeg/policy/jpeg_budget.h"

#include <algorithm>

namespace pixnib {
namespace {

int64_t DivideRoundingUp(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

JpegWorkBudget::JpegWorkBudget(int64_t width, int64_t height,
                               std::span<const JpegSampling> components) {
  int max_h = 1;
  int max_v = 1;
  for (const JpegSampling& c : components) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  // Example: 1024 x 640 in 4:2:0 gives MCUs of 16 x 16, 64 across by 40 down, 2560 in all.
  const int64_t mcus_across = DivideRoundingUp(width, 8 * max_h);
  const int64_t mcus_down = DivideRoundingUp(height, 8 * max_v);
  mcus_ = mcus_across * mcus_down;
  const size_t count = std::min(components.size(), components_.size());
  for (size_t i = 0; i < count; ++i) {
    const JpegSampling& c = components[i];
    components_[i] = Blocks{DivideRoundingUp(width * c.h, 8 * max_h),
                            DivideRoundingUp(height * c.v, 8 * max_v), c.h * c.v};
    padded_blocks_ += mcus_ * c.h * c.v;
  }
}

bool JpegWorkBudget::SpendScan(std::span<const int> components) {
  int64_t blocks = 0;
  // A scan of one component is not interleaved, so it visits only that component's own blocks.
  if (components.size() == 1) {
    const Blocks& c = components_[static_cast<size_t>(components[0])];
    blocks = c.across * c.down;
  } else {
    for (const int index : components) {
      blocks += mcus_ * components_[static_cast<size_t>(index)].per_mcu;
    }
  }
  spent_ += blocks;
  // For those 2560 MCUs of six blocks, padded_blocks_ is 15360, so 491520 blocks may be visited.
  return spent_ <= kMaxJpegBlockPasses * padded_blocks_;
}

}  // namespace pixnib
