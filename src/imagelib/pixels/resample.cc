// Lanczos-3 resampling in two separable passes. Each axis gets one table, computed at Start, that
// gives every output pixel of the window its first input pixel and its normalised weights; the
// horizontal pass runs on each arriving row that the window needs, the vertical pass on a ring of
// horizontally filtered rows, and an output row is written as soon as its last input row is in.
//
// Taps that would fall outside the picture are dropped and the remaining weights normalised again,
// so an edge pixel is not blended with a made-up border.
//
// A downscale by a ratio r of 2 * kBoxGap or more first sums the arriving pixels over boxes of
// k x k, k = floor(r / kBoxGap): the sums are exact integers and 1 / (pixels in the box) is folded
// into the weights. The box costs about one vector addition per 16 arriving bytes and leaves the
// Lanczos filter a ratio of 4 to 6 (24 to 36 taps) instead of 6 r taps. Measured on photographs
// against a many-lobed sinc, the box loses at most 0.3 dB of PSNR to Lanczos run on every pixel;
// a gap of 2 or 3 would lose up to 1.5 or 0.6 dB for little extra speed. Against Lanczos-3 run on
// every pixel, the result stays within 2 levels (and above 50 dB) on photographs.
//
// Below the box ratio on both axes (where a JPEG shrunk on load mostly lands) both passes work in
// integers: the row is split into 16-bit channel planes and each output is three dot products
// against 14-bit weights, eight taps a multiply-add where float took four; the filtered rows are
// kept as 16-bit values with 6 fractional bits, and the vertical pass weighs two of them with one
// multiply-add. On the bench's 640 x 480 JPEG (150 x 150 from full-scale rows, 20 taps an output)
// the horizontal pass went from 10.0 M instructions (with the row's conversion to float) to 7.1 M
// and the vertical one from 2.7 M to 1.8 M. The weights are rounded so that they still add up to
// exactly one; with the one rounding between the passes that adds at most 0.02 of a level to the
// float passes' error. Boxes hold sums too large for 16 bits and stay in float: box sums up to
// 255 * kMaxBox^2 are exact in a float, and the only rounding to 8 bits is that of the final
// pixel. The float kernels use the compiler's generic vector types so that they run as SIMD at -O2
// without target flags; the integer passes are SSE2, which every x86-64 has.
#include "imagelib/pixels/resample.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <utility>
#include <vector>

