// Lanczos-3 resampling of a picture to a scaled size, computing only a window of the scaled
// picture: the rows and columns that the crop keeps. The full scaled picture is never allocated;
// the result equals resizing the whole picture and then cropping it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

// The scaled picture's size and the window of it to compute. 0 <= x, x + width <= scaled_width,
// and the same for y and height.
struct ResampleWindow {
  int64_t scaled_width = 0;
  int64_t scaled_height = 0;
  int64_t x = 0;
  int64_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// A sink that streams the rows of a picture (possibly shrunk on load: the layout says how) into
// the window.
class WindowResampler : public RowSink {
 public:
  explicit WindowResampler(const ResampleWindow& window);
  // False when the window is impossible for this picture.
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  // The window as a picture; empty unless every row arrived. Call once after the last row.
  std::optional<RgbImage> Finish();
  ~WindowResampler();
  WindowResampler(const WindowResampler&) = delete;
  WindowResampler& operator=(const WindowResampler&) = delete;

 private:
  struct State;
  ResampleWindow window_;
  std::unique_ptr<State> state_;
};

}  // namespace pixnib
