// Thumbnails made in the tests through the thumbnail job's own rows (ThumbnailRows). Header only:
// the support library stays below thumb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/rgb_image.h"
#include "thumb/fit_and_crop.h"
#include "thumb/thumbnail_rows.h"

namespace pixnib::test {

// What the thumbnail job's own rows make of the picture `decoder` reads for a W x H thumbnail:
// the header, the plan, the decode and the finish. Empty when any step fails.
inline std::optional<RgbImage> ThumbnailOf(PictureDecoder& decoder, int32_t w, int32_t h) {
  PictureHeader header;
  if (!decoder.ReadHeader(header)) return std::nullopt;
  std::optional<ThumbPlan> plan = PlanThumb(header, w, h);
  if (!plan) return std::nullopt;
  ThumbnailRows rows(std::move(*plan));
  if (!rows.Decode(decoder)) return std::nullopt;
  return rows.Finish();
}

// The thumbnail of a picture in memory.
inline std::optional<RgbImage> DecodeThumbnail(PictureFormat format, std::string_view bytes,
                                               int32_t w, int32_t h) {
  InputReader reader = InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  if (!decoder) return std::nullopt;
  return ThumbnailOf(*decoder, w, h);
}

// A decoded picture handed on as a decoder hands on its rows: untagged, upright, full size.
class DecodedPicture final : public PictureDecoder {
 public:
  explicit DecodedPicture(const RgbImage& picture) : picture_(picture) {}
  bool ReadHeader(PictureHeader& header) override {
    header = PictureHeader{.width = picture_.width, .height = picture_.height};
    return true;
  }
  bool DecodeRows(int, RowSink& sink) override {
    const int32_t w = picture_.width, h = picture_.height;
    if (!sink.Start(PictureLayout{w, h, w, h, 1})) return false;
    for (int32_t y = 0; y < h; ++y) sink.PutRow(picture_.Row(y));
    return true;
  }

 private:
  const RgbImage& picture_;
};

// The whole-picture form: the W x H thumbnail of a decoded picture. An empty image on failure.
inline RgbImage FitAndCrop(const RgbImage& source, int32_t w, int32_t h) {
  DecodedPicture decoder(source);
  return ThumbnailOf(decoder, w, h).value_or(RgbImage());
}

// The W x H thumbnail of `bytes`; an empty image when any step fails.
inline RgbImage ThumbnailOfBytes(PictureFormat format, std::string_view bytes, int32_t w,
                                 int32_t h) {
  return DecodeThumbnail(format, bytes, w, h).value_or(RgbImage());
}

}  // namespace pixnib::test
