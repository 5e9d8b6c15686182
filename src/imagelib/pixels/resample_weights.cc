// The Lanczos-3 weights of the resampler's axes. The kernel is evaluated at the centre of each box
// of arriving pixels; taps that would fall outside the picture are dropped and the remaining
// weights normalised again, so an edge pixel is not blended with a made-up border.
#include "imagelib/pixels/resample_weights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace pixnib {
namespace {

constexpr double kLobes = 3.0;

// The Lanczos-3 kernel at x, from sin(pi x) and sin(pi x / 3), which the caller keeps up to date.
double Lanczos3(double x, double sine, double third_sine) {
  if (!(x > -kLobes && x < kLobes)) return 0.0;
  // Below this the quotient's rounding would exceed the kernel's distance from 1.
  if (std::abs(x) < 1e-9) return 1.0;
  constexpr double kScale = kLobes / (std::numbers::pi * std::numbers::pi);
  return kScale * sine * third_sine / (x * x);
}

// sin(a + k step) for k = 0, 1, 2...: each step turns the pair (sin, cos) by the same angle, so a
// row of taps costs two sincos calls instead of two sines a tap. Over the few dozen taps of a row
// the rounding grows to a few units in the last place of a double.
class SineSteps {
 public:
  SineSteps(double start, double step)
      : sine_(std::sin(start)), cosine_(std::cos(start)), step_sine_(std::sin(step)),
        step_cosine_(std::cos(step)) {}
  double sine() const { return sine_; }
  void Advance() {
    const double sine = sine_ * step_cosine_ + cosine_ * step_sine_;
    cosine_ = cosine_ * step_cosine_ - sine_ * step_sine_;
    sine_ = sine;
  }

 private:
  double sine_, cosine_;
  const double step_sine_, step_cosine_;
};

// The kernel at the centres of boxes `low`, `low` + 1... of `box` arriving pixels, for an output
// centred at `centre`, the kernel stretched by `filter_scale`. The last box may be cut short by the
// picture's end, which moves its centre off the even steps.
void FillKernel(int64_t low, int64_t taps, int64_t box, int64_t arriving, double centre,
                double filter_scale, double* kernel) {
  const double first = (static_cast<double>(low * box) + 0.5 * static_cast<double>(box) - centre) /
                       filter_scale;
  const double step = static_cast<double>(box) / filter_scale;
  SineSteps sine(std::numbers::pi * first, std::numbers::pi * step);
  SineSteps third_sine(std::numbers::pi * first / kLobes, std::numbers::pi * step / kLobes);
  for (int64_t t = 0; t < taps; ++t) {
    kernel[t] = Lanczos3(first + static_cast<double>(t) * step, sine.sine(), third_sine.sine());
    sine.Advance();
    third_sine.Advance();
  }
  const int64_t last_begin = (low + taps - 1) * box;
  if (taps > 0 && last_begin + box > arriving) {
    const double x = (0.5 * static_cast<double>(last_begin + arriving) - centre) / filter_scale;
    kernel[taps - 1] =
        Lanczos3(x, std::sin(std::numbers::pi * x), std::sin(std::numbers::pi * x / kLobes));
  }
}

}  // namespace

bool BuildAxis(int64_t own, int shrink, int64_t arriving, int64_t scaled, int64_t offset,
               int32_t length, int repeat, AxisTable& table) {
  const double to_arriving = static_cast<double>(own) / (static_cast<double>(scaled) * shrink);
  const double filter_scale = std::max(1.0, to_arriving);
  const double reach = kLobes * filter_scale;
  const int64_t box = std::clamp<int64_t>(static_cast<int64_t>(to_arriving / kBoxGap), 1, kMaxBox);
  const int64_t boxes = (arriving + box - 1) / box;
  auto centre_of = [&](int32_t i) { return (static_cast<double>(offset + i) + 0.5) * to_arriving; };

  std::vector<int64_t> lows(length), highs(length);
  for (int32_t i = 0; i < length; ++i) {
    const double centre = centre_of(i);
    lows[i] = std::max<int64_t>(0, static_cast<int64_t>(std::floor((centre - reach) / box + 0.5)));
    highs[i] =
        std::min<int64_t>(boxes, static_cast<int64_t>(std::floor((centre + reach) / box + 0.5)));
    table.max_taps = std::max(table.max_taps, highs[i] - lows[i]);
  }
  table.box = box;
  table.first = lows[0];
  table.end = highs[length - 1];
  table.stride = (table.max_taps + kFloatLanes - 1) / kFloatLanes * kFloatLanes * repeat;
  table.start.resize(length);
  table.taps.resize(length);
  table.weights.assign(static_cast<size_t>(length) * table.stride, 0.0f);

  std::vector<double> kernel(table.max_taps);
  for (int32_t i = 0; i < length; ++i) {
    const double centre = centre_of(i);
    const int64_t taps = highs[i] - lows[i];
    FillKernel(lows[i], taps, box, arriving, centre, filter_scale, kernel.data());
    double total = 0.0;
    for (int64_t t = 0; t < taps; ++t) total += kernel[t];
    if (!(total > 0.0)) return false;
    float* weights = table.weights.data() + static_cast<size_t>(i) * table.stride;
    for (int64_t t = 0; t < taps; ++t) {
      std::fill_n(weights + t * repeat, repeat, static_cast<float>(kernel[t] / total));
    }
    table.start[i] = lows[i] - table.first;
    table.taps[i] = static_cast<int32_t>(taps);
  }
  return true;
}

bool BuildShortWeights(const AxisTable& axis, int32_t length, int repeat, int64_t lanes,
                       ShortWeights& table) {
  table.stride = (axis.max_taps + lanes - 1) / lanes * lanes;
  table.weights.assign(static_cast<size_t>(length) * table.stride, 0);
  for (int32_t i = 0; i < length; ++i) {
    const float* weights = axis.weights.data() + static_cast<size_t>(i) * axis.stride;
    int16_t* rounded = table.weights.data() + static_cast<size_t>(i) * table.stride;
    int32_t total = 0;
    int32_t largest = 0;
    for (int32_t t = 0; t < axis.taps[i]; ++t) {
      // Rounded half away from zero; the product and the sum are exact in a float in this range.
      const float scaled = weights[t * repeat] * kWeightOne;
      if (!(scaled > INT16_MIN - 1 && scaled < INT16_MAX + 1)) return false;
      const auto weight = static_cast<int32_t>(scaled + (scaled < 0 ? -0.5f : 0.5f));
      if (weight < INT16_MIN || weight > INT16_MAX) return false;
      rounded[t] = static_cast<int16_t>(weight);
      total += rounded[t];
      if (rounded[t] > rounded[largest]) largest = t;
    }
    const int32_t corrected = rounded[largest] + kWeightOne - total;
    if (corrected > INT16_MAX) return false;
    rounded[largest] = static_cast<int16_t>(corrected);
  }
  return true;
}

}  // namespace pixnib
