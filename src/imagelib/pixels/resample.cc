// Lanczos-3 resampling in two separable passes. Each axis gets one table, computed at Start, that
// gives every output pixel of the window its first input pixel and its normalised weights; the
// arriving rows that the window needs go into a ring, and an output row is made and handed on as
// soon as its last input row is in.
//
// A downscale by a ratio r of 2 * kBoxGap or more first averages the arriving pixels over boxes
// of k x k, k = floor(r / kBoxGap). The box costs about one vector addition per 16 arriving bytes
// and leaves the Lanczos filter a ratio of 4 to 6 (24 to 36 taps) instead of 6 r taps. Measured on
// photographs against a many-lobed sinc, the box loses at most 0.3 dB of PSNR to Lanczos run on
// every pixel; a gap of 2 or 3 would lose up to 1.5 or 0.6 dB for little extra speed. Against
// Lanczos-3 run on every pixel, the result stays within 2 levels (and above 50 dB) on photographs.
//
// Both passes work in integers with 14-bit weights rounded so that they still add up to exactly
// one. The vertical pass (resample_rows.h) runs first, on a ring of the arriving rows widened to
// 16 bits, once per output row; the horizontal pass (resample_columns.h) then runs on the 16-bit
// values it made (6 fractional bits). A vertical tap costs about a quarter of a horizontal one
// (whole rows are weighed at once), and this order leaves the horizontal pass only the output
// rows. The integers' roundings add about 0.02 of a level (rms) to the error of float passes. Box averages are rounded to bytes, half to even so that they carry no bias, which adds
// under 0.15 of a level (rms) after the filter has spread them. The vector width is chosen once
// per picture, as the machine has it: AVX2 or SSE2, which give the same values.
//
// Float passes (horizontal first, on a ring of filtered rows) remain for weights that would not
// fit in 16 bits, which a Lanczos-3 table never has; they use the compiler's generic vector types,
// which run as SIMD at -O2 without target flags.
#include "imagelib/pixels/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "imagelib/pixels/resample_columns.h"
#include "imagelib/pixels/resample_rows.h"
#include "imagelib/pixels/resample_weights.h"

