// A PNG's header chunk (IHDR): the picture's size, colour type, bit depth and interlacing, and the
// sizes of its rows that follow from them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/row_sink.h"

namespace pixnib::png {

enum ColourType { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// The widest row taken, whatever the height: 2^23 pixels, up to 64 MiB a row at 16-bit RGBA. The
// decoder holds a row stored (and, for Adam7, one row of each pass) and the row as RGB, so a
// picture within the pixel budget but only a few rows high stays within a few hundred MiB.
inline constexpr int64_t kMaxRowPixels = kMaxPicturePixels / 32;

struct Header {
  int64_t width = 0;
  int64_t height = 0;
  int depth = 0;
  int colour_type = 0;
  bool interlaced = false;

  int Channels() const;
  // Bytes a pixel takes in a row, or 1 below 8 bits a pixel: the distance of "one pixel back"
  // for the filters.
  size_t PixelBytes() const { return std::max(1, Channels() * depth / 8); }
  // Bytes a row of `pixels` pixels takes, without its filter byte.
  size_t RowBytes(int64_t pixels) const {
    return (static_cast<size_t>(pixels) * Channels() * depth + 7) / 8;
  }
};

// The header from the chunk's 13 data bytes; false when it is invalid, or the picture is over the
// pixel budget or kMaxRowPixels wide.
bool ParseHeader(const uint8_t* data, Header& header);

}  // namespace pixnib::png
