#include "thumb/thumbnail_rows.h"

#include <utility>

namespace pixnib {

ThumbnailRows::ThumbnailRows(ThumbPlan plan)
    : plan_(std::move(plan)), resampler_(plan_.window), converted_rows_(plan_.to_srgb, resampler_) {}

RowSink& ThumbnailRows::FirstSink() {
  // Values stored far from perceptual (linear light) ring when filtered as stored: the plan has
  // them converted to sRGB before the resampler sees them.
  if (plan_.colour_stage == ColourStage::kOnRows) return converted_rows_;
  return resampler_;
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

}  // namespace pixnib
