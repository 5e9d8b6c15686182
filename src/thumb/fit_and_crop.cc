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

// The resampler filters the values as they are stored, and its Lanczos lobes overshoot at every
// edge. In a perceptual encoding (a tone gamma near sRGB's 2.2) that ringing stays as faint after
// the conversion to sRGB as it is in any sRGB picture. In values close to linear light the
// conversion's steep curve (sRGB level 13 is linear 0.004) turns the same overshoot into dark
// specks and colour halos, and no conversion afterwards brings them back: such pictures are
// converted row by row before the resampler, which costs a conversion per stored pixel instead of
// one per thumbnail pixel. Measured on hard-edged blocks of seven colours (sRGB levels 24 to 180,
// the seen-as-meant test's picture), enlarged 40 x 30 -> 150 x 150 and reduced 400 x 300 ->
// 60 x 45, against the picture converted first and resized by a double-precision Lanczos-3, in
// dB, for 8-bit values stored with a file gamma of 1 / tone gamma:
//   tone gamma                1.0   1.2   1.4   1.6   1.8   2.0   2.6
//   on the window, enlarged  33.7  38.9  42.8  45.9  48.9  52.2  54.2
//            ... reduced     38.0  41.7  45.1  47.3  50.1  52.5  55.5
//   on the rows               60 dB or more at every gamma
// Rows are converted below a tone gamma of 1.5, where the window keeps less than 5 dB over the
// 38 dB a clean thumbnail scores (none at 1.0); the perceptual encodings of real pictures (1.8 for
// ProPhoto up to 2.6 for cinema) keep the cheaper conversion on the window.
constexpr double kLowestWindowGamma = 1.5;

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

// Why the shrink keeps a factor of two for the filter: libjpeg's reduced transforms keep the low
// frequencies of each block and cut off the rest, so the reduced picture aliases, and the closer
// the filter's ratio (the reduced picture's side over the scaled side) gets to 1, the less of that
// it removes. Measured on the bench's corpus JPEGs, as PSNR against a Lanczos-3 reference from the
// full decode, the thumbnail from reduced rows loses this much to the one from full-scale rows (dB):
//   ratio                                   3     2.5      2     1.6    1.5   1.25   1.2    1.0
//   640 x 480 to 150, 200, 240 or 120       -       -      -    11.5     -      -   16.1   17.6
//   5120 x 3200 to 266, 320 or 400        0.5     1.4    3.7      -     9.5   12.5    -    14.2
// (the progressive, 4:2:2, sideways, Adobe RGB and CMYK versions of the 5120 x 3200 picture lose
// the same within 1.5 dB). Every ratio below 2 costs 9 dB or more, far beyond the 0.5 dB that a
// cheaper decode of a small picture may cost, so a small picture keeps its full-scale decode.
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
  const double tone_gamma = plan.to_srgb.tone_gamma();
  if (plan.to_srgb.active() && tone_gamma > 0 && tone_gamma < kLowestWindowGamma) {
    plan.colour_stage = ColourStage::kOnRows;
    // 16 bits keep the shadows that bytes lose: the rows are asked for as stored, and the
    // conversion is made again for them.
    if (header.sample_bits == 16) {
      plan.row_format = SampleFormat::kSixteenBit;
      plan.to_srgb = SrgbConversion::ForRgb(header.colour, 16);
    }
  }
  return plan;
}

}  // namespace pixnib
