// A sequential scan read by two threads at once. Huffman-coded data cannot be entered in the
// middle: nothing there says where a block begins, which component it belongs to, or what the DC
// predictions are. So the second thread guesses. Once it runs, it takes a byte between where the
// caller's thread has got to and the end of the data (so that both have as much left to do), takes
// it for the start of an MCU, and decodes from there to the end, keeping for each block what the
// rows need: its DC value as its own predictions make it, and for a block scaled 2 x 2 the terms
// its AC coefficients give (TwoByTwoAcTerms).
//
// A wrong guess decodes nonsense for a while, but Huffman codes fall into step: before long the
// guessed blocks start where the true ones do, and from the first MCU that starts at the same bit
// with the same component, every later block is the true one, bit for bit. The caller's thread,
// reading from the start, checks where its MCUs begin against the places the second thread
// noted; at the first match it stops decoding and takes the second thread's blocks instead, each
// DC value moved by the difference between its own predictions and the second thread's there.
// Where the second thread stopped early (damaged data, the end of the input, its bound) the
// caller takes over from its state and decodes on, so that such data fail or decode exactly as
// they would on one thread. Where no match comes, the caller reads the whole scan itself.
//
// In a scan with restart markers the second thread starts just after the first marker from its
// guess on, where an MCU starts and the predictions are zero: it is in step at once.
//
// The second thread reads the input through a branch of its own (InputReader::Branch), and its
// memory is bounded (kMaxBytes).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <pthread.h>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/bitstream/jpeg_bit_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_sequential_mcu.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"

namespace pixnib {

class JpegScanSplit {
 public:
  static constexpr size_t kMaxBytes = 8 << 20;  // for the second thread's blocks
  static constexpr size_t kPopulated = 2 << 20;  // of them mapped ahead (Populate)
  static constexpr size_t kRecords = 4096;      // MCU starts noted for the match
  static constexpr uint64_t kRestartSearch = 1 << 20;  // bytes searched for a restart marker

  // Starts the second thread for a scan whose data begin at `data_start` of `input` and which
  // codes `total_mcus` MCUs planned as `mcu` (which outlives the split), with a restart marker
  // every `restart_interval` MCUs (0: none), as `schedule` (which outlives the split) asks. Null
  // where the schedule wants no thread, or the thread, its memory or its reader cannot be had.
  // The caller reads the restart markers of the MCUs it takes itself, as it would decoding them.
  static std::unique_ptr<JpegScanSplit> Start(const InputReader& input, uint64_t data_start,
                                              const SequentialMcuPlan& mcu, int64_t total_mcus,
                                              int restart_interval, JpegSplitSchedule& schedule);
  ~JpegScanSplit();
  JpegScanSplit(const JpegScanSplit&) = delete;
  JpegScanSplit& operator=(const JpegScanSplit&) = delete;

  // At each MCU start of the caller's reading, with its reader and its DC predictions: true when
  // the second thread's blocks are, from this MCU on, the caller's. Sets the reader's origin
  // (BitReader::SetOrigin) to where the second thread starts, once it is known.
  bool Meets(BitReader& bits, std::span<const int32_t> last_dc) {
    if (idle_) return false;
    if (!origin_known_) {
      Watch(bits);
      return false;
    }
    const int64_t position = bits.Position();
    return position >= 0 && Match(position, last_dc, bits);
  }
  // After Meets, before each MCU: true when the second thread has the next MCU's blocks, which
  // TakeDc and TakeSamples then give in coded order. False where it stopped: Resume then puts
  // the caller's reader and predictions where it stopped.
  bool NextMcu() {
    if (next_mcu_ >= limit_) return NextMcuAfterLimit();
    TakeMcu();
    return true;
  }
  int16_t TakeDc() {
    const size_t slot = slot_++;
    return static_cast<int16_t>(mcu_dc_[slot] + delta_[mcu_->blocks[slot].component]);
  }
  void TakeSamples(uint8_t out[4]) {
    const size_t slot = slot_++;
    const SequentialBlock& block = mcu_->blocks[slot];
    const auto dc = static_cast<int16_t>(mcu_dc_[slot] + delta_[block.component]);
    const TwoByTwoTerms& terms = *mcu_terms_++;
    if ((terms.column | terms.rows[0] | terms.rows[1]) == 0) {  // no AC coefficient it reads
      std::memset(out, IdctTwoByTwoFlat(dc, block.quant[0]), 4);
    } else {
      TwoByTwoSamples(DequantiseDc(dc, block.quant[0]), terms, out);
    }
  }
  bool Resume(BitReader& bits, std::span<int32_t> last_dc);

