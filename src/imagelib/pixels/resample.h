// Lanczos-3 resampling of a picture to a scaled size, computing only a window of the scaled
// picture: the rows and columns that the crop keeps. The full scaled picture is never allocated;
// the result equals resizing the whole picture and then cropping it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "imagelib/pixels/resample_kernels.h"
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
// the window. Each row of the window is made as soon as the last picture row it needs arrives, and
// either kept (for Finish) or handed straight on to the next sink.
class WindowResampler : public RowSink {
 public:
  // Keeps the window, for Finish. `kernels` are the vector instructions to use where the machine
  // has them.
  explicit WindowResampler(const ResampleWindow& window,
                           ResampleKernels kernels = BestResampleKernels());
  // Hands every row of the window, top to bottom, to `out` (which must outlive this), starting it
  // with the window's size.
  WindowResampler(const ResampleWindow& window, RowSink& out,
                  ResampleKernels kernels = BestResampleKernels());
  // False when the window is impossible for this picture, or the next sink refuses it.
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  // True when every row of the window has been made.
  bool Complete() const;
  // The window kept as a picture; empty unless every row arrived, or when the rows were handed
  // on. Call once after the last row.
  std::optional<RgbImage> Finish();
  ~WindowResampler();
  WindowResampler(const WindowResampler&) = delete;
  WindowResampler& operator=(const WindowResampler&) = delete;

 private:
  struct State;
  // The window kept whole when no next sink is given.
  struct KeptWindow final : RowSink {
    bool Start(const PictureLayout& layout) override;
    void PutRow(const uint8_t* rgb) override;
    RgbImage image;
    int32_t next_row = 0;
  };
  ResampleWindow window_;
  ResampleKernels kernels_;
  RowSink* out_ = nullptr;
  KeptWindow kept_;
  std::unique_ptr<State> state_;
};

}  // namespace pixnib
