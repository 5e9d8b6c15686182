// A sink that keeps the whole picture as the decoder hands it on: how tests and the whole-picture
// fuzz target see it.
#pragma once

#include <cstdint>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

class ImageCollector : public RowSink {
 public:
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  RgbImage& image() { return image_; }

 private:
  RgbImage image_;
  int64_t next_row_ = 0;
};

}  // namespace pixnib

