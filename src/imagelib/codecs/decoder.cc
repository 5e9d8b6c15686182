#include "imagelib/codecs/decoder.h"

#include <new>
#include <string>
#include <utility>

#include "imagelib/codecs/gif/gif_decoder.h"
#include "imagelib/codecs/jpeg/libjpeg/jpeg_decoder.h"
#include "imagelib/codecs/png/png_decoder.h"

namespace pixnib {
namespace {

// The one place where a decode's allocation failure becomes its ordinary result. Decoders and the
// sinks they feed let std::bad_alloc out; it ends here, as a failed step. Whatever the decoder
// holds goes with it, through its owning members.
class AllocationChecked final : public PictureDecoder {
 public:
  explicit AllocationChecked(std::unique_ptr<PictureDecoder> decoder)
      : decoder_(std::move(decoder)) {}

  bool ReadHeader(PictureHeader& header) override {
    try {
      return decoder_->ReadHeader(header);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  bool DecodeRows(int shrink, RowTarget rows) override {
    try {
      return decoder_->DecodeRows(shrink, rows);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::unique_ptr<PictureDecoder> decoder_;
};

std::unique_ptr<PictureDecoder> MakeFormatDecoder(PictureFormat format, InputReader& reader) {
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

}  // namespace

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
  try {
    std::unique_ptr<PictureDecoder> decoder = MakeFormatDecoder(format, reader);
    if (!decoder) return nullptr;
    return std::make_unique<AllocationChecked>(std::move(decoder));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace pixnib
