// The entropy-coded data of the scans the reduced-scale reader reads (see jpeg_reduced_reader.h): a
// progressive file's DC scans, decoded into one DC value per block, and its AC scans, stepped
// over; a sequential file's scans, decoded whole, each block's AC coefficients stepped over with
// one table step, or for a component libjpeg scales with its 2 x 2 transform, decoded and
// transformed at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "imagelib/codecs/jpeg/bitstream/jpeg_bit_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_frame.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_split_schedule.h"
#include "imagelib/codecs/jpeg/markers/jpeg_segments.h"

namespace pixnib {

// Where the rows of a sequential scan go while it is read, when it is the file's only scan.
class JpegScanRows {
 public:
  // Once the scan's tables and buffers are ready, before its data are read.
  virtual bool Start() = 0;
  // After each MCU row of the scan (in a scan of one component, each block row).
  virtual void McuRowDone(int64_t mcu_row) = 0;

 protected:
  ~JpegScanRows() = default;
};

class JpegScanDecoder {
 public:
  // Reads the scan data from `bytes`, with the tables and the restart interval `segments` read,
  // into the components of `frame`.
  // `schedule` (which outlives the decoder) decides where a second thread reads a scan.
  JpegScanDecoder(ByteCursor& bytes, JpegSegmentWalker& segments, JpegFrame& frame,
                  JpegSplitSchedule& schedule)
      : bytes_(bytes), segments_(segments), frame_(frame), schedule_(schedule) {}
  JpegScanDecoder(const JpegScanDecoder&) = delete;
  JpegScanDecoder& operator=(const JpegScanDecoder&) = delete;

  // A progressive scan's data: its DC values, or past an AC scan unread.
  JpegStep ReadProgressiveScan(std::span<JpegComponent*> scan_components, int ss, int ah, int al);
  // A sequential scan's data; `rows`, when not null, takes the rows as they are decoded.
  JpegStep ReadSequentialScan(std::span<JpegComponent*> scan_components, JpegScanRows* rows);
  // The samples of the blocks whose coefficients a file of several sequential scans kept.
  void TransformKept();

  // Entropy-coded data were read: the input's bytes before them are no longer held, and the file
  // can no longer be left to libjpeg.
  bool data_seen() const { return data_seen_; }

 private:
  void StartData();
  JpegStep SkipScanData();
  JpegStep DecodeDcScan(std::span<JpegComponent*> scan_components, int ah, int al);
  template <typename McuStart, typename DecodeBlock, typename RowDone>
  JpegStep WalkScan(std::span<JpegComponent*> scan_components, BitReader& bits,
                    std::array<int32_t, kMaxJpegScanComponents>& last_dc, McuStart&& mcu_start,
                    DecodeBlock&& block, RowDone&& row_done);
  template <typename McuSource, typename RowDone>
  JpegStep WalkSequentialScan(std::span<JpegComponent*> scan_components, BitReader& bits,
                              std::array<int32_t, kMaxJpegScanComponents>& last_dc,
                              McuSource& source, RowDone&& row_done);

  ByteCursor& bytes_;
  JpegSegmentWalker& segments_;
  JpegFrame& frame_;
  JpegSplitSchedule& schedule_;
  bool data_seen_ = false;
};

}  // namespace pixnib
