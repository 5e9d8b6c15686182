/*
 * Returns the rows of inflated, filtered data unfiltered, in one of two ways chosen by stride.
 * Narrow rows are inflated and unfiltered a batch at a time into rows_. Wide rows are inflated a
 * piece at a time into piece_, unfiltered against the previous row held in rows_, and then copied
 * over it. The samples pointer that Next returns skips the filter byte, and later calls may
 * overwrite it.
 */
#include "imagelib/codecs/png/png_filtered_rows.h"

#include <algorithm>
#include <cstring>

#include "imagelib/codecs/png/png_unfilter.h"

namespace pixnib::png {
namespace {

// Unfiltering reads up to this far past a row's end.
constexpr size_t kRowSlack = 16;

// A multiple of 24 ends each piece on a pixel boundary for pixels of 1, 2, 3, 4, 6 or 8 bytes.
static_assert(FilteredRows::kPieceBytes % 3 == 0 && FilteredRows::kPieceBytes % 8 == 0);

}  // namespace

FilteredRows::FilteredRows(size_t row_bytes, size_t pixel_bytes, int64_t count)
    : row_bytes_(row_bytes),
      stride_(row_bytes + 1),
      pixel_bytes_(pixel_bytes),
      rows_left_(count),
      in_pieces_(stride_ > kBatchBytes) {
  if (in_pieces_) {
    rows_.resize(stride_ + kRowSlack);
    piece_.resize(kPieceBytes + kRowSlack);
    return;
  }
  // One extra stride in front holds the row above the batch. It starts zeroed, because the row
  // above the first row counts as zeros.
  batch_ = std::clamp<size_t>(kBatchBytes / stride_, 1, static_cast<size_t>(count));
  rows_.resize((batch_ + 1) * stride_ + kRowSlack);
}

bool FilteredRows::Next(InflatedData& data, const uint8_t*& samples) {
  if (in_pieces_) {
    if (!NextInPieces(data)) return false;
    samples = rows_.data() + 1;
    return true;
  }
  if (batch_next_ == batch_rows_ && !NextBatch(data)) return false;
  // Slot 0 is the row above, so the batch's n-th row (counting from 0) starts at stride * (n + 1).
  samples = rows_.data() + stride_ * ++batch_next_ + 1;
  return true;
}

bool FilteredRows::NextBatch(InflatedData& data) {
  uint8_t* const base = rows_.data();
  // The previous batch's last row moves to slot 0 and becomes the row above.
  if (batch_rows_ > 0) std::memcpy(base, base + stride_ * batch_rows_, stride_);
  const size_t count = std::min<size_t>(batch_, static_cast<size_t>(rows_left_));
  if (!data.Inflate(base + stride_, count * stride_) ||
      !UnfilterRows(pixel_bytes_, base, base + stride_, stride_, count, row_bytes_)) {
    return false;
  }
  rows_left_ -= static_cast<int64_t>(count);
  batch_rows_ = count;
  batch_next_ = 0;
  return true;
}

bool FilteredRows::NextInPieces(InflatedData& data) {
  uint8_t* const row = rows_.data() + 1;
  uint8_t filter = 0;
  if (!data.Inflate(&filter, 1)) return false;
  // The pixel before each piece, in this row and the row above; zero before the first.
  uint8_t left[16] = {};
  uint8_t up_left[16] = {};
  for (size_t at = 0; at < row_bytes_;) {
    const size_t size = std::min(kPieceBytes, row_bytes_ - at);
    uint8_t* const piece = piece_.data();
    if (!data.Inflate(piece, size)) return false;
    uint8_t next_up_left[16] = {};
    // This keeps the old row's last pixel of the piece before the copy below overwrites it. The
    // next piece needs it as its upper-left neighbour.
    std::memcpy(next_up_left, row + at + size - pixel_bytes_, pixel_bytes_);
    const bool unfiltered =
        at == 0 ? UnfilterRow(filter, pixel_bytes_, row, piece, size)
                : UnfilterPiece(filter, pixel_bytes_, row + at, piece, size, left, up_left);
    if (!unfiltered) return false;
    std::memcpy(left, piece + size - pixel_bytes_, pixel_bytes_);
    std::memcpy(up_left, next_up_left, pixel_bytes_);
    std::memcpy(row + at, piece, size);
    at += size;
  }
  --rows_left_;
  return true;
}

}  // namespace pixnib::png
