// A picture decoded in one call, for tests and the fuzz targets: the header, then the rows.
#pragma once

#include <string>
#include <string_view>

#include "imagelib/codecs/decoder.h"
#include "imagelib/row_sink.h"

namespace pixnib::test {

// Decodes `bytes` into `rows`, asking for rows shrunk by `shrink` (see PictureDecoder::DecodeRows).
// True only when the header and every row were read.
bool DecodeBytes(PictureFormat format, std::string_view bytes, RowTarget rows, int shrink = 1);
// The same for the file at `path`, read through InputReader::OpenFile.
bool DecodeFile(PictureFormat format, const std::string& path, RowTarget rows, int shrink = 1);
// Decodes what `reader` gives.
bool DecodeReader(PictureFormat format, InputReader& reader, RowTarget rows, int shrink = 1);
// Decodes `bytes` at full size in the samples as stored: 16-bit rows into `sixteen_bit` where the
// header says the samples are 16-bit, 8-bit rows into `eight_bit` otherwise.
bool DecodeBytesAsStored(PictureFormat format, std::string_view bytes, RowSink& eight_bit,
                         WideRowSink& sixteen_bit);

}  // namespace pixnib::test
