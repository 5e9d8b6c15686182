// The reduced-scale reader on arbitrary bytes: it never hands a row unless it decodes the picture, and
// then hands exactly the announced rows, each of full length. Read again with a second thread
// started at a place the input chooses (and stopped after a number of MCUs it chooses), it gives
// the same outcome and the same rows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"
#include "imagelib/row_sink.h"

namespace {

class ContractOutput : public pixnib::RowSink {
 public:
  bool Start(const pixnib::PictureLayout& layout) override {
    FUZZ_CHECK(!started_);
    started_ = true;
    FUZZ_CHECK(layout.width > 0 && layout.height > 0);
    FUZZ_CHECK(layout.width <= pixnib::kMaxPicturePixels / layout.height);
    FUZZ_CHECK(layout.shrink == 8 && layout.format == pixnib::SampleFormat::kEightBit);
    FUZZ_CHECK(layout.rows_width == (layout.width + 7) / 8);
    FUZZ_CHECK(layout.rows_height == (layout.height + 7) / 8);
    FUZZ_CHECK(layout.channels == 3 || layout.channels == 4);
    layout_ = layout;
    row_copy_.resize(static_cast<size_t>(layout.rows_width * layout.channels));
    return true;
  }
  void PutRow(const uint8_t* samples) override {
    FUZZ_CHECK(started_ && rows_ < layout_.rows_height);
    // The sanitizer checks the whole source range of a memcpy: a short row is caught here.
    std::memcpy(row_copy_.data(), samples, row_copy_.size());
    rows.insert(rows.end(), row_copy_.begin(), row_copy_.end());
    ++rows_;
  }
  std::vector<uint8_t> rows;
  bool started() const { return started_; }
  bool complete() const { return started_ && rows_ == layout_.rows_height; }

 private:
  bool started_ = false;
  pixnib::PictureLayout layout_;
  int64_t rows_ = 0;
  std::vector<uint8_t> row_copy_;
};

// A second thread always, started after `start`, with the first thread waiting for it to stop
// before it looks for a match, so that each run takes the same path; and a bound on its MCUs.
class FixedSplit final : public pixnib::JpegSplitPlan {
 public:
  FixedSplit(uint64_t start, int64_t max_mcus)
      : JpegSplitPlan(Threads::kAlways, 0, 0), start_(start), max_mcus_(max_mcus) {}
  uint64_t FixedStart() override { return start_; }
  int64_t MaxMcus() override { return max_mcus_; }

 private:
  uint64_t start_;
  int64_t max_mcus_;
};

pixnib::JpegReducedResult Decode(const uint8_t* data, size_t size, ContractOutput& output,
                             pixnib::JpegSplitSchedule& schedule) {
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  pixnib::JpegHeader header;
  header.Walk(input);
  FUZZ_CHECK(header.ReturnToScan(input));
  return pixnib::DecodeJpegReduced(input, header, output, schedule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pixnib::JpegSplitPlan one_thread(pixnib::JpegSplitPlan::Threads::kNever, 0, 0);
  ContractOutput output;
  const pixnib::JpegReducedResult result = Decode(data, size, output, one_thread);
  if (result == pixnib::JpegReducedResult::kDecoded) FUZZ_CHECK(output.complete());
  if (result == pixnib::JpegReducedResult::kNotHandled ||
      result == pixnib::JpegReducedResult::kEndedInSkippedScan) {
    FUZZ_CHECK(!output.started());
  }
  if (result == pixnib::JpegReducedResult::kNotHandled || size < 4) return 0;

  // The second thread's start and bound, from the input's hash.
  uint64_t hash = 14695981039346656037u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211u;
  FixedSplit split(1 + hash % size,
                   (hash >> 32) % 4 == 0 ? static_cast<int64_t>((hash >> 40) % 64) : INT64_MAX);
  ContractOutput again;
  FUZZ_CHECK(Decode(data, size, again, split) == result);
  FUZZ_CHECK(again.rows == output.rows);
  return 0;
}
