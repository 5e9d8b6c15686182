/*
 * Test helpers that decode a picture in one call. Bytes, a file or a caller's reader each become
 * an InputReader, and DecodeReader then makes the format's decoder, reads the header and hands
 * every row to the target. DecodeBytesAsStored instead picks the 8-bit or 16-bit sink from the
 * header's sample depth.
 */
#include "support/decode.h"

#include <cstdint>
#include <memory>
#include <span>

namespace pixnib::test {

namespace {

// The bytes are only viewed as unsigned bytes for InputReader::OverBytes.
InputReader ReaderOverBytes(std::string_view bytes) {
  return InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

bool DecodeReader(PictureFormat format, InputReader& reader, RowTarget rows, int shrink) {
  // A reader that failed to open, such as a missing file in DecodeFile, fails here before any
  // decoder is made.
  if (!reader.ok()) return false;
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  PictureHeader header;
  // Short-circuit order: a null decoder or a failed header stops before any row is asked for.
  return decoder && decoder->ReadHeader(header) && decoder->DecodeRows(shrink, rows);
}

bool DecodeBytes(PictureFormat format, std::string_view bytes, RowTarget rows, int shrink) {
  InputReader reader = ReaderOverBytes(bytes);
  return DecodeReader(format, reader, rows, shrink);
}

bool DecodeFile(PictureFormat format, const std::string& path, RowTarget rows, int shrink) {
  InputReader reader = InputReader::OpenFile(path);
  return DecodeReader(format, reader, rows, shrink);
}

bool DecodeBytesAsStored(PictureFormat format, std::string_view bytes, RowSink& eight_bit,
                         WideRowSink& sixteen_bit) {
  InputReader reader = ReaderOverBytes(bytes);
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  PictureHeader header;
  if (!decoder || !decoder->ReadHeader(header)) return false;
  // Full size always; only a header of exactly 16 sample bits picks the wide sink.
  if (header.sample_bits == 16) return decoder->DecodeRows(1, sixteen_bit);
  return decoder->DecodeRows(1, eight_bit);
}

}  // namespace pixnib::test
