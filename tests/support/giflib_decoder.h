// The GIF decoder the product had before its own LZW decoder: giflib, the first frame on a white
// logical screen, transparent pixels white, an interlaced frame gathered whole. It stays as the
// oracle our decoder is checked against, in the tests and in the GIF fuzz target.
#pragma once

#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakeGiflibDecoder(InputReader& reader);

}  // namespace pixnib
