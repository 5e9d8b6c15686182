// The way a picture's rows take from a decoder to the W x H thumbnail, as one plan lays it down:
// the header read and planned, the resampler as the decoder's sink (behind a conversion to sRGB
// when the plan puts it on the rows), then the window turned upright and converted. The thumbnail
// job makes its thumbnails through DecodeThumbnailRows and Finish, and so do its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "imagelib/codecs/picture_decoder.h"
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

  // Decodes the rows of a decoder whose header has been read, at the plan's shrink and in its row
  // format, straight into the resampler: the picture is never held whole. False when the decode
  // failed.
  bool Decode(PictureDecoder& decoder);

  // The thumbnail, after a decode that succeeded; empty when its memory cannot be had.
  std::optional<RgbImage> Finish();

 private:
  RowTarget FirstSink();

  const ThumbPlan plan_;
  WindowResampler resampler_;
  SrgbRows<uint8_t> converted_rows_;       // feed resampler_
  SrgbRows<uint16_t> converted_wide_rows_;
};

// The decoder's part of a W x H thumbnail: reads the header, plans from it (PlanThumb) and decodes
// the rows. Null when the header cannot be read, the picture's sides are out of range, or the
// decode fails; then Finish gives the thumbnail.
std::unique_ptr<ThumbnailRows> DecodeThumbnailRows(PictureDecoder& decoder, int32_t w, int32_t h);

}  // namespace pixnib
