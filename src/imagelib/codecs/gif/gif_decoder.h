// The GIF decoder: the first frame on a white logical screen, transparent pixels white. Rows are
// decoded as they are handed on, by our own LZW decoder; an interlaced frame, whose rows are stored
// in four passes, is decoded by four LZW decoders at once, one a pass, so that the frame is never
// held whole either.
#pragma once

#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakeGifDecoder(InputReader& reader);

}  // namespace pixnib
