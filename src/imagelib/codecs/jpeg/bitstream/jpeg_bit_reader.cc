#include "imagelib/codecs/jpeg/bitstream/jpeg_bit_reader.h"

#include "imagelib/codecs/jpeg/markers/jpeg_marker_reader.h"

namespace pixnib {

void BitReader::Fill() {
  if (ended_) return;
  count_ = bytes_.TakeUpToFf(bits_, count_);
  while (count_ <= 56 && !ended_) {
    uint8_t byte;
    if (!bytes_.Next(byte)) {
      ended_ = true;
      data_end_ = bytes_.offset();
      return;
    }
    if (byte == 0xFF) {
      // The bytes from this 0xFF on carry no data, but for one 0xFF data byte where a zero ends
      // them: the marker that ends the data, or the end of the input, counts whole.
      const uint64_t first = bytes_.offset() - 1;
      int code = 0;
      const bool more = MarkerCodeAfterFf(bytes_, code);
      const int64_t group = static_cast<int64_t>(bytes_.offset() - first);
      if (!more || code != 0) {
        if (more) unread_marker_ = code;
        if (first >= origin_) extra_ += group;
        ended_ = true;
        data_end_ = first;
        return;
      }
      if (first >= origin_) extra_ += group - 1;
    }
    bits_ |= uint64_t{byte} << (56 - count_);
    count_ += 8;
  }
}

}  // namespace pixnib
