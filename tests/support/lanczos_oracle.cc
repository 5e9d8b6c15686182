/*
 * LanczosOracle asks AxisWeights for a dense table of normalised Lanczos-3 weights on each axis,
 * then resamples in two separate passes. A horizontal pass fills double-precision rows for every
 * source row. A vertical pass then combines those rows and rounds and clamps each result to a
 * byte. Psnr scores that result against another picture.
 */
#include "support/lanczos_oracle.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace pixnib::test {
namespace {

double Sinc(double x) {
  // Guards the 0/0 at the kernel's centre, where the limit of sinc is 1.
  if (x == 0.0) return 1.0;
  return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

double Lanczos3(double x) { return std::abs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

// weights[j][i]: the normalised weight of source pixel i in output pixel `offset + j`.
std::vector<std::vector<double>> AxisWeights(int64_t own, int64_t scaled, int64_t offset,
                                             int32_t length) {
  const double ratio = static_cast<double>(own) / static_cast<double>(scaled);
  // Shrinking widens the kernel by the ratio, and enlarging keeps it at three source pixels each
  // side. For example, own 100 and scaled 50 give a ratio of 2. Output pixel 0 is then centred at
  // 1.0 and takes taps where |i − 0.5| < 6, which means source pixels 0 to 6.
  const double stretch = std::max(1.0, ratio);
  std::vector<std::vector<double>> weights(length, std::vector<double>(own, 0.0));
  for (int32_t j = 0; j < length; ++j) {
    const double centre = (static_cast<double>(offset + j) + 0.5) * ratio;
    double total = 0.0;
    for (int64_t i = 0; i < own; ++i) {
      weights[j][i] = Lanczos3((static_cast<double>(i) + 0.5 - centre) / stretch);
      total += weights[j][i];
    }
    // Dividing by the sum of the taps that fall inside the picture renormalises a window that is
    // cut off at the edges.
    for (double& w : weights[j]) w /= total;
  }
  return weights;
}

}  // namespace

RgbImage LanczosOracle(const RgbImage& source, int64_t scaled_width, int64_t scaled_height,
                       int64_t x, int64_t y, int32_t width, int32_t height) {
  const auto across = AxisWeights(source.width, scaled_width, x, width);
  const auto down = AxisWeights(source.height, scaled_height, y, height);
  // Horizontal pass over every source row, kept in double.
  std::vector<double> rows(static_cast<size_t>(source.height) * width * 3, 0.0);
  for (int32_t r = 0; r < source.height; ++r) {
    const uint8_t* in = source.Row(r);
    for (int32_t j = 0; j < width; ++j) {
      for (int32_t i = 0; i < source.width; ++i) {
        const double w = across[j][i];
        // Zero weights lie outside the kernel's support, and skipping them saves work without
        // changing any sum.
        if (w == 0.0) continue;
        for (int c = 0; c < 3; ++c) rows[(static_cast<size_t>(r) * width + j) * 3 + c] += w * in[i * 3 + c];
      }
    }
  }
  RgbImage result;
  result.Allocate(width, height);
  for (int32_t k = 0; k < height; ++k) {
    for (int32_t j = 0; j < width; ++j) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int32_t r = 0; r < source.height; ++r) {
          sum += down[k][r] * rows[(static_cast<size_t>(r) * width + j) * 3 + c];
        }
        // Results are rounded to nearest and clamped, since the kernel's negative lobes can push a
        // sum below 0 or above 255.
        result.Row(k)[j * 3 + c] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return result;
}

double Psnr(const RgbImage& a, const RgbImage& b) {
  double squares = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    squares += d * d;
  }
  // Equal pictures have an infinite ratio, which 999 stands for. With three samples and one of
  // them off by 1, the result is 10·log10(65025·3) ≈ 52.9 dB.
  if (squares == 0.0) return 999.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.pixels.size()) / squares);
}

}  // namespace pixnib::test
