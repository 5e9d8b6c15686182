#include "imagelib/codecs/jpeg/jpeg_scan_split.h"

#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <new>
#include <system_error>

#include <pthread.h>
#include <sched.h>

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
                                                    std::span<const Block> mcu,
                                                    int64_t total_mcus, const Plan& plan) {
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
      size - data_start < plan.min_bytes) {
    return nullptr;
  }
  std::unique_ptr<JpegScanSplit> split(new (std::nothrow) JpegScanSplit());
  if (split == nullptr) return nullptr;
  std::copy(mcu.begin(), mcu.end(), split->mcu_.begin());
  split->blocks_ = mcu.size();
  split->twos_ = static_cast<size_t>(
      std::count_if(mcu.begin(), mcu.end(), [](const Block& b) { return b.two_by_two; }));

  // Its share is at most 1 - first_share of the data, with a margin for MCUs that take fewer
  // bytes than others, as far as kMaxBytes holds them.
  const size_t records_size = AlignUp(kRecords * sizeof(Record), 64);
  const size_t mcu_size = split->blocks_ * sizeof(int16_t) + split->twos_ * sizeof(TwoByTwoTerms);
  const auto most = static_cast<int64_t>((kMaxBytes - records_size) / mcu_size);
  constexpr double kMargin = 1.25;
  split->capacity_ = std::min(
      {total_mcus,
       static_cast<int64_t>((1 - plan.first_share) * kMargin * static_cast<double>(total_mcus)) + 64,
       most});
  split->data_end_ = size;
  split->plan_ = plan;
  split->caller_offset_.store(data_start, std::memory_order_relaxed);
  split->input_ = input.Branch(data_start);
  if (!split->input_.ok()) return nullptr;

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

  // Signals go to the caller's thread, which handles them: the second one blocks them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    JpegScanSplit* self = split.get();
    split->thread_ = std::thread([self] { self->Run(); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!split->thread_.joinable()) return nullptr;
  pthread_setaffinity_np(split->thread_.native_handle(), sizeof others, &others);
  return split;
}

JpegScanSplit::~JpegScanSplit() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void JpegScanSplit::Run() {
#if defined(MADV_POPULATE_WRITE)
  // One call maps every page: far cheaper than a fault for each.
  madvise(memory_.address, memory_.size, MADV_POPULATE_WRITE);
#endif
  if (!Choose()) {
    Finish(0, {}, {});
    return;
  }
  ByteCursor bytes(input_);
  int marker = 0;
  BitReader bits(bytes, marker);
  bits.SetOrigin(origin_.load(std::memory_order_relaxed));
  std::array<int32_t, kMaxJpegScanComponents> last_dc{};
  int16_t* dc = dc_;
  TwoByTwoTerms* terms = terms_;
  auto decode_mcu = [&]() {
    for (size_t b = 0; b < blocks_; ++b) {
      const Block& block = mcu_[b];
      int32_t difference = 0;
      if (!block.two_by_two) {
        if (!bits.DcThenSkipAc(*block.dc, *block.skip, *block.ac, difference)) return false;
      } else {
        std::array<int16_t, 64> coefficients{};
        uint64_t written = 0;
        if (!bits.DcThenDecodeAc(*block.dc, *block.ac, difference, coefficients.data(), written)) {
          return false;
        }
        *terms++ = (written & kTwoByTwoReadMask) == 0
                       ? TwoByTwoTerms{}
                       : TwoByTwoAcTerms(coefficients.data(), block.quant);
      }
      int32_t& prediction = last_dc[block.component];
      prediction += difference;
      if (!WithinBound(prediction)) return false;
      dc[b] = static_cast<int16_t>(prediction);
    }
    dc += blocks_;
    return true;
  };
  for (int64_t mcu = 0;; ++mcu) {
    const BitReader::State state = bits.Save();
    const std::array<int32_t, kMaxJpegScanComponents> mcu_dc = last_dc;
    if (mcu < static_cast<int64_t>(kRecords)) records_[mcu] = {bits.Position(), last_dc};
    if (mcu == capacity_ || stop_.load(std::memory_order_relaxed) || !decode_mcu()) {
      Finish(mcu, state, mcu_dc);
      return;
    }
    progress_.store(2 * (mcu + 1), std::memory_order_release);
    if ((mcu & 15) == 15) progress_.notify_all();
  }
}

