/*
 * Connects the chunk reader to the inflater. Available, Consume and NextPiece hand over the
 * current IDAT chunk's bytes in place, and a chunk of any other type ends the data. Finish runs
 * after the last row: it inflates into a scratch buffer through the rest of the stream and its
 * checksum bytes, until AtChunkEnd's rule says the image data is done.
 */
#include "imagelib/codecs/png/png_image_data.h"

#include <algorithm>
#include <optional>

#include "imagelib/codecs/png/libpng_rules.h"

namespace pixnib::png {

bool ImageData::Available(std::span<const uint8_t>& bytes) {
  bool cut = false;
  bytes = chunks_.Peek(cut);
  return !cut;
}

void ImageData::Consume(std::span<const uint8_t> bytes, size_t used) {
  chunks_.Consume(bytes, used);
}

bool ImageData::NextPiece() {
  return chunks_.FinishCritical() && chunks_.Next() && chunks_.type() == kIdat;
}

bool ImageData::Finish() {
  uint8_t scratch[1024];
  StreamTail tail = StreamTail::kLastRowsChunk;
  std::optional<uint32_t> checksum_left;  // once the final block has ended
  for (;;) {
    while (!inflater_.finished()) {
      Inflater::Step step;
      if (!inflater_.Take(*this, scratch, sizeof scratch, step)) return false;
      if (step.status < 0) return chunks_.FinishCritical();
      // Output past the last row marks the tail as extra data for AtChunkEnd.
      if (step.produced > 0) tail = StreamTail::kExtraData;
      if (step.used == 0 && step.produced == 0) break;
    }
    if (inflater_.finished()) {
      // The inflater holds the whole bytes it read past the final block.
      if (!checksum_left) {
        // The zlib checksum is 4 bytes; whole bytes the inflater already read past the final block
        // count towards it. For example, with 16 bits read in, 2 remain to be skipped in the chunk
        // data.
        checksum_left =
            4 - std::min<uint32_t>(4, static_cast<uint32_t>(state().read_in_length) / 8);
      }
      *checksum_left -= std::min(*checksum_left, chunks_.left());
      if (*checksum_left == 0) return chunks_.FinishCritical();
    }
    tail = AtChunkEnd(tail);
    if (tail == StreamTail::kDone) return chunks_.FinishCritical();
    do {
      if (!NextPiece()) return false;
    } while (chunks_.left() == 0);
  }
}

}  // namespace pixnib::png
