// A picture decoded in one call, for tests and the fuzz targets: the header, then the rows.
#pragma once

#include <string>
#include <string_view>

#include "imagelib/codecs/decoder.h"
#include "imagelib/row_sink.h"

namespace pixnib::test {

// Decodes `bytes` into `sink`, asking for rows shrunk by `shrink` (see PictureDecoder::DecodeRows).
// True only when the header and every row were read.
bool DecodeBytes(PictureFormat format, std::string_view bytes, RowSink& sink, int shrink = 1);
// The same for the file at `path`, read through InputReader::OpenFile.
bool DecodeFile(PictureFormat format, const std::string& path, RowSink& sink, int shrink = 1);
// Decodes what `reader` gives.
bool DecodeReader(PictureFormat format, InputReader& reader, RowSink& sink, int shrink = 1);

}  // namespace pixnib::test