// The start: first_share of what the caller has still to read is left to it, and the start
// follows a byte that is not 0xFF.
bool JpegScanSplit::Choose() {
  const uint64_t caller = caller_offset_.load(std::memory_order_relaxed);
  if (caller >= data_end_ || data_end_ - caller < plan_.min_left) return false;
  const uint64_t left = data_end_ - caller;
  const uint64_t guess =
      caller + std::max<uint64_t>(1, static_cast<uint64_t>(plan_.first_share * static_cast<double>(left)));
  std::array<uint8_t, kStartSearch> before{};
  const size_t got = input_.ReadAt(guess - 1, before.data(), before.size());
  const auto plain = std::find_if(before.begin(), before.begin() + static_cast<long>(got),
                                  [](uint8_t byte) { return byte != 0xFF; });
  if (plain == before.begin() + static_cast<long>(got)) return false;
  const uint64_t origin = guess + static_cast<uint64_t>(plain - before.begin());
  if (!input_.Seek(origin)) return false;
  origin_.store(origin, std::memory_order_release);
  return true;
}

// Until the second thread has chosen its start: the caller tells how far it has read, and sets its
// origin there once it is chosen, if it has not read so far yet.
bool JpegScanSplit::Watch(BitReader& bits) {
  const uint64_t origin = origin_.load(std::memory_order_acquire);
  if (origin == 0) {
    if ((progress_.load(std::memory_order_relaxed) & 1) != 0) idle_ = true;  // it did not start
    caller_offset_.store(bits.offset(), std::memory_order_relaxed);
    return false;
  }
  origin_known_ = true;
  if (bits.offset() >= origin) {
    idle_ = true;
    stop_.store(true, std::memory_order_relaxed);
    return false;
  }
  bits.SetOrigin(origin);
  return false;
}

void JpegScanSplit::Finish(int64_t mcus, const BitReader::State& state,
                           const std::array<int32_t, kMaxJpegScanComponents>& last_dc) {
  end_ = state;
  end_dc_ = last_dc;
  progress_.store(2 * mcus + 1, std::memory_order_release);
  progress_.notify_all();
}

bool JpegScanSplit::Match(int64_t position, std::span<const int32_t> last_dc) {
  const int64_t progress = progress_.load(std::memory_order_acquire);
  const bool stopped = (progress & 1) != 0;
  // The records published: one for each whole MCU, and one for the MCU it stopped at.
  const auto published =
      static_cast<size_t>(std::min<int64_t>(progress / 2 + (stopped ? 1 : 0), kRecords));
  while (next_record_ < published && records_[next_record_].position < position) ++next_record_;
  if (next_record_ >= kRecords || (stopped && next_record_ >= published)) {
    idle_ = true;  // past every place it noted
    stop_.store(true, std::memory_order_relaxed);
    return false;
  }
  if (next_record_ >= published || records_[next_record_].position != position) return false;
  idle_ = true;
  const Record& record = records_[next_record_];
  for (size_t i = 0; i < last_dc.size(); ++i) {
    if (!WithinBound(last_dc[i])) {
      stop_.store(true, std::memory_order_relaxed);
      return false;
    }
    delta_[i] = last_dc[i] - record.last_dc[i];
  }
  next_mcu_ = static_cast<int64_t>(next_record_);
  return true;
}

bool JpegScanSplit::NextMcu() {
  const int64_t mcu = next_mcu_;
  // The count is read again only when the MCUs known to be whole are used up: the line it is on
  // stays with the second thread meanwhile.
  while (mcu >= available_) {
    const int64_t progress = progress_.load(std::memory_order_acquire);
    available_ = progress / 2;
    if (mcu < available_) break;
    if ((progress & 1) != 0) return false;
    progress_.wait(progress, std::memory_order_acquire);
  }
  mcu_dc_ = dc_ + static_cast<size_t>(mcu) * blocks_;
  mcu_terms_ = terms_ + static_cast<size_t>(mcu) * twos_;
  slot_ = 0;
  ++next_mcu_;
  return true;
}

bool JpegScanSplit::Resume(BitReader& bits, std::span<int32_t> last_dc) {
  for (size_t i = 0; i < last_dc.size(); ++i) last_dc[i] = end_dc_[i] + delta_[i];
  return bits.Restore(end_);
}

}  // namespace pixnib
