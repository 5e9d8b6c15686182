#include "imagelib/codecs/jpeg/reduced/jpeg_scan_split.h"

#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <new>

#include <pthread.h>
#include <sched.h>

#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

namespace pixnib {
namespace {

// The second thread's predictions stay within this bound, and the caller's must be within it at
// the match: their sums then stay far inside 32 bits, where the caller checks for overflow.
constexpr int32_t kPredictionBound = 1 << 28;

// Bytes before the guessed start that may be 0xFF: the start must follow a byte that is not,
// so that both threads split the bytes from there into data and stuffing alike.
constexpr size_t kStartSearch = 64;

bool WithinBound(int32_t prediction) {
  return prediction > -kPredictionBound && prediction < kPredictionBound;
}

size_t AlignUp(size_t size, size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

}  // namespace

JpegScanSplit::Mapping::~Mapping() {
  if (address != nullptr) munmap(address, size);
}

std::unique_ptr<JpegScanSplit> JpegScanSplit::Start(const InputReader& input, uint64_t data_start,
                                                    const SequentialMcuPlan& plan,
                                                    int64_t total_mcus, int restart_interval,
                                                    JpegSplitSchedule& schedule) {
  const std::span<const SequentialBlock> mcu = plan.Blocks();
  const uint64_t size = input.size_hint();
  // The second thread runs on another CPU than this one, of those the process may use. Linux
  // places a new thread as it likes, and may put it on the CPU of the thread that made it, where
  // the two would take turns: it is moved at once.
  cpu_set_t others;
  const int cpu = sched_getcpu();
  if (cpu < 0 || sched_getaffinity(0, sizeof others, &others) != 0) return nullptr;
  CPU_CLR(cpu, &others);
  if (CPU_COUNT(&others) == 0) return nullptr;
  if (mcu.empty() || mcu.size() > kMaxJpegBlocksInMcu || total_mcus < 2 || size <= data_start ||
      !schedule.Wanted(size - data_start, CPU_COUNT(&others) + 1)) {
    return nullptr;
  }
  // A guess falls into step only where the tables tell an MCU's blocks apart: where the MCU
  // turned round by some blocks has the same tables, a guess may stay that many blocks out of
  // step to the end (as in a CMYK file whose components share their tables). A start at a
  // restart marker needs no guess.
  for (size_t turn = 1; restart_interval == 0 && turn < mcu.size(); ++turn) {
    bool same = true;
    for (size_t b = 0; b < mcu.size(); ++b) {
      const SequentialBlock& other = mcu[(b + turn) % mcu.size()];
      same = same && mcu[b].dc == other.dc && mcu[b].ac == other.ac;
    }
    if (same) return nullptr;
  }
  std::unique_ptr<JpegScanSplit> split(new (std::nothrow) JpegScanSplit());
  if (split == nullptr) return nullptr;
  split->mcu_ = &plan;
  split->blocks_ = mcu.size();
  split->twos_ = static_cast<size_t>(
      std::count_if(mcu.begin(), mcu.end(), [](const SequentialBlock& b) { return b.two_by_two; }));

  // Room for every MCU as far as kMaxBytes goes: only the pages it uses are ever touched.
  const size_t records_size = AlignUp(kRecords * sizeof(Record), 64);
  split->capacity_ = std::min(
      {total_mcus, static_cast<int64_t>((kMaxBytes - records_size) / split->McuBytes()),
       schedule.MaxMcus()});
  split->total_mcus_ = total_mcus;
  split->restart_interval_ = restart_interval;
  split->data_start_ = data_start;
  split->data_end_ = size;
  split->schedule_ = &schedule;
  split->caller_offset_.store(data_start, std::memory_order_relaxed);
  split->input_ = input.Branch(data_start);
  if (!split->input_.ok()) return nullptr;
  const uint64_t fixed_start = schedule.FixedStart();
  split->fixed_start_ = fixed_start != 0;
  if (fixed_start != 0 && (fixed_start <= data_start || !split->StartAfter(fixed_start))) {
    return nullptr;
  }

  const size_t terms_size = AlignUp(static_cast<size_t>(split->capacity_) * split->twos_ *
                                        sizeof(TwoByTwoTerms), 64);
  const size_t dc_size = static_cast<size_t>(split->capacity_) * split->blocks_ * sizeof(int16_t);
  void* address = mmap(nullptr, records_size + terms_size + dc_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  split->memory_.address = address;
  split->memory_.size = records_size + terms_size + dc_size;
  auto* bytes = static_cast<uint8_t*>(address);
  split->records_ = reinterpret_cast<Record*>(bytes);
  split->terms_ = reinterpret_cast<TwoByTwoTerms*>(bytes + records_size);
  split->dc_ = reinterpret_cast<int16_t*>(bytes + records_size + terms_size);

  // The thread blocks every signal, so that they go to the caller's thread, which handles them.
  // Its CPU is set as it is made (not once it runs, when it may already have ended).
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  sigset_t all;
  sigfillset(&all);
  const bool made =
      pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0 &&
      pthread_attr_setsigmask_np(&attributes, &all) == 0 &&
      pthread_create(&split->thread_, &attributes, &JpegScanSplit::RunThread, split.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) return nullptr;
  split->running_ = true;
  schedule.Started();
  return split;
}

JpegScanSplit::~JpegScanSplit() {
  stop_.store(true, std::memory_order_relaxed);
  if (running_) pthread_join(thread_, nullptr);
}

void* JpegScanSplit::RunThread(void* split) {
  static_cast<JpegScanSplit*>(split)->Run();
  return nullptr;
}

void JpegScanSplit::Run() {
  if (origin_.load(std::memory_order_relaxed) == 0 && !Choose()) {
    Finish(0, {}, {});
    return;
  }
  Populate();
  ByteCursor bytes(input_);
  int marker = 0;
  BitReader bits(bytes, marker);
  bits.SetOrigin(origin_.load(std::memory_order_relaxed));
  std::array<int32_t, kMaxJpegScanComponents> last_dc{};
  int16_t* dc = dc_;
  TwoByTwoTerms* terms = terms_;
  // Flattened: each block's decoding is inlined into the loop, which keeps its bits in registers.
  auto decode_mcu = [&]() __attribute__((flatten)) {
    const bool decoded = DecodeSequentialMcu(
        bits, *mcu_,
        [&](size_t b, int32_t difference, const int16_t* coefficients, uint64_t written) {
          const SequentialBlock& block = mcu_->blocks[b];
          if (block.two_by_two) {
            *terms++ = (written & kTwoByTwoReadMask) == 0
                           ? TwoByTwoTerms{}
                           : TwoByTwoAcTerms(coefficients, block.quant);
          }
          int32_t& prediction = last_dc[block.component];
          prediction += difference;
          if (!WithinBound(prediction)) return false;
          dc[b] = static_cast<int16_t>(prediction);
          return true;
        });
    if (decoded) dc += blocks_;
    return decoded;
  };
  int64_t until_restart = restart_interval_;
  int next_restart = first_restart_;
  for (int64_t mcu = 0;; ++mcu) {
    if (restart_interval_ != 0 && until_restart-- == 0) {
      // The caller reads this marker too, and fails where it is not the one due.
      bits.Restart();
      int restart = 0;
      if (!NextJpegMarker(bytes, marker, restart) || restart != jpeg_marker::kRst0 + next_restart) {
        Finish(mcu, bits.Save(), last_dc);
        return;
      }
      next_restart = (next_restart + 1) & 7;
      last_dc = {};
      until_restart = restart_interval_ - 1;
    }
    const BitReader::State state = bits.Save();
    const std::array<int32_t, kMaxJpegScanComponents> mcu_dc = last_dc;
    if (mcu < static_cast<int64_t>(kRecords)) records_[mcu] = {bits.Position(), last_dc};
    if (mcu == capacity_ || stop_.load(std::memory_order_relaxed)) {
      Finish(mcu, state, mcu_dc);
      return;
    }
    if (!decode_mcu()) {
      // Damaged data, or nonsense from a guess not yet in step: what follows is read as a new
      // guess, from where the reader has got to, with the MCU's place in the memory taken again.
      // The end of the data, or too many such ends, stop it, as does damage after a restart
      // marker, where no guess was made.
      const int breaks = breaks_.load(std::memory_order_relaxed);
      if (bits.ended() || breaks + 1 == kMaxEnds || restart_interval_ != 0) {
        Finish(mcu, state, mcu_dc);
        return;
      }
      AddEnd({mcu, state, mcu_dc});
      bits.Restart();
      last_dc = {};
      terms = terms_ + static_cast<size_t>(mcu) * twos_;
      --mcu;
      continue;
    }
    progress_.store(2 * (mcu + 1), std::memory_order_release);
    if ((mcu & 15) == 15) progress_.notify_all();
  }
}

// The start the schedule chooses, after a byte that is not 0xFF (StartAfter).
bool JpegScanSplit::Choose() {
  const uint64_t guess =
      schedule_->Choose(caller_offset_.load(std::memory_order_relaxed), data_end_);
  return guess != 0 && StartAfter(guess);
}

bool JpegScanSplit::StartAfter(uint64_t guess) {
  uint64_t origin = 0;
  if (restart_interval_ != 0) {
    // Just after the first restart marker from the guess on.
    std::array<uint8_t, 4096> chunk{};
    for (uint64_t at = guess - 1; origin == 0 && at < guess + kRestartSearch; at += chunk.size() - 1) {
      const size_t got = input_.ReadAt(at, chunk.data(), chunk.size());
      if (got < 2) return false;
      for (size_t i = 0; i + 1 < got; ++i) {
        if (chunk[i] == 0xFF && chunk[i + 1] >= jpeg_marker::kRst0 &&
            chunk[i + 1] <= jpeg_marker::kRst7) {
          origin = at + i + 2;
          first_restart_ = (chunk[i + 1] - jpeg_marker::kRst0 + 1) & 7;
          break;
        }
      }
    }
    if (origin == 0) return false;
  } else {
    std::array<uint8_t, kStartSearch> before{};
    const size_t got = input_.ReadAt(guess - 1, before.data(), before.size());
    const auto plain = std::find_if(before.begin(), before.begin() + static_cast<long>(got),
                                    [](uint8_t byte) { return byte != 0xFF; });
    if (plain == before.begin() + static_cast<long>(got)) return false;
    origin = guess + static_cast<uint64_t>(plain - before.begin());
  }
  if (!input_.Seek(origin)) return false;
  origin_.store(origin, std::memory_order_release);
  return true;
}

// Until the second thread has chosen its start: the caller tells how far it has read, and sets its
// origin there once it is chosen, if it has not read so far yet.
void JpegScanSplit::Watch(BitReader& bits) {
  const uint64_t origin = origin_.load(std::memory_order_acquire);
  if (origin == 0) {
    if ((progress_.load(std::memory_order_relaxed) & 1) != 0) idle_ = true;  // it did not start
    caller_offset_.store(bits.offset(), std::memory_order_relaxed);
    return;
  }
  origin_known_ = true;
  if (bits.offset() >= origin) {
    GiveUp();
  } else {
    bits.SetOrigin(origin);
  }
}

void JpegScanSplit::GiveUp() {
  idle_ = true;
  stop_.store(true, std::memory_order_relaxed);
}

// The pages the MCUs from the start to the end of the data are likely to use, with a margin
// (MCUs are not spread evenly over the data), are mapped with one call each, up to kPopulated
// bytes: far cheaper than a fault for each page. Any further page is had by its fault.
void JpegScanSplit::Populate() {
#if defined(MADV_POPULATE_WRITE)
  const uint64_t origin = origin_.load(std::memory_order_relaxed);
  const double share = origin >= data_end_ ? 0
                                           : static_cast<double>(data_end_ - origin) /
                                                 static_cast<double>(data_end_ - data_start_);
  const auto likely = static_cast<size_t>(std::min<double>(
      {static_cast<double>(capacity_), share * 1.1 * static_cast<double>(total_mcus_) + 16,
       static_cast<double>(kPopulated / McuBytes())}));
  const auto populate = [](void* from, size_t size) {
    const auto address = reinterpret_cast<uintptr_t>(from);
    const uintptr_t page = address & ~uintptr_t{4095};
    if (size != 0) madvise(reinterpret_cast<void*>(page), size + (address - page), MADV_POPULATE_WRITE);
  };
  populate(records_, std::min<size_t>(likely + 1, kRecords) * sizeof(Record));
  populate(terms_, likely * twos_ * sizeof(TwoByTwoTerms));
  populate(dc_, likely * blocks_ * sizeof(int16_t));
#endif
}

void JpegScanSplit::AddEnd(const End& end) {
  const int ends = breaks_.load(std::memory_order_relaxed);
  ends_[static_cast<size_t>(ends)] = end;
  breaks_.store(ends + 1, std::memory_order_release);
}

void JpegScanSplit::Finish(int64_t mcus, const BitReader::State& state,
                           const std::array<int32_t, kMaxJpegScanComponents>& last_dc) {
  AddEnd({mcus, state, last_dc});
  progress_.store(2 * mcus + 1, std::memory_order_release);
  progress_.notify_all();
}

bool JpegScanSplit::Match(int64_t position, std::span<const int32_t> last_dc,
                          const BitReader& bits) {
  // Data that end before the second thread's start leave it reading past their end: past it
  // this thread reads zeros, and what the other read there is not the file's scan.
  if (bits.ended() && bits.data_end() < origin_.load(std::memory_order_relaxed)) {
    GiveUp();
    return false;
  }
  int64_t progress = progress_.load(std::memory_order_acquire);
  while (fixed_start_ && (progress & 1) == 0) {
    progress_.wait(progress, std::memory_order_acquire);
    progress = progress_.load(std::memory_order_acquire);
  }
  const bool stopped = (progress & 1) != 0;
  // The records published: one for each whole MCU, and one for the MCU it stopped at.
  const auto published =
      static_cast<size_t>(std::min<int64_t>(progress / 2 + (stopped ? 1 : 0), kRecords));
  while (next_record_ < published && records_[next_record_].position < position) ++next_record_;
  if (next_record_ >= kRecords || (stopped && next_record_ >= published)) {
    GiveUp();  // past every place it noted
    return false;
  }
  if (next_record_ >= published || records_[next_record_].position != position) return false;
  idle_ = true;
  const Record& record = records_[next_record_];
  for (size_t i = 0; i < last_dc.size(); ++i) {
    if (!WithinBound(last_dc[i])) {
      GiveUp();
      return false;
    }
    delta_[i] = last_dc[i] - record.last_dc[i];
  }
  next_mcu_ = static_cast<int64_t>(next_record_);
  // Its blocks run to the first end after the record. A break at the record itself closed the
  // guess before it; the end where the thread stopped may be at the record.
  ends_known_ = breaks_.load(std::memory_order_acquire);
  const int breaks = ends_known_ - (stopped ? 1 : 0);
  while (next_end_ < breaks && ends_[static_cast<size_t>(next_end_)].mcu <= next_mcu_) {
    ++next_end_;
  }
  schedule_->Matched();
  return true;
}

bool JpegScanSplit::NextMcuAfterLimit() {
  const int64_t mcu = next_mcu_;
  // The count is read again only when the MCUs known to be whole are used up: the line it is on
  // stays with the second thread meanwhile.
  while (mcu >= available_) {
    const int64_t progress = progress_.load(std::memory_order_acquire);
    available_ = progress / 2;
    // Every end before the MCUs published was written before them.
    ends_known_ = breaks_.load(std::memory_order_acquire);
    if (mcu < available_ || (progress & 1) != 0) break;
    progress_.wait(progress, std::memory_order_acquire);
  }
  limit_ = available_;
  if (next_end_ < ends_known_) limit_ = std::min(limit_, ends_[static_cast<size_t>(next_end_)].mcu);
  // At an end: where the thread stopped (past the MCUs published), or where it broke off.
  if (mcu >= limit_) return false;
  TakeMcu();
  return true;
}

bool JpegScanSplit::Resume(BitReader& bits, std::span<int32_t> last_dc) {
  schedule_->Resumed();
  const End& end = ends_[static_cast<size_t>(next_end_)];
  for (size_t i = 0; i < last_dc.size(); ++i) last_dc[i] = end.last_dc[i] + delta_[i];
  return bits.Restore(end.state);
}

}  // namespace pixnib
