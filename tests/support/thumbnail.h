// A thumbnail made from a picture in memory the way the thumbnail job makes it: the header, the
// plan, the rows into the fit-and-crop sink. Header only: the support library stays below thumb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/pixels/resample.h"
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
  WindowResampler resampler(plan->window);
  if (!decoder->DecodeRows(plan->shrink, resampler)) return std::nullopt;
  std::optional<RgbImage> window = resampler.Finish();
  if (!window) return std::nullopt;
  return FinishThumbnail(std::move(*window), *plan);
}

// The whole-picture form: the W x H thumbnail of a decoded picture, as the job plans and makes it
// from rows that arrive at full size. An empty image on failure.
inline RgbImage FitAndCrop(const RgbImage& source, int32_t w, int32_t h) {
  const std::optional<ThumbPlan> plan =
      PlanThumb(PictureHeader{.width = source.width, .height = source.height}, w, h);
  if (!plan) return RgbImage();
  WindowResampler resampler(plan->window);
  if (!resampler.Start(PictureLayout{source.width, source.height, source.width, source.height, 1})) {
    return RgbImage();
  }
  for (int32_t y = 0; y < source.height; ++y) resampler.PutRow(source.Row(y));
  std::optional<RgbImage> window = resampler.Finish();
  if (!window) return RgbImage();
  return FinishThumbnail(std::move(*window), *plan).value_or(RgbImage());
}

// The W x H thumbnail of `bytes`; an empty image when any step fails.
inline RgbImage ThumbnailOfBytes(PictureFormat format, std::string_view bytes, int32_t w,
                                 int32_t h) {
  return DecodeThumbnail(format, bytes, w, h).value_or(RgbImage());
}

}  // namespace pixnib::test
