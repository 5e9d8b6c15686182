// PNG's five row filters undone in place. Each filter predicts a byte from its neighbours to the
// left (one pixel back), above, and above-left; the byte distance of "one pixel back" is the
// pixel's size in bytes, 1 to 8 (below 8 bits a sample, a whole byte).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixnib {

// Undoes `filter` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) on `row` (`size` bytes, without the
// filter byte), given the previous row of the same pass already unfiltered (all zeros for a first
// row). False for any other filter value. Both rows must be readable 16 bytes past `size`.
bool UnfilterRow(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* row,
                 size_t size);

// The same for a piece of a row that does not start the row: `left` and `up_left` are the pixel
// before the piece, in the row (unfiltered) and in the previous row, each readable 8 bytes.
// `size` is a whole number of pixels.
bool UnfilterPiece(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* piece,
                   size_t size, const uint8_t* left, const uint8_t* up_left);

// The same for `count` rows that follow one another `stride` bytes apart, each row its filter byte
// and then `size` bytes; `prior` is the filter byte's place of the row above (all zeros for a
// first row). False at the first filter value that is not one of the five.
bool UnfilterRows(size_t pixel_bytes, const uint8_t* prior, uint8_t* rows, size_t stride,
                  size_t count, size_t size);

}  // namespace pixnib