namespace pixnib {
namespace {

using Floats [[gnu::vector_size(16)]] = float;
using Ints4 [[gnu::vector_size(16)]] = int32_t;
using Shorts8 [[gnu::vector_size(16)]] = uint16_t;
using Bytes16 [[gnu::vector_size(16)]] = uint8_t;
constexpr int64_t kLanes = sizeof(Floats) / sizeof(float);
// Pixels are RGB floats side by side, so three vectors hold four whole pixels.
constexpr int64_t kPixelLanes = 3 * kLanes;
// The vertical pass takes a row this many floats at a time.
constexpr int64_t kRowBlock = 4 * kLanes;

constexpr double kLobes = 3.0;
constexpr double kBoxGap = 4.0;
// Keeps the row sums within uint16_t (255 * 256) and the box sums exact in a float (below 2^24).
constexpr int64_t kMaxBox = 256;

template <typename Vector, typename T>
Vector Load(const T* p) {
  Vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Vector, typename T>
void Store(T* p, const Vector& v) {
  std::memcpy(p, &v, sizeof v);
}

// Zero-extension by interleaving with zeros, which compiles to single unpack instructions.
static_assert(std::endian::native == std::endian::little, "the zeros must land in high bytes");

Shorts8 WidenLow(Bytes16 v) {
  return std::bit_cast<Shorts8>(__builtin_shufflevector(v, Bytes16{}, 0, 16, 1, 17, 2, 18, 3, 19, 4,
                                                        20, 5, 21, 6, 22, 7, 23));
}

Shorts8 WidenHigh(Bytes16 v) {
  return std::bit_cast<Shorts8>(__builtin_shufflevector(v, Bytes16{}, 8, 24, 9, 25, 10, 26, 11, 27,
                                                        12, 28, 13, 29, 14, 30, 15, 31));
}

Floats FloatsOfLow(Shorts8 v) {
  return __builtin_convertvector(
      std::bit_cast<Ints4>(__builtin_shufflevector(v, Shorts8{}, 0, 8, 1, 9, 2, 10, 3, 11)),
      Floats);
}

Floats FloatsOfHigh(Shorts8 v) {
  return __builtin_convertvector(
      std::bit_cast<Ints4>(__builtin_shufflevector(v, Shorts8{}, 4, 12, 5, 13, 6, 14, 7, 15)),
      Floats);
}

void ToFloats(const uint8_t* in, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Bytes16 bytes = Load<Bytes16>(in + i);
    const Shorts8 low = WidenLow(bytes);
    const Shorts8 high = WidenHigh(bytes);
    Store(out + i, FloatsOfLow(low));
    Store(out + i + 4, FloatsOfHigh(low));
    Store(out + i + 8, FloatsOfLow(high));
    Store(out + i + 12, FloatsOfHigh(high));
  }
  for (; i < n; ++i) out[i] = in[i];
}

void ToFloats(const uint16_t* in, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Shorts8 shorts = Load<Shorts8>(in + i);
    Store(out + i, FloatsOfLow(shorts));
    Store(out + i + 4, FloatsOfHigh(shorts));
  }
  for (; i < n; ++i) out[i] = in[i];
}

// Adds a row of bytes to the row sums, or with `first` starts them afresh.
template <bool first>
void SumRow(const uint8_t* row, int64_t n, uint16_t* sums) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Bytes16 bytes = Load<Bytes16>(row + i);
    Shorts8 low = WidenLow(bytes);
    Shorts8 high = WidenHigh(bytes);
    if constexpr (!first) {
      low += Load<Shorts8>(sums + i);
      high += Load<Shorts8>(sums + i + 8);
    }
    Store(sums + i, low);
    Store(sums + i + 8, high);
  }
  for (; i < n; ++i) sums[i] = static_cast<uint16_t>((first ? 0 : sums[i]) + row[i]);
}

// Adds up the twelve lanes of four RGB pixels by channel: lane k holds channel k % 3. The order of
// the additions is fixed, so that a pixel's value never depends on where it lies in memory.
void FoldChannels(Floats a, Floats b, Floats c, float* rgb) {
  rgb[0] = (a[0] + a[3]) + (b[2] + c[1]);
  rgb[1] = (a[1] + b[0]) + (b[3] + c[2]);
  rgb[2] = (a[2] + b[1]) + (c[0] + c[3]);
}

int64_t RoundUpToLanes(int64_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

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

uint8_t ToByte(float v) {
  v += 0.5f;
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// One axis of the window: the arriving pixels are summed in boxes of `box` (1: no box), and each
// output pixel is a weighted sum of consecutive boxes.
struct AxisTable {
  int64_t box = 1;
  int64_t first = 0;  // the first box that any output of the window uses
  int64_t end = 0;    // one past the last
  int64_t max_taps = 0;
  int64_t stride = 0;
  std::vector<int64_t> start;  // per output: its first box, counted from `first`
  std::vector<int32_t> taps;   // per output: how many boxes it uses
  // Per output, `stride` weights: each weight `repeat` times, zero past its taps up to a multiple
  // of kLanes taps.
  std::vector<float> weights;
};

// The weights of the integer passes, in units of 1 / kWeightOne: per output, `stride` taps, zero
// past its own up to a multiple of kShortLanes, so that a multiply-add takes eight at a time (or,
// down the rows, two taps of four values).
constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;
constexpr int64_t kShortLanes = 8;
// The horizontally filtered values between the integer passes, in units of 1 / 2^kRingBits: the
// Lanczos lobes keep 8-bit values within -80..335, well inside 16 bits at this scale.
constexpr int kRingBits = 6;

struct ShortWeights {
  int64_t stride = 0;
  std::vector<int16_t> weights;
};

// Output pixel j of a picture scaled to `scaled` has its centre at (j + 0.5) * own / scaled in the
// picture's own pixels, that is (j + 0.5) * own / (scaled * shrink) in the arriving ones. False
// when the weights cannot be normalised. May throw std::bad_alloc.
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
  table.stride = RoundUpToLanes(table.max_taps) * repeat;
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
      const int64_t begin = (lows[i] + t) * box;
      const int64_t pixels = std::min(begin + box, arriving) - begin;
      const float weight = static_cast<float>(kernel[t] / (total * static_cast<double>(pixels)));
      std::fill_n(weights + t * repeat, repeat, weight);
    }
    table.start[i] = lows[i] - table.first;
    table.taps[i] = static_cast<int32_t>(taps);
  }
  return true;
}

