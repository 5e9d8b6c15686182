// The way a picture's rows take from a decoder to the W x H thumbnail, as one plan lays it down:
// the resampler as the decoder's sink (behind a conversion to sRGB when the plan puts it on the
// rows), then the window turned upright and converted. The thumbnail job and its tests both make
// thumbnails through this.
#pragma once

#include <optional>

#include "imagelib/codecs/decoder.h"
#include "imagelib/pixels/resample.h"
#include "imagelib/pixels/srgb_rows.h"
#include "imagelib/rgb_image.h"
#include "thumb/fit_and_crop.h"

namespace pixnib {

class ThumbnailRows {
 public:
  explicit ThumbnailRows(ThumbPlan plan);
  ThumbnailRows(const ThumbnailRows&) = delete;
  ThumbnailRows& operator=(const ThumbnailRows&) = delete;

  // Decodes the rows of a decoder whose header has been read, at the plan's shrink, straight into
  // the resampler: the picture is never held whole. False when the decode failed.
  bool Decode(PictureDecoder& decoder);

  // The thumbnail, after a decode that succeeded; empty when its memory cannot be had.
  std::optional<RgbImage> Finish();

 private:
  RowSink& FirstSink();

  const ThumbPlan plan_;
  WindowResampler resampler_;
  SrgbRows converted_rows_;  // feeds resampler_
};

}  // namespace pixnib
