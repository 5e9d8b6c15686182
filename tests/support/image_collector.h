// A sink that keeps the whole picture at full size (no shrink-on-load): how tests and the
// whole-picture fuzz target see what a decoder hands on.
#pragma once

#include <cstdint>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

class ImageCollector : public RowSink {
 public:
  int AcceptedShrink(const PictureLayout&) const override { return 1; }
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  RgbImage& image() { return image_; }

 private:
  RgbImage image_;
  int64_t next_row_ = 0;
};

}  // namespace pixnib

