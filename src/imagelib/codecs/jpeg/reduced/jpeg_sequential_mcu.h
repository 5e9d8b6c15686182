// The MCUs of a sequential scan as the reduced-scale reader decodes them, on either thread: a plan
// of the MCU's blocks, built once for the scan, and the decoding of one block and of one MCU. What
// a decoded block then becomes (a DC value with its prediction, 2 x 2 samples, kept coefficients)
// is the caller's: each thread finishes its blocks its own way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imagelib/codecs/jpeg/bitstream/jpeg_bit_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"

namespace pixnib {

// One block of the scan's MCU, in coded order: its component's place in the scan, and its tables.
struct SequentialBlock {
  size_t component = 0;
  bool two_by_two = false;  // scaled 2 x 2 (else 1 x 1)
  const DecodingTable* dc = nullptr;
  const DecodingTable* ac = nullptr;
  const AcSkipTable* skip = nullptr;  // for 1 x 1 blocks
  const int16_t* quant = nullptr;     // for 2 x 2 blocks, in natural order
};

// The blocks of one MCU of a scan: in a scan of one component, its one block.
struct SequentialMcuPlan {
  std::span<const SequentialBlock> Blocks() const { return {blocks.data(), count}; }

  std::array<SequentialBlock, kMaxJpegBlocksInMcu> blocks{};
  size_t count = 0;
};

// The plan of a scan of `scan_components` (interleaved when more than one), whose i-th component
// decodes with the tables dc[i], ac[i] and skip[i].
SequentialMcuPlan PlanSequentialMcu(std::span<JpegComponent* const> scan_components,
                                    std::span<const DecodingTable* const> dc,
                                    std::span<const DecodingTable* const> ac,
                                    std::span<const AcSkipTable* const> skip);

// A block's DC value from its prediction `last_dc` and its coded difference; false where the sum
// leaves 32 bits, which libjpeg refuses too.
inline bool AddDcDifference(int32_t difference, int32_t& last_dc) {
  return !__builtin_add_overflow(last_dc, difference, &last_dc);
}

// A block's entropy-coded data: its DC difference, and its AC coefficients stepped over (1 x 1)
// or, for a 2 x 2 block, decoded into `coefficients` in natural order, over the AC entries given
// there; `written` gets the bit of each natural index written.
[[gnu::always_inline]] inline bool DecodeSequentialBlock(BitReader& bits,
                                                         const SequentialBlock& block,
                                                         int32_t& difference,
                                                         int16_t* coefficients,
                                                         uint64_t& written) {
  if (!block.two_by_two) return bits.DcThenSkipAc(*block.dc, *block.skip, *block.ac, difference);
  return bits.DcThenDecodeAc(*block.dc, *block.ac, difference, coefficients, written);
}

// One MCU: each block of `plan` decoded, then handed to `finish(b, difference, coefficients,
// written)` (coefficients null for a 1 x 1 block, zero but for those written for a 2 x 2 one),
// which returns false to stop.
template <typename Finish>
[[gnu::always_inline]] inline bool DecodeSequentialMcu(BitReader& bits,
                                                       const SequentialMcuPlan& plan,
                                                       Finish&& finish) {
  for (size_t b = 0; b < plan.count; ++b) {
    const SequentialBlock& block = plan.blocks[b];
    int32_t difference = 0;
    uint64_t written = 0;
    if (!block.two_by_two) {
      if (!DecodeSequentialBlock(bits, block, difference, nullptr, written) ||
          !finish(b, difference, nullptr, written)) {
        return false;
      }
      continue;
    }
    std::array<int16_t, 64> coefficients{};
    if (!DecodeSequentialBlock(bits, block, difference, coefficients.data(), written) ||
        !finish(b, difference, coefficients.data(), written)) {
      return false;
    }
  }
  return true;
}

}  // namespace pixnib