// The weights of `axis` (boxes of one pixel, each weight `repeat` times) rounded to integers that
// add up to exactly kWeightOne for every output, so that a flat colour stays exactly flat. The
// rounding moves a weight by at most 1 / (2 kWeightOne), under 0.01 of a level over the longest
// rows of taps. False when a weight does not fit in 16 bits (none does on a Lanczos-3 table, whose
// largest weight is about 1, but the float passes are there for one that would).
bool BuildShortWeights(const AxisTable& axis, int32_t length, int repeat, ShortWeights& table) {
  table.stride = (axis.max_taps + kShortLanes - 1) / kShortLanes * kShortLanes;
  table.weights.assign(static_cast<size_t>(length) * table.stride, 0);
  for (int32_t i = 0; i < length; ++i) {
    const float* weights = axis.weights.data() + static_cast<size_t>(i) * axis.stride;
    int16_t* rounded = table.weights.data() + static_cast<size_t>(i) * table.stride;
    int32_t total = 0;
    int32_t largest = 0;
    for (int32_t t = 0; t < axis.taps[i]; ++t) {
      const long weight = std::lround(weights[t * repeat] * kWeightOne);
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

// Splits 16 RGB pixels into 16 reds, 16 greens and 16 blues. Each round interleaves the bytes of
// the three vectors' halves; after four, every vector holds one channel.
void SplitChannels(const uint8_t* rgb, __m128i& red, __m128i& green, __m128i& blue) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
    const __m128i next_a = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
    const __m128i next_b = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
    const __m128i next_c = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
    a = next_a;
    b = next_b;
    c = next_c;
  }
  red = a;
  green = b;
  blue = c;
}

void StoreWidened(int16_t* out, __m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
}

// `pixels` RGB pixels as three planes of 16-bit values, `plane` values apart.
void ToPlanes(const uint8_t* rgb, int64_t pixels, int64_t plane, int16_t* out) {
  int64_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    __m128i red, green, blue;
    SplitChannels(rgb + x * 3, red, green, blue);
    StoreWidened(out + x, red);
    StoreWidened(out + plane + x, green);
    StoreWidened(out + 2 * plane + x, blue);
  }
  for (; x < pixels; ++x) {
    for (int c = 0; c < 3; ++c) out[c * plane + x] = rgb[x * 3 + c];
  }
}

__m128i LoadShorts(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The four lanes of each of r, g and b added up, as r g b 0.
__m128i SumLanes(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg = _mm_add_epi32(_mm_unpacklo_epi32(r, g), _mm_unpackhi_epi32(r, g));
  const __m128i b0 = _mm_add_epi32(_mm_unpacklo_epi32(b, zero), _mm_unpackhi_epi32(b, zero));
  return _mm_add_epi32(_mm_unpacklo_epi64(rg, b0), _mm_unpackhi_epi64(rg, b0));
}

}  // namespace

struct WindowResampler::State {
  AxisTable columns;
  AxisTable rows;
  int64_t arriving_width = 0;
  int64_t arriving_height = 0;
  int64_t column_begin = 0;  // the arriving columns that feed the window
  int64_t column_end = 0;
  int64_t row_begin = 0;  // the arriving rows that feed the window
  int64_t row_end = 0;
  int64_t next_row = 0;  // index of the next arriving row

  std::vector<uint16_t> row_sums;  // the current box of rows, summed (rows.box > 1 only)
  // Without boxes both passes are in integers: `planes` holds the needed columns of a row split
  // by channel, with room for the last reads, and `short_ring` replaces `ring`.
  bool integer_passes = false;
  ShortWeights short_weights;      // of the columns
  ShortWeights short_row_weights;  // of the rows
  std::vector<int16_t> planes;
  int64_t plane = 0;
  std::vector<int16_t> short_ring;
  std::vector<const int16_t*> short_tap_rows;
  std::vector<float> boxed;        // one row of column boxes, RGB side by side
  std::vector<float> ring;         // horizontally filtered rows, `ring_rows` slots
  int64_t ring_rows = 0;
  int64_t ring_stride = 0;
  std::vector<const float*> tap_rows;  // the ring slots of one output row's taps, in order

