// Thumbnails made in the tests through the thumbnail job's own way from a decoder to its
// thumbnail (DecodeThumbnailRows, then ThumbnailRows::Finish). Header only: the support library
// stays below thumb.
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
#include "support/image_collector.h"
#include "thumb/thumbnail_rows.h"

namespace pixnib::test {

// What the thumbnail job makes of the picture `decoder` reads for a W x H thumbnail. Empty when
// any step fails.
inline std::optional<RgbImage> ThumbnailOf(PictureDecoder& decoder, int32_t w, int32_t h) {
  ImageCollector collector;
  const std::unique_ptr<ThumbnailRows> rows = DecodeThumbnailRows(decoder, w, h, collector);
  if (!rows || !rows->Finish()) return std::nullopt;
  return std::move(collector.image());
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

// A decoded picture handed on as a decoder hands on its rows: untagged, and upright unless an
// orientation is given. Its rows are the picture's own size, or those of a picture of `layout`'s
// own size shrunk on load, which the header then offers.
class DecodedPicture final : public PictureDecoder {
 public:
  // `orientation`: the EXIF value the header gives.
  explicit DecodedPicture(const RgbImage& picture, int orientation = 1)
      : DecodedPicture(picture, PictureLayout{picture.width, picture.height, picture.width,
                                              picture.height, 1}) {
    orientation_ = orientation;
  }
  DecodedPicture(const RgbImage& rows, const PictureLayout& layout)
      : rows_(rows), layout_(layout) {}
  bool ReadHeader(PictureHeader& header) override {
    header = PictureHeader{.width = layout_.width,
                           .height = layout_.height,
                           .orientation = orientation_,
                           .shrinks_on_load = layout_.shrink != 1};
    return true;
  }
  // The rows as they are, whatever shrink is asked for.
  bool DecodeRows(int, RowTarget target) override {
    RowSink* sink = target.eight_bit();
    if (sink == nullptr || !sink->Start(layout_)) return false;
    for (int32_t y = 0; y < rows_.height; ++y) sink->PutRow(rows_.Row(y));
    return true;
  }

 private:
  const RgbImage& rows_;
  PictureLayout layout_;
  int orientation_ = 1;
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