 private:
  JpegScanSplit() = default;
  static void* RunThread(void* split);
  bool NextMcuAfterLimit();
  void TakeMcu() {
    const auto mcu = static_cast<size_t>(next_mcu_++);
    mcu_dc_ = dc_ + mcu * blocks_;
    mcu_terms_ = terms_ + mcu * twos_;
    slot_ = 0;
  }
  void Run();
  bool Choose();
  bool StartAfter(uint64_t guess);
  void Populate();
  void Watch(BitReader& bits);
  // No match can come any more: the caller reads on alone, and the second thread stops.
  void GiveUp();
  size_t McuBytes() const { return blocks_ * sizeof(int16_t) + twos_ * sizeof(TwoByTwoTerms); }
  bool Match(int64_t position, std::span<const int32_t> last_dc, const BitReader& bits);
  void Finish(int64_t mcus, const BitReader::State& state,
              const std::array<int32_t, kMaxJpegScanComponents>& last_dc);

  // The place and predictions at an MCU start of the second thread.
  struct Record {
    int64_t position;
    std::array<int32_t, kMaxJpegScanComponents> last_dc;
  };

  // Set before the thread starts.
  const SequentialMcuPlan* mcu_ = nullptr;
  size_t blocks_ = 0;
  size_t twos_ = 0;  // 2 x 2 blocks per MCU
  int64_t capacity_ = 0;  // MCUs the memory holds
  int restart_interval_ = 0;
  int first_restart_ = 0;  // the number of the first restart marker after the start
  int64_t total_mcus_ = 0;
  uint64_t data_start_ = 0;
  uint64_t data_end_ = 0;  // the input's size when opened
  JpegSplitSchedule* schedule_ = nullptr;
  bool fixed_start_ = false;  // chosen before the thread ran (JpegSplitSchedule::FixedStart)
  // The second thread's reader, and below what it writes, and then what the caller's thread
  // writes, each on cache lines of its own: a line both wrote would pass between the two cores at
  // every MCU.
  alignas(64) InputReader input_ = InputReader::OverBytes({});
  // An anonymous mapping, so that its pages can be populated with one call.
  struct Mapping {
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    void* address = nullptr;
    size_t size = 0;
  };
  Mapping memory_;
  Record* records_ = nullptr;
  int16_t* dc_ = nullptr;        // capacity_ x blocks_
  TwoByTwoTerms* terms_ = nullptr;  // capacity_ x twos_

  // Where a run of the second thread's MCUs ended: at damaged data or a wrong guess, after which
  // it went on with a new guess, or where it stopped.
  struct End {
    int64_t mcu = 0;
    BitReader::State state;  // at the start of that MCU
    std::array<int32_t, kMaxJpegScanComponents> last_dc{};
  };
  static constexpr int kMaxEnds = 64;
  void AddEnd(const End& end);

  // Written by the thread: each MCU's blocks and each end, then the count of whole MCUs, twice it
  // plus one once it stopped.
  alignas(64) std::atomic<int64_t> progress_{0};
  std::atomic<uint64_t> origin_{0};  // where it starts, once chosen
  std::atomic<bool> stop_{false};
  std::atomic<int> breaks_{0};  // ends written
  std::array<End, kMaxEnds> ends_;

  // The caller's: how far its reader has read, for the second thread to choose its start.
  alignas(64) std::atomic<uint64_t> caller_offset_{0};
  bool origin_known_ = false;
  size_t next_record_ = 0;
  bool idle_ = false;  // no match can come any more, or the blocks were taken
  int64_t next_mcu_ = 0;
  int64_t available_ = 0;  // MCUs known to be whole
  int64_t limit_ = 0;      // the MCUs below it are whole and before the next end
  int ends_known_ = 0;
  int next_end_ = 0;  // the end of the run of MCUs taken
  const int16_t* mcu_dc_ = nullptr;  // the MCU being taken
  const TwoByTwoTerms* mcu_terms_ = nullptr;
  size_t slot_ = 0;
  std::array<int32_t, kMaxJpegScanComponents> delta_{};

  alignas(64) pthread_t thread_{};
  bool running_ = false;
};

}  // namespace pixnib
