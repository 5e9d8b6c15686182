// The rows of a PNG picture, or of one Adam7 pass, inflated and unfiltered one after the other.
//
// Rows are inflated and unfiltered a batch at a time, about kBatchBytes: several rows even of a
// wide picture, so that rows can be unfiltered in pairs. A row wider than a batch is held once:
// it is inflated a piece at a time and each piece unfiltered in place over the row above, so that
// its memory is one row and a piece, not two rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixnib::png {

// Where the rows' inflated bytes come from.
class InflatedData {
 public:
  virtual ~InflatedData() = default;
  // Fills `out` with the next `size` inflated bytes; false when they cannot be had.
  virtual bool Inflate(uint8_t* out, size_t size) = 0;
};

class FilteredRows {
 public:
  static constexpr size_t kBatchBytes = 128 * 1024;
  // A whole number of pixels of every size (1, 2, 3, 4, 6 or 8 bytes).
  static constexpr size_t kPieceBytes = 96 * 1024;

  // `count` rows of `row_bytes` bytes each after their filter byte, `pixel_bytes` a pixel (1
  // below 8 bits). Allocates, which may throw.
  FilteredRows(size_t row_bytes, size_t pixel_bytes, int64_t count);

  // The next row's `row_bytes` samples, unfiltered, valid until the next call. False when the
  // data cannot be had or a filter byte is not one of the five.
  bool Next(InflatedData& data, const uint8_t*& samples);

 private:
  bool NextBatch(InflatedData& data);
  bool NextInPieces(InflatedData& data);

  size_t row_bytes_;
  size_t stride_;  // the filter byte and the row's bytes
  size_t pixel_bytes_;
  int64_t rows_left_;  // not yet inflated
  bool in_pieces_;
  // Batches: slot 0 holds the row above the batch, slots 1 to batch_ the batch itself. Pieces:
  // one row, its filter byte first, holding the row above until the pieces replace it.
  std::vector<uint8_t> rows_;
  size_t batch_ = 0;
  size_t batch_rows_ = 0;  // in the batch held
  size_t batch_next_ = 0;  // the next of them to hand on
  std::vector<uint8_t> piece_;
};

}  // namespace pixnib::png
