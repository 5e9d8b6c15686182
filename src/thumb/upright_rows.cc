/*
 * Hands the resampled window's rows to the next sink upright, converted to sRGB when the plan puts
 * the conversion on the window. Streaming plans go through Start and PutRow, others through
 * PutWindow; both size their buffers in StartRows and end in PutConverted.
 */
#include "thumb/upright_rows.h"

#include "imagelib/pixels/orientation.h"

namespace pixnib {

bool UprightRows::Streams(int orientation) {
  const Orientation o = OrientationOf(orientation);
  // Only a left-right mirror can be done row by row; a transpose or a vertical flip needs the
  // whole window.
  return !o.transpose && !o.flip_y;
}

bool UprightRows::StartRows(int32_t width, int32_t height) {
  width_ = width;
  upright_.resize(static_cast<size_t>(width) * 3);
  // Otherwise converted_ stays empty, which PutConverted reads as no conversion.
  if (plan_.colour_stage == ColourStage::kOnWindow && plan_.to_srgb.active()) {
    converted_.resize(upright_.size());
  }
  return out_.Start(PictureLayout{width, height, width, height, 1});
}

bool UprightRows::Start(const PictureLayout& window) {
  return StartRows(static_cast<int32_t>(window.width), static_cast<int32_t>(window.height));
}

void UprightRows::PutRow(const uint8_t* rgb) {
  if (OrientationOf(plan_.orientation).flip_x) {
    MirrorRow(rgb, width_, upright_.data());
    rgb = upright_.data();
  }
  PutConverted(rgb);
}

bool UprightRows::PutWindow(const RgbImage& stored) {
  const int32_t height = UprightHeight(stored, plan_.orientation);
  if (!StartRows(UprightWidth(stored, plan_.orientation), height)) return false;
  for (int32_t y = 0; y < height; ++y) {
    CopyUprightRow(stored, plan_.orientation, y, upright_.data());
    PutConverted(upright_.data());
  }
  return true;
}

void UprightRows::PutConverted(const uint8_t* rgb) {
  if (converted_.empty()) {
    out_.PutRow(rgb);
    return;
  }
  plan_.to_srgb.Convert(rgb, converted_.data(), static_cast<size_t>(width_));
  out_.PutRow(converted_.data());
}

}  // namespace pixnib
