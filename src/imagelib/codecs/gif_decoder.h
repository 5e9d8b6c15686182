// The GIF decoder (giflib): the first frame on a white logical screen, transparent pixels white.
// An interlaced frame is gathered whole (one byte a pixel) before its rows are handed on.
#pragma once

#include <memory>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakeGifDecoder(InputReader& reader);

}  // namespace pixnib
