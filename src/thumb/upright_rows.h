// The last stage before the encoder: the resampled window's rows as seen upright, converted to
// sRGB when the plan puts the conversion on the window.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"
#include "thumb/fit_and_crop.h"

namespace pixnib {

class UprightRows final : public RowSink {
 public:
  // `plan` and `out` must outlive this stage.
  UprightRows(const ThumbPlan& plan, RowSink& out) : plan_(plan), out_(out) {}

  // True when the window's rows can go on as the resampler makes them: a turn that keeps the
  // stored row order (as stored, or mirrored left to right).
  static bool Streams(int orientation);

  // For a plan that streams: the window's stored size, which is also the upright one.
  bool Start(const PictureLayout& window) override;
  // For a plan that streams: the next stored row of the window.
  void PutRow(const uint8_t* rgb) override;
  // For a plan that does not stream: the whole stored window, its upright rows one by one. False
  // when the next sink refuses it.
  bool PutWindow(const RgbImage& stored);

 private:
  bool StartRows(int32_t width, int32_t height);
  // Converts an upright row and hands it on.
  void PutConverted(const uint8_t* rgb);

  const ThumbPlan& plan_;
  RowSink& out_;
  int32_t width_ = 0;
  std::vector<uint8_t> upright_;
  std::vector<uint8_t> converted_;
};

}  // namespace pixnib
