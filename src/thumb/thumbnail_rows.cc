#include "thumb/thumbnail_rows.h"

#include <utility>

namespace pixnib {

namespace {

// Hands the window's rows straight on where the turn keeps their order; keeps it otherwise.
WindowResampler ResamplerFor(const ThumbPlan& plan, UprightRows& upright) {
  if (UprightRows::Streams(plan.orientation)) return WindowResampler(plan.window, upright);
  return WindowResampler(plan.window);
}

}  // namespace

ThumbnailRows::ThumbnailRows(ThumbPlan plan, RowSink& out)
    : plan_(std::move(plan)),
      upright_(plan_, out),
      resampler_(ResamplerFor(plan_, upright_)),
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

bool ThumbnailRows::Finish() {
  if (UprightRows::Streams(plan_.orientation)) return resampler_.Complete();
  const std::optional<RgbImage> window = resampler_.Finish();
  return window.has_value() && upright_.PutWindow(*window);
}

std::unique_ptr<ThumbnailRows> DecodeThumbnailRows(PictureDecoder& decoder, int32_t w, int32_t h,
                                                   RowSink& out) {
  PictureHeader header;
  if (!decoder.ReadHeader(header)) return nullptr;
  // One plan, from the header alone: the shrink-on-load, the row format, the crop window in the
  // picture as stored, how the window is turned upright, and its colour conversion. Nothing below
  // decides any of these again.
  std::optional<ThumbPlan> plan = PlanThumb(header, w, h);
  if (!plan) return nullptr;
  auto rows = std::make_unique<ThumbnailRows>(std::move(*plan), out);
  if (!rows->Decode(decoder)) return nullptr;
  return rows;
}

}  // namespace pixnib
