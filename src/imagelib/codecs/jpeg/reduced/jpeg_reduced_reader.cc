#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"

#include <algorithm>
#include <memory>

#include "imagelib/codecs/jpeg/bitstream/jpeg_byte_cursor.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_rows.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_scan_decoder.h"
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

namespace pixnib {
namespace {

// Walks the file's markers on from the first scan, reads each scan as its header asks, and hands
// the rows on: as the scan is read where the file's only scan holds every component, else at the
// end.
class ReducedScaleReader final : private JpegScanRows {
 public:
  ReducedScaleReader(InputReader& input, JpegHeader& header, RowSink& output,
               JpegSplitSchedule& schedule)
      : bytes_(input), frame_(header.frame()), segments_(header.segments()),
        scans_(bytes_, segments_, frame_, schedule), output_(output) {
    segments_.ReadFrom(bytes_);
    segments_.TakeStandardTables();
  }

  JpegReducedResult Run() {
    for (;;) {
      int marker = 0;
      if (!segments_.NextMarker(marker)) {
        // The end of the input, met while looking for a marker: the picture is complete when
        // every coefficient's last bit arrived.
        if (!Complete()) return JpegReducedResult::kFailed;
        break;
      }
      if (marker == jpeg_marker::kEoi) {
        if (progression_.scans() == 0) return JpegReducedResult::kFailed;
        break;
      }
      const JpegStep step =
          marker == jpeg_marker::kSos ? ReadScan() : segments_.ReadSegment(marker);
      // Once scan data were read, the file is not handed back: libjpeg would have to read them
      // again.
      if (step == JpegStep::kNotHandled) {
        return scans_.data_seen() ? JpegReducedResult::kFailed : JpegReducedResult::kNotHandled;
      }
      if (step == JpegStep::kFailed) return JpegReducedResult::kFailed;
      if (rows_complete_) break;
      if (step == JpegStep::kInputEnded) {
        // The end of a skipped scan cannot be told from the file cut inside it. Before the
        // progression's last scan the file is cut short either way.
        return Complete() ? JpegReducedResult::kEndedInSkippedScan : JpegReducedResult::kFailed;
      }
    }
    if (writer_ != nullptr) return JpegReducedResult::kDecoded;  // the rows went out as they came
    scans_.TransformKept();
    return Output() ? JpegReducedResult::kDecoded : JpegReducedResult::kFailed;
  }

 private:
  JpegStep ReadScan() {
    JpegScanHeader scan;
    JpegStep step = segments_.ReadScanHeader(scan);
    if (step != JpegStep::kGoOn) return step;
    if (progression_.scans() == 0) {
      colour_ = segments_.ColourSpace();
      const std::array<JpegSampling, kMaxJpegScanComponents> sampling = frame_.Sampling();
      progression_ = JpegProgression(
          !frame_.sequential, frame_.width, frame_.height,
          std::span<const JpegSampling>(sampling.data(), frame_.components.size()));
    }
    if (!progression_.TakeScan(scan.Indices(), scan.ss, scan.se, scan.ah, scan.al)) {
      return JpegStep::kFailed;
    }
    step = segments_.LatchScanTables(scan.Components());
    if (step != JpegStep::kGoOn) return step;
    if (!frame_.sequential) {
      return scans_.ReadProgressiveScan(scan.Components(), scan.ss, scan.ah, scan.al);
    }
    // When the first scan holds every component, libjpeg reads nothing after it, and its rows go
    // out as it is read.
    rows_complete_ = progression_.scans() == 1 && scan.count == frame_.components.size();
    return scans_.ReadSequentialScan(scan.Components(), rows_complete_ ? this : nullptr);
  }

  // Without an EOI marker the data are whole only when every coefficient got its last bit.
  // In a sequential file, when every component was in a scan.
  bool Complete() const {
    if (progression_.scans() == 0) return false;
    if (!frame_.sequential) return progression_.AllBitsSent(frame_.components.size());
    return std::all_of(frame_.components.begin(), frame_.components.end(),
                       [](const JpegComponent& c) { return c.scanned; });
  }

  bool Output() {
    RowWriter writer(frame_.components, colour_, frame_.width, frame_.height, frame_.sequential);
    if (!writer.Start(output_)) return false;
    writer.Put(output_, 0, writer.rows_height());
    return true;
  }

  // JpegScanRows: the rows of the file's only scan, streamed by MCU row.
  bool Start() override {
    writer_ = std::make_unique<RowWriter>(frame_.components, colour_, frame_.width,
                                          frame_.height, true);
    return writer_->Start(output_);
  }

  // The rows of an MCU row just read (in a scan of one component, of a block row), after which
  // its buffers take the next one.
  void McuRowDone(int64_t mcu_row) override {
    const bool interleaved = frame_.components.size() > 1;
    const int64_t rows = interleaved ? frame_.max_v : 1;
    writer_->Put(output_, mcu_row * rows, std::min((mcu_row + 1) * rows, writer_->rows_height()));
    for (JpegComponent& c : frame_.components) c.window_top += interleaved ? c.v : 1;
  }

  ByteCursor bytes_;
  JpegFrame& frame_;
  JpegSegmentWalker& segments_;
  JpegScanDecoder scans_;
  JpegProgression progression_;
  RowSink& output_;
  JpegColourSpace colour_ = JpegColourSpace::kYCbCr;
  bool rows_complete_ = false;  // nothing after the current scan changes the rows
  std::unique_ptr<RowWriter> writer_;  // while the rows stream
};

}  // namespace

JpegReducedResult DecodeJpegReduced(InputReader& input, JpegHeader& header, RowSink& output,
                                JpegSplitSchedule& schedule) {
  switch (header.end()) {
    case JpegHeaderEnd::kScan: break;
    case JpegHeaderEnd::kNotHandled: return JpegReducedResult::kNotHandled;
    case JpegHeaderEnd::kFailed: return JpegReducedResult::kFailed;
  }
  ReducedScaleReader reader(input, header, output, schedule);
  return reader.Run();
}

JpegReducedResult DecodeJpegReduced(InputReader& input, JpegHeader& header, RowSink& output) {
  JpegSplitPlan plan;
  return DecodeJpegReduced(input, header, output, plan);
}

}  // namespace pixnib