  RgbImage image;
  int32_t next_output = 0;

  template <typename Sample>
  void BoxColumns(const Sample* row);
  void FilterColumns(int64_t box_row);
  void FilterColumnBytes(const uint8_t* row, int64_t box_row);
  void WriteReadyRows(int64_t box_row);
  void WriteRow(int32_t out_row);
  void WriteShortRow(int32_t out_row);
};

// Turns the needed columns of a row (or of a box of rows, summed) into column boxes.
template <typename Sample>
void WindowResampler::State::BoxColumns(const Sample* row) {
  if (columns.box == 1) {
    ToFloats(row, (column_end - column_begin) * 3, boxed.data());
    return;
  }
  float* out = boxed.data();
  for (int64_t b = columns.first; b < columns.end; ++b, out += 3) {
    const int64_t begin = b * columns.box;
    const int64_t stop = std::min(begin + columns.box, arriving_width);
    const Sample* p = row + (begin - column_begin) * 3;
    uint32_t red = 0, green = 0, blue = 0;
    for (int64_t x = begin; x < stop; ++x, p += 3) {
      red += p[0];
      green += p[1];
      blue += p[2];
    }
    out[0] = static_cast<float>(red);
    out[1] = static_cast<float>(green);
    out[2] = static_cast<float>(blue);
  }
}

void WindowResampler::State::FilterColumns(int64_t box_row) {
  float* out = ring.data() + ((box_row - rows.first) % ring_rows) * ring_stride;
  for (int64_t i = 0; i < image.width; ++i) {
    const float* w = columns.weights.data() + i * columns.stride;
    const float* in = boxed.data() + columns.start[i] * 3;
    const int64_t n = RoundUpToLanes(columns.taps[i]) * 3;
    Floats a{}, b{}, c{};
    for (int64_t t = 0; t < n; t += kPixelLanes) {
      a += Load<Floats>(in + t) * Load<Floats>(w + t);
      b += Load<Floats>(in + t + kLanes) * Load<Floats>(w + t + kLanes);
      c += Load<Floats>(in + t + 2 * kLanes) * Load<Floats>(w + t + 2 * kLanes);
    }
    FoldChannels(a, b, c, out + i * 3);
  }
}

void WindowResampler::State::FilterColumnBytes(const uint8_t* row, int64_t box_row) {
  int16_t* const red = planes.data();
  ToPlanes(row, column_end - column_begin, plane, red);
  const int16_t* const green = red + plane;
  const int16_t* const blue = green + plane;
  const int16_t* weights = short_weights.weights.data();
  const int64_t* const starts = columns.start.data();
  const int32_t* const taps = columns.taps.data();
  const int64_t stride = short_weights.stride;
  const __m128i half = _mm_set1_epi32(1 << (kWeightBits - kRingBits - 1));
  int16_t* out = short_ring.data() + ((box_row - rows.first) % ring_rows) * ring_stride;
  for (int32_t i = 0; i < image.width; ++i, weights += stride, out += 3) {
    const int64_t start = starts[i];
    __m128i r = _mm_setzero_si128(), g = r, b = r;
    for (int64_t t = 0; t < taps[i]; t += kShortLanes) {
      const __m128i weight = LoadShorts(weights + t);
      r = _mm_add_epi32(r, _mm_madd_epi16(LoadShorts(red + start + t), weight));
      g = _mm_add_epi32(g, _mm_madd_epi16(LoadShorts(green + start + t), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(LoadShorts(blue + start + t), weight));
    }
    const __m128i sums = _mm_srai_epi32(_mm_add_epi32(SumLanes(r, g, b), half),
                                        kWeightBits - kRingBits);
    int16_t rgb[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb), _mm_packs_epi32(sums, sums));
    std::memcpy(out, rgb, 3 * sizeof(int16_t));
  }
}

