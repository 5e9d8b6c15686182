#include "support/decode.h"

#include <cstdint>
#include <memory>
#include <span>

namespace pixnib::test {

bool DecodeReader(PictureFormat format, InputReader& reader, RowSink& sink, int shrink) {
  if (!reader.ok()) return false;
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  PictureHeader header;
  return decoder && decoder->ReadHeader(header) && decoder->DecodeRows(shrink, sink);
}

bool DecodeBytes(PictureFormat format, std::string_view bytes, RowSink& sink, int shrink) {
  InputReader reader = InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return DecodeReader(format, reader, sink, shrink);
}

bool DecodeFile(PictureFormat format, const std::string& path, RowSink& sink, int shrink) {
  InputReader reader = InputReader::OpenFile(path);
  return DecodeReader(format, reader, sink, shrink);
}

}  // namespace pixnib::test
