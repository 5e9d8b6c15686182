// The way a picture's rows take from a decoder to the W x H thumbnail, as one plan lays it down:
// the header read and planned, the resampler as the decoder's sink (behind a conversion to sRGB
// when the plan puts it on the rows), then the window's rows turned upright and converted, into
// the next sink (the encoder). Where the turn keeps the row order, each row of the thumbnail goes
// on as soon as it is made and the window is never held whole; otherwise the window is kept and
// handed on by Finish. The thumbnail job makes its thumbnails through DecodeThumbnailRows and
// Finish, and so do its tests.
#pragma once

#include <cstdint>
#include <memory>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/pixels/resample.h"
#include "imagelib/pixels/srgb_rows.h"
#include "thumb/fit_and_crop.h"
#include "thumb/upright_rows.h"

namespace pixnib {

class ThumbnailRows {
 public:
  // The thumbnail's rows go to `out`, which must outlive this.
  ThumbnailRows(ThumbPlan plan, RowSink& out);
  ThumbnailRows(const ThumbnailRows&) = delete;
  ThumbnailRows& operator=(const ThumbnailRows&) = delete;

  // Decodes the rows of a decoder whose header has been read, at the plan's shrink and in its row
  // format, straight into the resampler: the picture is never held whole. False when the decode
  // failed.
  bool Decode(PictureDecoder& decoder);

  // After a decode that succeeded: hands on the rows that the decode could not (the whole window,
  // when the turn changes the row order). Let the decoder go first, so that its memory is free
  // before the next sink's grows. False when the window is not whole or the next sink refuses it.
  bool Finish();

 private:
  RowTarget FirstSink();

  const ThumbPlan plan_;
  UprightRows upright_;
  WindowResampler resampler_;
  SrgbRows<uint8_t> converted_rows_;       // feed resampler_
  SrgbRows<uint16_t> converted_wide_rows_;
};

// The decoder's part of a W x H thumbnail for `out`: reads the header, plans from it (PlanThumb)
// and decodes the rows. Null when the header cannot be read, the picture's sides are out of range,
// or the decode fails; then Finish hands on the rest.
std::unique_ptr<ThumbnailRows> DecodeThumbnailRows(PictureDecoder& decoder, int32_t w, int32_t h,
                                                   RowSink& out);

}  // namespace pixnib
