// A thumbnail made from a picture in memory the way the thumbnail job makes it: the header, the
// plan, the rows into the fit-and-crop sink. Header only: the support library stays below thumb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/rgb_image.h"
#include "thumb/fit_and_crop.h"

namespace pixnib::test {

// What the fit-and-crop sink made of `bytes` for a W x H thumbnail; empty when the picture could
// not be decoded.
inline std::optional<RgbImage> DecodeThumbnail(PictureFormat format, std::string_view bytes,
                                               int32_t w, int32_t h) {
  InputReader reader = InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  PictureHeader header;
  if (!decoder || !decoder->ReadHeader(header)) return std::nullopt;
  const std::optional<ThumbPlan> plan = PlanThumb(header, w, h);
  if (!plan) return std::nullopt;
  FitAndCropSink sink(*plan);
  if (!decoder->DecodeRows(plan->shrink, sink)) return std::nullopt;
  return sink.Finish();
}

// The W x H thumbnail of `bytes`; an empty image when any step fails.
inline RgbImage ThumbnailOfBytes(PictureFormat format, std::string_view bytes, int32_t w,
                                 int32_t h) {
  return DecodeThumbnail(format, bytes, w, h).value_or(RgbImage());
}

}  // namespace pixnib::test
