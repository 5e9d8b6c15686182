// The decoder for a picture: chosen by the name's ending, and made so that memory it cannot have
// fails the step that asked for it (see picture_decoder.h).
#pragma once

#include <memory>
#include <string_view>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/picture_decoder.h"

namespace pixnib {

enum class PictureFormat { kJpeg, kPng, kGif };

struct FormatForName {
  PictureFormat format = PictureFormat::kJpeg;
  bool known_ending = false;  // the name ends in ".jpg", ".png" or ".gif"
};

// The decoder is chosen by the last four characters of a name (the whole name when shorter),
// ASCII capitals folded: ".jpg", ".png", ".gif"; a name with any other ending is tried as JPEG.
FormatForName PictureFormatForName(std::string_view name);

// A decoder of `format` that reads from `reader`, which must outlive it; it throws nothing, and
// memory it cannot have fails the step that asked for it. Null only when its memory cannot be had.
std::unique_ptr<PictureDecoder> MakeDecoder(PictureFormat format, InputReader& reader);

}  // namespace pixnib