// Writes every output row whose last box row is `box_row` or earlier.
void WindowResampler::State::WriteReadyRows(int64_t box_row) {
  const int64_t arrived = box_row - rows.first + 1;
  while (next_output < image.height &&
         rows.start[next_output] + rows.taps[next_output] <= arrived) {
    if (integer_passes) {
      WriteShortRow(next_output++);
    } else {
      WriteRow(next_output++);
    }
  }
}

// Takes the taps two rows at a time: their values interleaved, one multiply-add weighs four
// values of both rows. An odd last tap is paired with a row of weight zero.
void WindowResampler::State::WriteShortRow(int32_t out_row) {
  const int16_t* w = short_row_weights.weights.data() + out_row * short_row_weights.stride;
  const int32_t taps = rows.taps[out_row];
  const int32_t pairs = (taps + 1) / 2;
  for (int32_t t = 0; t < 2 * pairs; ++t) {
    const int64_t slot = (rows.start[out_row] + std::min(t, taps - 1)) % ring_rows;
    short_tap_rows[t] = short_ring.data() + slot * ring_stride;
  }
  constexpr int kShift = kWeightBits + kRingBits;
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  uint8_t* out = image.Row(out_row);
  const int64_t n = int64_t{image.width} * 3;
  for (int64_t i = 0; i < n; i += 2 * kShortLanes) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (int32_t p = 0; p < pairs; ++p) {
      int32_t both;
      std::memcpy(&both, w + 2 * p, sizeof both);
      const __m128i weight = _mm_set1_epi32(both);
      const int16_t* upper = short_tap_rows[2 * p] + i;
      const int16_t* lower = short_tap_rows[2 * p + 1] + i;
      const __m128i upper0 = LoadShorts(upper), upper1 = LoadShorts(upper + kShortLanes);
      const __m128i lower0 = LoadShorts(lower), lower1 = LoadShorts(lower + kShortLanes);
      a = _mm_add_epi32(a, _mm_madd_epi16(_mm_unpacklo_epi16(upper0, lower0), weight));
      b = _mm_add_epi32(b, _mm_madd_epi16(_mm_unpackhi_epi16(upper0, lower0), weight));
      c = _mm_add_epi32(c, _mm_madd_epi16(_mm_unpacklo_epi16(upper1, lower1), weight));
      d = _mm_add_epi32(d, _mm_madd_epi16(_mm_unpackhi_epi16(upper1, lower1), weight));
    }
    auto scaled = [&](__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, half), kShift); };
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(scaled(a), scaled(b)),
                                           _mm_packs_epi32(scaled(c), scaled(d)));
    uint8_t block[2 * kShortLanes];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), bytes);
    std::memcpy(out + i, block, std::min<int64_t>(2 * kShortLanes, n - i));
  }
}

// Works through the row a block of four vectors at a time, each summed over all its taps in
// registers.
void WindowResampler::State::WriteRow(int32_t out_row) {
  const float* w = rows.weights.data() + static_cast<size_t>(out_row) * rows.stride;
  const int32_t taps = rows.taps[out_row];
  for (int32_t t = 0; t < taps; ++t) {
    tap_rows[t] = ring.data() + ((rows.start[out_row] + t) % ring_rows) * ring_stride;
  }
  uint8_t* out = image.Row(out_row);
  const int64_t n = int64_t{image.width} * 3;
  for (int64_t i = 0; i < n; i += kRowBlock) {
    Floats a{}, b{}, c{}, d{};
    for (int32_t t = 0; t < taps; ++t) {
      const float* in = tap_rows[t] + i;
      const Floats weight = Floats{} + w[t];
      a += Load<Floats>(in) * weight;
      b += Load<Floats>(in + kLanes) * weight;
      c += Load<Floats>(in + 2 * kLanes) * weight;
      d += Load<Floats>(in + 3 * kLanes) * weight;
    }
    float block[kRowBlock];
    Store(block, a);
    Store(block + kLanes, b);
    Store(block + 2 * kLanes, c);
    Store(block + 3 * kLanes, d);
    const int64_t count = std::min(kRowBlock, n - i);
    for (int64_t k = 0; k < count; ++k) out[i + k] = ToByte(block[k]);
  }
}

WindowResampler::WindowResampler(const ResampleWindow& window) : window_(window) {}
WindowResampler::~WindowResampler() = default;

