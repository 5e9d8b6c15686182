#include "imagelib/codecs/decoder.h"

#include <string>

#include "imagelib/codecs/gif/gif_decoder.h"
#include "imagelib/codecs/jpeg_decoder.h"
#include "imagelib/codecs/png_decoder.h"

namespace pixnib {

FormatForName PictureFormatForName(std::string_view name) {
  std::string ending(name.substr(name.size() > 4 ? name.size() - 4 : 0));
  for (char& c : ending) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ending == ".jpg") return {PictureFormat::kJpeg, true};
  if (ending == ".png") return {PictureFormat::kPng, true};
  if (ending == ".gif") return {PictureFormat::kGif, true};
  return {PictureFormat::kJpeg, false};
}

std::unique_ptr<PictureDecoder> MakeDecoder(PictureFormat format, InputReader& reader) {
  switch (format) {
    case PictureFormat::kJpeg:
      return MakeJpegDecoder(reader);
    case PictureFormat::kPng:
      return MakePngDecoder(reader);
    case PictureFormat::kGif:
      return MakeGifDecoder(reader);
  }
  return nullptr;
}

}  // namespace pixnib
