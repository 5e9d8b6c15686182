#include "thumb/fit_and_crop.h"

#include <utility>

#include "imagelib/pixels/orientation.h"

namespace pixnib {
namespace {

// numerator / divisor rounded to the nearest integer, a half going to the even neighbour.
int64_t DivideRoundingHalfToEven(int64_t numerator, int64_t divisor) {
  const int64_t quotient = numerator / divisor;
  const int64_t twice_remainder = 2 * (numerator % divisor);
  if (twice_remainder > divisor || (twice_remainder == divisor && quotient % 2 != 0)) {
    return quotient + 1;
  }
  return quotient;
}

// Picture sides that keep the products of the geometry well inside 64 bits.
bool SidesInRange(int64_t sw, int64_t sh) {
  return sw >= 1 && sh >= 1 && sw <= kMaxImageSide && sh <= kMaxImageSide;
}

// The own size of the picture as seen.
std::pair<int64_t, int64_t> SeenSize(const PictureHeader& header) {
  if (OrientationOf(header.orientation).transpose) return {header.height, header.width};
  return {header.width, header.height};
}

// The geometry is that of the picture as seen; the resampler works on the rows as stored, so the
// window is taken there and the result turned upright afterwards. A flipped axis takes the window
// from the far side, which keeps the crop exactly where the geometry put it.
ResampleWindow StoredWindow(const FitGeometry& fit, const Orientation& o, int32_t w, int32_t h) {
  ResampleWindow window{fit.scaled_width, fit.scaled_height, fit.x, fit.y, w, h};
  if (o.transpose) {
    std::swap(window.scaled_width, window.scaled_height);
    std::swap(window.x, window.y);
    std::swap(window.width, window.height);
  }
  if (o.flip_x) window.x = window.scaled_width - window.x - window.width;
  if (o.flip_y) window.y = window.scaled_height - window.y - window.height;
  return window;
}

}  // namespace

FitGeometry ComputeFit(int64_t sw, int64_t sh, int32_t w, int32_t h) {
  FitGeometry fit;
  fit.tall = sh * w >= sw * h;
  if (fit.tall) {
    fit.scaled_width = w;
    fit.scaled_height = DivideRoundingHalfToEven(int64_t{w} * sh, sw);
    fit.y = (fit.scaled_height - h) / 2;
  } else {
    fit.scaled_width = DivideRoundingHalfToEven(int64_t{h} * sw, sh);
    fit.scaled_height = h;
    fit.x = (fit.scaled_width - w) / 2;
  }
  return fit;
}

int ChooseShrink(int64_t sw, int64_t sh, int32_t w, int32_t h) {
  if (!SidesInRange(sw, sh) || w < 1 || h < 1) return 1;
  const FitGeometry fit = ComputeFit(sw, sh, w, h);
  for (const int64_t shrink : {8, 4, 2}) {
    // sw / (2 * shrink) >= scaled width, the division keeping it clear of overflow.
    if (sw / (2 * shrink) >= fit.scaled_width && sh / (2 * shrink) >= fit.scaled_height) {
      return static_cast<int>(shrink);
    }
  }
  return 1;
}

std::optional<ThumbPlan> PlanThumb(const PictureHeader& header, int32_t w, int32_t h) {
  if (!SidesInRange(header.width, header.height) || w < 1 || h < 1) return std::nullopt;
  const auto [seen_width, seen_height] = SeenSize(header);
  ThumbPlan plan;
  if (header.shrinks_on_load) plan.shrink = ChooseShrink(seen_width, seen_height, w, h);
  plan.window = StoredWindow(ComputeFit(seen_width, seen_height, w, h),
                             OrientationOf(header.orientation), w, h);
  plan.orientation = header.orientation;
  plan.to_srgb = SrgbConversion::ForRgb(header.colour);
  return plan;
}

std::optional<RgbImage> FinishThumbnail(RgbImage window, const ThumbPlan& plan) {
  std::optional<RgbImage> thumbnail = OrientRgb(std::move(window), plan.orientation);
  if (!thumbnail || !plan.to_srgb.Apply(*thumbnail)) return std::nullopt;
  return thumbnail;
}

}  // namespace pixnib
