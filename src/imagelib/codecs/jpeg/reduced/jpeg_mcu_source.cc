/*
 * Decodes each scan block into its component for the serial source, and starts and ends the split
 * source's second reading. The serial constructor indexes the plan's blocks by component, so Block
 * looks one up by the scan position `i`. A 2 x 2 block goes either to the component's kept
 * coefficients, to be transformed after the last scan, or straight to its four samples. The split
 * source takes blocks from the second thread until NextMcu fails. Resume then gives the serial
 * reader's bits and DC predictions to the split, which sets them to where the second thread
 * stopped.
 */
#include "imagelib/codecs/jpeg/reduced/jpeg_mcu_source.h"

#include <cstring>
#include <utility>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"

namespace pixnib {

SerialMcuSource::SerialMcuSource(BitReader& bits, std::span<JpegComponent* const> scan_components,
                                 const SequentialMcuPlan& plan,
                                 std::array<int32_t, kMaxJpegScanComponents>& last_dc)
    : bits_(bits), components_(scan_components), last_dc_(last_dc) {
  // A component with several blocks per MCU is written more than once, each time with the same
  // block, so the last write stands.
  for (const SequentialBlock& block : plan.Blocks()) blocks_[block.component] = block;
}

bool SerialMcuSource::TwoByTwoBlock(const SequentialBlock& block, int32_t& last_dc,
                                    JpegComponent& c, size_t at) {
  std::array<int16_t, 64> coefficients{};
  // Kept blocks hold 25 coefficients each (kTwoByTwoRead's positions), so block `at` starts at at
  // * 25.
  int16_t* kept = c.kept.empty() ? nullptr : &c.kept[at * kTwoByTwoRead.size()];
  if (kept != nullptr) {
    // The previous scans' values are put in first, so that coefficients this scan does not send
    // keep them.
    for (size_t i = 0; i < kTwoByTwoRead.size(); ++i) coefficients[kTwoByTwoRead[i]] = kept[i];
  }
  int32_t difference = 0;
  uint64_t written = 0;
  if (!DecodeSequentialBlock(bits_, block, difference, coefficients.data(), written) ||
      !AddDcDifference(difference, last_dc)) {
    return false;
  }
  // The stored DC value is the prediction after the difference was added, not the difference.
  coefficients[0] = static_cast<int16_t>(last_dc);
  if (kept != nullptr) {
    for (size_t i = 0; i < kTwoByTwoRead.size(); ++i) kept[i] = coefficients[kTwoByTwoRead[i]];
    return true;
  }
  uint8_t* samples = &c.quarters[at * 4];
  // When the decode marked none of the read positions in `written`, the four samples are equal,
  // and the flat form gives them without the two passes.
  if ((written & kTwoByTwoReadMask) == 0) {
    std::memset(samples, IdctTwoByTwoFlat(coefficients[0], c.quant[0]), 4);
  } else {
    IdctTwoByTwo(coefficients.data(), c.quant.data(), samples);
  }
  return true;
}

SplitMcuSource::SplitMcuSource(SerialMcuSource serial, const ByteCursor& bytes,
                               const SequentialMcuPlan& plan, int64_t total_mcus,
                               int restart_interval, JpegSplitSchedule& schedule)
    : serial_(std::move(serial)),
      split_(JpegScanSplit::Start(bytes.input(), bytes.offset(), plan, total_mcus,
                                  restart_interval, schedule)) {}

bool SplitMcuSource::Resume() {
  // This is cleared first, so Block decodes serially again whatever Resume returns.
  taking_ = false;
  const bool resumed = split_->Resume(serial_.bits(), serial_.predictions());
  // With the split gone, StartMcu returns true at once from here on, and every later block is read
  // serially.
  split_.reset();
  return resumed;
}

}  // namespace pixnib