namespace pixnib {
namespace {

using Floats [[gnu::vector_size(16)]] = float;
using Ints4 [[gnu::vector_size(16)]] = int32_t;
using Shorts8 [[gnu::vector_size(16)]] = uint16_t;
using Bytes16 [[gnu::vector_size(16)]] = uint8_t;
constexpr int64_t kLanes = sizeof(Floats) / sizeof(float);
static_assert(kLanes == kFloatLanes);
// Pixels are RGB floats side by side, so three vectors hold four whole pixels.
constexpr int64_t kPixelLanes = 3 * kLanes;
// The vertical pass takes a row this many floats at a time.
constexpr int64_t kRowBlock = 4 * kLanes;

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

uint8_t ToByte(float v) {
  v += 0.5f;
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// Divides box sums (below 2^24) by a box's pixel count (up to kMaxBox^2 = 2^16) with one
// multiplication: floor(sum * ceil(2^40 / pixels) / 2^40) is exactly floor(sum / pixels), since the
// reciprocal's excess moves the quotient by under 2^24 / 2^40 <= 1 / pixels.
struct BoxDivisor {
  explicit BoxDivisor(int64_t count)
      : reciprocal(((uint64_t{1} << 40) + static_cast<uint64_t>(count) - 1) /
                   static_cast<uint64_t>(count)),
        pixels(static_cast<uint32_t>(count)) {}
  uint64_t reciprocal;
  uint32_t pixels;
};

// The average rounded half to even: rounding halves up would raise every box by an eighth of a
// level on average.
uint8_t Average(uint32_t sum, const BoxDivisor& box) {
  auto quotient = static_cast<uint32_t>((sum * box.reciprocal) >> 40);
  const uint32_t twice_rest = 2 * (sum - quotient * box.pixels);
  if (twice_rest > box.pixels || (twice_rest == box.pixels && (quotient & 1) != 0)) ++quotient;
  return static_cast<uint8_t>(quotient);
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
  bool boxes = false;    // a box of more than one pixel on either axis
  std::vector<uint16_t> row_sums;  // the current box of rows, summed (boxes only)

  int64_t ring_rows = 0;
  int64_t ring_stride = 0;
  // The integer passes: a ring of the arriving rows' needed boxes as the vertical pass reads them
  // (averaged to bytes first when boxes are bigger than a pixel), and that pass's output row.
  bool integer_passes = false;
  ColumnPass column_pass;
  RowPass row_pass;
  std::vector<int16_t> short_ring;
  std::vector<const int16_t*> short_tap_rows;
  std::vector<uint8_t> averages;  // one row of box averages
  std::vector<int16_t> filtered;
  // The float passes.
  std::vector<float> boxed;  // one row of column boxes, RGB side by side
  std::vector<float> ring;
  std::vector<const float*> tap_rows;  // the ring slots of one output row's taps, in order

  int32_t width = 0;  // of the window
  int32_t height = 0;
  RowSink* out = nullptr;
  std::vector<uint8_t> made_row;  // the row being made, handed to `out` when done
  int32_t next_output = 0;

  int16_t* ShortSlot(int64_t box_row);
  void AverageBoxes(int64_t rows_in_box, uint8_t* out);
  void BoxFloats(int64_t rows_in_box);
  void FilterColumns(int64_t box_row);
  void WriteReadyRows(int64_t box_row);
  void WriteRow(int32_t out_row);
  void WriteShortRow(int32_t out_row);
};

int16_t* WindowResampler::State::ShortSlot(int64_t box_row) {
  return short_ring.data() + ((box_row - rows.first) % ring_rows) * ring_stride;
}

// The column boxes of the summed rows, averaged to bytes.
void WindowResampler::State::AverageBoxes(int64_t rows_in_box, uint8_t* out) {
  const BoxDivisor full(columns.box * rows_in_box);
  for (int64_t b = columns.first; b < columns.end; ++b, out += 3) {
    const int64_t begin = b * columns.box;
    const int64_t stop = std::min(begin + columns.box, arriving_width);
    const uint16_t* p = row_sums.data() + (begin - column_begin) * 3;
    uint32_t red = 0, green = 0, blue = 0;
    for (int64_t x = begin; x < stop; ++x, p += 3) {
      red += p[0];
      green += p[1];
      blue += p[2];
    }
    const BoxDivisor divisor =
        stop - begin == columns.box ? full : BoxDivisor((stop - begin) * rows_in_box);
    out[0] = Average(red, divisor);
    out[1] = Average(green, divisor);
    out[2] = Average(blue, divisor);
  }
}

// The column boxes of the summed rows, averaged, for the float passes.
void WindowResampler::State::BoxFloats(int64_t rows_in_box) {
  float* out = boxed.data();
  for (int64_t b = columns.first; b < columns.end; ++b, out += 3) {
    const int64_t begin = b * columns.box;
    const int64_t stop = std::min(begin + columns.box, arriving_width);
    const uint16_t* p = row_sums.data() + (begin - column_begin) * 3;
    uint32_t red = 0, green = 0, blue = 0;
    for (int64_t x = begin; x < stop; ++x, p += 3) {
      red += p[0];
      green += p[1];
      blue += p[2];
    }
    const auto pixels = static_cast<float>((stop - begin) * rows_in_box);
    out[0] = static_cast<float>(red) / pixels;
    out[1] = static_cast<float>(green) / pixels;
    out[2] = static_cast<float>(blue) / pixels;
  }
}

void WindowResampler::State::FilterColumns(int64_t box_row) {
  float* out = ring.data() + ((box_row - rows.first) % ring_rows) * ring_stride;
  for (int64_t i = 0; i < width; ++i) {
    const float* w = columns.weights.data() + i * columns.stride;
    const float* in = boxed.data() + columns.start[i] * 3;
    const int64_t n = (columns.taps[i] + kLanes - 1) / kLanes * kLanes * 3;
    Floats a{}, b{}, c{};
    for (int64_t t = 0; t < n; t += kPixelLanes) {
      a += Load<Floats>(in + t) * Load<Floats>(w + t);
      b += Load<Floats>(in + t + kLanes) * Load<Floats>(w + t + kLanes);
      c += Load<Floats>(in + t + 2 * kLanes) * Load<Floats>(w + t + 2 * kLanes);
    }
    FoldChannels(a, b, c, out + i * 3);
  }
}

// Writes and hands on every output row whose last box row is `box_row` or earlier.
void WindowResampler::State::WriteReadyRows(int64_t box_row) {
  const int64_t arrived = box_row - rows.first + 1;
  while (next_output < height && rows.start[next_output] + rows.taps[next_output] <= arrived) {
    if (integer_passes) {
      WriteShortRow(next_output++);
    } else {
      WriteRow(next_output++);
    }
    out->PutRow(made_row.data());
  }
}

void WindowResampler::State::WriteShortRow(int32_t out_row) {
  const int32_t taps = rows.taps[out_row];
  for (int32_t t = 0; t < taps; ++t) {
    short_tap_rows[t] = short_ring.data() + ((rows.start[out_row] + t) % ring_rows) * ring_stride;
  }
  row_pass.Run(out_row, short_tap_rows.data(), (columns.end - columns.first) * 3, filtered.data());
  column_pass.Run(filtered.data(), made_row.data());
}

// Works through the row a block of four vectors at a time, each summed over all its taps in
// registers.
void WindowResampler::State::WriteRow(int32_t out_row) {
  const float* w = rows.weights.data() + static_cast<size_t>(out_row) * rows.stride;
  const int32_t taps = rows.taps[out_row];
  for (int32_t t = 0; t < taps; ++t) {
    tap_rows[t] = ring.data() + ((rows.start[out_row] + t) % ring_rows) * ring_stride;
  }
  uint8_t* out = made_row.data();
  const int64_t n = int64_t{width} * 3;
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

WindowResampler::WindowResampler(const ResampleWindow& window, ResampleKernels kernels)
    : window_(window), kernels_(kernels) {}
WindowResampler::WindowResampler(const ResampleWindow& window, RowSink& out,
                                 ResampleKernels kernels)
    : window_(window), kernels_(kernels), out_(&out) {}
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
  // The columns' float weights once a tap for the integer passes; three times (one a channel) for
  // the float passes, which are built only where the integer ones cannot be.
  auto build_columns = [&](int repeat) {
    st.columns = AxisTable();
    return BuildAxis(layout.width, s, layout.rows_width, window.scaled_width, window.x,
                     window.width, repeat, st.columns);
  };
  if (!build_columns(1) ||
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
  st.boxes = st.columns.box > 1 || st.rows.box > 1;
  if (st.boxes) st.row_sums.resize((st.column_end - st.column_begin) * 3);
  st.ring_rows = st.rows.max_taps;
  const ResampleKernels kernels = UsableResampleKernels(kernels_);
  const int64_t boxes = st.columns.end - st.columns.first;
  st.integer_passes = st.column_pass.Build(st.columns, window.width, boxes, kernels) &&
                      st.row_pass.Build(st.rows, window.height, kernels);
  if (!st.integer_passes && !build_columns(3)) return false;
  if (st.integer_passes) {
    // Whole blocks for the vertical pass; the values past the boxes' stay zero.
    st.ring_stride = (boxes * 3 + RowPass::kBlock - 1) / RowPass::kBlock * RowPass::kBlock;
    st.short_ring.assign(st.ring_rows * st.ring_stride, 0);
    st.short_tap_rows.resize(st.ring_rows);
    if (st.boxes) st.averages.resize(boxes * 3);
    st.filtered.assign(st.ring_stride + st.column_pass.overread(), 0);
  } else {
    st.ring_stride = (int64_t{3} * window.width + kRowBlock - 1) / kRowBlock * kRowBlock;
    st.ring.assign(st.ring_rows * st.ring_stride, 0.0f);
    st.tap_rows.resize(st.ring_rows);
    // The filter reads whole vectors, up to kLanes - 1 taps past the last box; those stay zero.
    st.boxed.assign((boxes + kLanes) * 3, 0.0f);
  }
  st.width = window.width;
  st.height = window.height;
  // Room for whole blocks of the float passes and the byte the integer ones write past the end.
  st.made_row.resize((int64_t{3} * window.width + kRowBlock) / kRowBlock * kRowBlock);
  st.out = out_ != nullptr ? out_ : &kept_;
  if (!st.out->Start(PictureLayout{window.width, window.height, window.width, window.height, 1})) {
    return false;
  }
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
  if (!st.boxes) {
    if (st.integer_passes) {
      st.row_pass.Widen(needed, (st.column_end - st.column_begin) * 3, st.ShortSlot(box_row));
    } else {
      ToFloats(needed, (st.column_end - st.column_begin) * 3, st.boxed.data());
      st.FilterColumns(box_row);
    }
    st.WriteReadyRows(box_row);
    return;
  }
  const int64_t n = (st.column_end - st.column_begin) * 3;
  if (y % st.rows.box == 0) {
    SumRow<true>(needed, n, st.row_sums.data());
  } else {
    SumRow<false>(needed, n, st.row_sums.data());
  }
  const int64_t box_begin = box_row * st.rows.box;
  const int64_t box_end = std::min(box_begin + st.rows.box, st.arriving_height);
  if (y + 1 < box_end) return;
  if (st.integer_passes) {
    st.AverageBoxes(box_end - box_begin, st.averages.data());
    st.row_pass.Widen(st.averages.data(), std::ssize(st.averages), st.ShortSlot(box_row));
  } else {
    st.BoxFloats(box_end - box_begin);
    st.FilterColumns(box_row);
  }
  st.WriteReadyRows(box_row);
}

bool WindowResampler::Complete() const {
  return state_ != nullptr && state_->next_output == state_->height;
}

std::optional<RgbImage> WindowResampler::Finish() {
  std::optional<RgbImage> result;
  if (out_ == nullptr && Complete()) result = std::move(kept_.image);
  state_.reset();
  kept_.image = RgbImage();
  return result;
}

bool WindowResampler::KeptWindow::Start(const PictureLayout& layout) {
  next_row = 0;
  return image.Allocate(static_cast<int32_t>(layout.width), static_cast<int32_t>(layout.height));
}

void WindowResampler::KeptWindow::PutRow(const uint8_t* rgb) {
  std::memcpy(image.Row(next_row++), rgb, static_cast<size_t>(image.width) * 3);
}

}  // namespace pixnib