bool WindowResampler::Start(const PictureLayout& layout) {
  state_.reset();
  const ResampleWindow& window = window_;
  const int s = layout.shrink;
  if (layout.channels != 3 || layout.width < 1 || layout.height < 1 || layout.width > kMaxImageSide ||
      layout.height > kMaxImageSide || (s != 1 && s != 2 && s != 4 && s != 8) ||
      layout.rows_width != (layout.width + s - 1) / s ||
      layout.rows_height != (layout.height + s - 1) / s) {
    return false;
  }
  if (window.width < 1 || window.height < 1 || window.x < 0 || window.y < 0 ||
      window.scaled_width < window.width || window.scaled_height < window.height ||
      window.x > window.scaled_width - window.width ||
      window.y > window.scaled_height - window.height) {
    return false;
  }
  auto state = std::make_unique<State>();
  State& st = *state;
  if (!BuildAxis(layout.width, s, layout.rows_width, window.scaled_width, window.x, window.width,
                 3, st.columns) ||
      !BuildAxis(layout.height, s, layout.rows_height, window.scaled_height, window.y,
                 window.height, 1, st.rows)) {
    return false;
  }
  st.arriving_width = layout.rows_width;
  st.arriving_height = layout.rows_height;
  st.column_begin = st.columns.first * st.columns.box;
  st.column_end = std::min(st.columns.end * st.columns.box, st.arriving_width);
  st.row_begin = st.rows.first * st.rows.box;
  st.row_end = std::min(st.rows.end * st.rows.box, st.arriving_height);
  if (st.rows.box > 1) st.row_sums.resize((st.column_end - st.column_begin) * 3);
  st.ring_rows = st.rows.max_taps;
  st.ring_stride = (int64_t{3} * window.width + kRowBlock - 1) / kRowBlock * kRowBlock;
  st.integer_passes = st.columns.box == 1 && st.rows.box == 1 &&
                      BuildShortWeights(st.columns, window.width, 3, st.short_weights) &&
                      BuildShortWeights(st.rows, window.height, 1, st.short_row_weights);
  if (st.integer_passes) {
    // The last eight taps of an output may reach up to seven values past its last tap.
    st.plane = st.column_end - st.column_begin + kShortLanes;
    st.planes.assign(3 * st.plane, 0);
    // Rows are read in whole blocks of 16 values; the values past the window's stay zero.
    st.short_ring.assign(st.ring_rows * st.ring_stride, 0);
    st.short_tap_rows.resize(st.ring_rows + 1);
  } else {
    st.ring.assign(st.ring_rows * st.ring_stride, 0.0f);
    st.tap_rows.resize(st.ring_rows);
    // The filter reads whole vectors, up to kLanes - 1 taps past the last box; those stay zero.
    st.boxed.assign((st.columns.end - st.columns.first + kLanes) * 3, 0.0f);
  }
  if (!st.image.Allocate(window.width, window.height)) return false;
  state_ = std::move(state);
  return true;
}

void WindowResampler::PutRow(const uint8_t* rgb) {
  if (!state_) return;
  State& st = *state_;
  const int64_t y = st.next_row++;
  if (y < st.row_begin || y >= st.row_end) return;
  const uint8_t* needed = rgb + st.column_begin * 3;
  const int64_t box_row = y / st.rows.box;
  if (st.integer_passes) {
    st.FilterColumnBytes(needed, box_row);
    st.WriteReadyRows(box_row);
    return;
  }
  if (st.rows.box == 1) {
    st.BoxColumns(needed);
  } else {
    const int64_t n = (st.column_end - st.column_begin) * 3;
    if (y % st.rows.box == 0) {
      SumRow<true>(needed, n, st.row_sums.data());
    } else {
      SumRow<false>(needed, n, st.row_sums.data());
    }
    const int64_t box_end = std::min((box_row + 1) * st.rows.box, st.arriving_height);
    if (y + 1 < box_end) return;
    st.BoxColumns(st.row_sums.data());
  }
  st.FilterColumns(box_row);
  st.WriteReadyRows(box_row);
}

std::optional<RgbImage> WindowResampler::Finish() {
  std::optional<RgbImage> result;
  if (state_ && state_->next_output == state_->image.height) result = std::move(state_->image);
  state_.reset();
  return result;
}

}  // namespace pixnib
