// The blocks of a sequential scan's MCUs, one MCU at a time and each MCU's blocks in coded order,
// as the reduced-scale reader places them in its components. A source is serial (each block
// decoded from the reader's bits) or split: for a scan whose rows stream, the scan's later part
// may be decoded at once by a second thread (jpeg_scan_split.h), whose blocks the split source
// hands over from where the two readings meet. Both give the same blocks, bit for bit, and fail
// at the same MCU.
//
// Each source has the same two calls, made by the scan walk inline:
//   bool StartMcu();                   before each MCU, after its restart marker
//   bool Block(size_t i, size_t at);   a block of the scan's i-th component, the at-th of its
//                                      held blocks (JpegComponent::window_top)
// Both return false where the data fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "imagelib/codecs/jpeg/bitstream/jpeg_bit_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_scan_split.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_sequential_mcu.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"

namespace pixnib {

// Each block decoded from `bits`: for a 1 x 1 component its DC value, for a 2 x 2 one its samples
// or, in a file of several scans, its kept coefficients, which a later scan may send again in
// part (libjpeg keeps the coefficients a scan does not send).
class SerialMcuSource {
 public:
  // `last_dc` holds the predictions of the scan's components, which the walk resets at restarts.
  SerialMcuSource(BitReader& bits, std::span<JpegComponent* const> scan_components,
                  const SequentialMcuPlan& plan,
                  std::array<int32_t, kMaxJpegScanComponents>& last_dc);

  bool StartMcu() { return true; }
  [[gnu::always_inline]] bool Block(size_t i, size_t at) {
    const SequentialBlock& block = blocks_[i];
    JpegComponent& c = *components_[i];
    if (!block.two_by_two) {
      int32_t difference = 0;
      uint64_t written = 0;
      if (!DecodeSequentialBlock(bits_, block, difference, nullptr, written) ||
          !AddDcDifference(difference, last_dc_[i])) {
        return false;
      }
      c.dc[at] = static_cast<int16_t>(last_dc_[i]);
      return true;
    }
    return TwoByTwoBlock(block, last_dc_[i], c, at);
  }

  BitReader& bits() { return bits_; }
  JpegComponent& component(size_t i) { return *components_[i]; }
  std::span<int32_t> predictions() { return {last_dc_.data(), components_.size()}; }

 private:
  // Kept out of line: the walk's loop over the far more common 1 x 1 blocks runs faster without
  // its frame.
  [[gnu::noinline]] bool TwoByTwoBlock(const SequentialBlock& block, int32_t& last_dc,
                                       JpegComponent& c, size_t at);

  BitReader& bits_;
  std::span<JpegComponent* const> components_;
  // Each scan component's block (all of a component's blocks in the MCU decode alike).
  std::array<SequentialBlock, kMaxJpegScanComponents> blocks_{};
  std::array<int32_t, kMaxJpegScanComponents>& last_dc_;
};

// The serial source's blocks up to where a second thread's reading of the scan meets its own, the
// second thread's from there, and the serial source's again from where the second thread stopped.
// Without a second thread it is the serial source.
class SplitMcuSource {
 public:
  // A second thread is started for a scan of `total_mcus` MCUs whose data begin at the offset of
  // `bytes`, with a restart marker every `restart_interval` MCUs (0: none), where `schedule` asks
  // and one can be had. `plan` outlives the source.
  SplitMcuSource(SerialMcuSource serial, const ByteCursor& bytes, const SequentialMcuPlan& plan,
                 int64_t total_mcus, int restart_interval, JpegSplitSchedule& schedule);

  [[gnu::always_inline]] bool StartMcu() {
    if (split_ == nullptr) return true;
    if (!taking_) {
      if (!split_->Meets(serial_.bits(), serial_.predictions())) return true;
      taking_ = true;
    }
    if (split_->NextMcu()) return true;
    return Resume();
  }
  [[gnu::always_inline]] bool Block(size_t i, size_t at) {
    if (!taking_) return serial_.Block(i, at);
    JpegComponent& c = serial_.component(i);
    if (c.scale == 1) {
      c.dc[at] = split_->TakeDc();
    } else {
      split_->TakeSamples(&c.quarters[at * 4]);
    }
    return true;
  }

 private:
  // The second thread stopped here: the serial source reads on from where it did.
  bool Resume();

  SerialMcuSource serial_;
  std::unique_ptr<JpegScanSplit> split_;
  bool taking_ = false;  // the blocks come from the second thread
};

}  // namespace pixnib
