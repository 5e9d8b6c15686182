// The PNG decoder the product had before its own row path: libpng, asked for 8-bit RGB with alpha
// composited onto white. It stays as the oracle the row path is checked against, in the tests and
// in the PNG fuzz target.
#pragma once

#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {

std::unique_ptr<PictureDecoder> MakeLibpngDecoder(InputReader& reader);

}  // namespace pixnib
