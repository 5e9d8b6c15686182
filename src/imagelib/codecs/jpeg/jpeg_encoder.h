// The JPEG encoder of the thumbnails.
#pragma once

#include <optional>
#include <string>

#include "imagelib/rgb_image.h"

namespace pixnib {

// Baseline JPEG with optimised Huffman tables, no metadata; chroma 4:2:0 below quality 90 and
// 4:4:4 from 90 up. Empty when the picture cannot be written or the memory cannot be had;
// nothing is thrown.
std::optional<std::string> EncodeJpeg(const RgbImage& image, int quality);

}  // namespace pixnib
