// The JPEG decoder (libjpeg-turbo), which shrinks on load by DCT scaling, turns CMYK and YCCK
// pictures into sRGB itself, and takes the orientation and ICC profile from the APP1 and APP2
// segments.
#pragma once

#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakeJpegDecoder(InputReader& reader);

}  // namespace pixnib
