// The PNG decoder (libpng). Interlaced pictures are gathered whole before their rows are handed
// on; every other picture is read a row at a time.
#pragma once

#include <memory>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakePngDecoder(InputReader& reader);

}  // namespace pixnib
