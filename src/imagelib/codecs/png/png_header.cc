/*
 * Checks the 13 data bytes of a PNG header chunk and fills a Header from them. Width and height
 * are read as 32-bit values, then bit depth and colour type are read. Those and the three method
 * bytes are checked before the size limits apply. Channels gives the samples per pixel for each
 * colour type, which Header's PixelBytes and RowBytes build on.
 */
#include "imagelib/codecs/png/png_header.h"

#include "imagelib/codecs/png/png_chunk_reader.h"

namespace pixnib::png {
namespace {

// Each colour type allows only its own depths; an unknown colour type gives false.
bool ValidDepth(int colour_type, int depth) {
  switch (colour_type) {
    case kGrey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba:
      return depth == 8 || depth == 16;
  }
  return false;
}

}  // namespace

int Header::Channels() const {
  switch (colour_type) {
    case kGrey:
    case kPalette:
      return 1;
    case kGreyAlpha:
      return 2;
    case kRgb:
      return 3;
    case kRgba:
      return 4;
  }
  return 0;
}

bool ParseHeader(const uint8_t* data, Header& header) {
  const uint32_t width = Load32(data);
  const uint32_t height = Load32(data + 4);
  header.depth = data[8];
  header.colour_type = data[9];
  // Bytes 10 and 11 (compression and filter method) must be 0, and byte 12 (interlace method) 0 or
  // 1.
  if (width == 0 || height == 0 || width > kMaxUint31 || height > kMaxUint31 ||
      !ValidDepth(header.colour_type, header.depth) || data[10] != 0 || data[11] != 0 ||
      data[12] > 1) {
    return false;
  }
  header.width = width;
  header.height = height;
  header.interlaced = data[12] == 1;
  // Each side is below 2^31 here, so the int64 product cannot overflow.
  return header.width <= kMaxRowPixels && header.width * header.height <= kMaxPicturePixels;
}

}  // namespace pixnib::png
