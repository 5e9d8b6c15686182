/*
 * Builds a scan's MCU plan, listing its blocks in coded order with each block's component index,
 * tables and quantisation, for either thread's decoding.
 */
#include "imagelib/codecs/jpeg/reduced/jpeg_sequential_mcu.h"

namespace pixnib {

SequentialMcuPlan PlanSequentialMcu(std::span<JpegComponent* const> scan_components,
                                    std::span<const DecodingTable* const> dc,
                                    std::span<const DecodingTable* const> ac,
                                    std::span<const AcSkipTable* const> skip) {
  SequentialMcuPlan plan;
  const bool interleaved = scan_components.size() > 1;
  for (size_t i = 0; i < scan_components.size(); ++i) {
    const JpegComponent& c = *scan_components[i];
    // A one-component scan codes one block per MCU. An interleaved scan codes h x v blocks per
    // component, so components of 2 x 2, 1 x 1 and 1 x 1 give 6 blocks.
    const int count = interleaved ? c.h * c.v : 1;
    for (int k = 0; k < count && plan.count < plan.blocks.size(); ++k) {
      // Any scale other than 1 marks the block for 2 x 2 decoding.
      plan.blocks[plan.count++] = {i, c.scale != 1, dc[i], ac[i], skip[i], c.quant.data()};
    }
  }
  return plan;
}

}  // namespace pixnib
