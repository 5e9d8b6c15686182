#include "thumb/thumbnail_rows.h"

#include <utility>

namespace pixnib {

ThumbnailRows::ThumbnailRows(ThumbPlan plan)
    : plan_(std::move(plan)),
      resampler_(plan_.window),
      converted_rows_(plan_.to_srgb, resampler_),
      converted_wide_rows_(plan_.to_srgb, resampler_) {}

RowTarget ThumbnailRows::FirstSink() {
  // Values stored far from perceptual (linear light) ring when filtered as stored: the plan has
  // them converted to sRGB before the resampler sees them, from 16-bit samples where it asks for
  // those.
  if (plan_.colour_stage != ColourStage::kOnRows) return resampler_;
  if (plan_.row_format == SampleFormat::kSixteenBit) return converted_wide_rows_;
  return converted_rows_;
}

bool ThumbnailRows::Decode(PictureDecoder& decoder) {
  return decoder.DecodeRows(plan_.shrink, FirstSink());
}

std::optional<RgbImage> ThumbnailRows::Finish() {
  // On the W x H window, where it costs least: turned upright and, unless the rows were
  // converted, converted to sRGB.
  std::optional<RgbImage> window = resampler_.Finish();
  if (!window) return std::nullopt;
  return FinishThumbnail(std::move(*window), plan_);
}

std::unique_ptr<ThumbnailRows> DecodeThumbnailRows(PictureDecoder& decoder, int32_t w, int32_t h) {
  PictureHeader header;
  if (!decoder.ReadHeader(header)) return nullptr;
  // One plan, from the header alone: the shrink-on-load, the row format, the crop window in the
  // picture as stored, how the window is turned upright, and its colour conversion. Nothing below
  // decides any of these again.
  std::optional<ThumbPlan> plan = PlanThumb(header, w, h);
  if (!plan) return nullptr;
  auto rows = std::make_unique<ThumbnailRows>(std::move(*plan));
  if (!rows->Decode(decoder)) return nullptr;
  return rows;
}

}  // namespace pixnib
