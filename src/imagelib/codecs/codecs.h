// Decoders and the JPEG encoder. Decoders read a file and stream its picture, as 8-bit RGB, into a
// RowSink: grey, palette, 16-bit, CMYK/YCCK, interlaced and progressive inputs are converted, alpha
// and GIF transparency are composited onto white, and a GIF gives its first frame. A decoder
// returns true only when every row of the picture reached the sink; a picture whose data ends
// early, that is corrupt, above kMaxPicturePixels or refused by the sink, gives false. No codec
// prints anything or ends the process.
#pragma once

#include <string>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

bool DecodeJpeg(const std::string& path, RowSink& sink);
bool DecodePng(const std::string& path, RowSink& sink);
bool DecodeGif(const std::string& path, RowSink& sink);

// The same decoders over bytes in memory (used by the file decoders and the fuzz targets).
bool DecodeJpegBytes(const uint8_t* data, size_t size, RowSink& sink);
bool DecodePngBytes(const uint8_t* data, size_t size, RowSink& sink);
bool DecodeGifBytes(const uint8_t* data, size_t size, RowSink& sink);

// Baseline JPEG with optimised Huffman tables, no metadata; chroma 4:2:0 below quality 90 and
// 4:4:4 from 90 up. Empty string on failure.
std::string EncodeJpeg(const RgbImage& image, int quality);

}  // namespace pixnib
