#include "imagelib/codecs/png/png_adam7.h"

#include <algorithm>
#include <cstdint>

#include "imagelib/codecs/crc32.h"

namespace pixnib::png {
namespace {

// The first read inflates this much at a time: ISA-L copies its 32 KiB of history at the end of
// every call, so fewer, larger calls copy less.
constexpr size_t kScanBytes = 1024 * 1024;
// A pass's row is expanded this many pixels at a time (a multiple of 8, so that each run starts
// at a byte) before its pixels are spread over the output row.
constexpr size_t kSpreadPixels = 4096;

int64_t PassSize(int64_t size, int first, int step) {
  return size > first ? (size - first + step - 1) / step : 0;
}

}  // namespace

Adam7Rows::Adam7Rows(const Header& header, const RowExpander& expander, InputReader& input)
    : header_(header), expander_(expander) {
  static constexpr Step kSteps[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  passes_.reserve(7);
  for (const Step& step : kSteps) {
    Pass& pass = *passes_.emplace_back(std::make_unique<Pass>(input));
    pass.step = step;
    pass.width = PassSize(header.width, step.x0, step.dx);
    pass.height = PassSize(header.height, step.y0, step.dy);
    if (pass.width == 0 || pass.height == 0) continue;
    const size_t row_bytes = header.RowBytes(pass.width);
    pass.bytes = (row_bytes + 1) * static_cast<uint64_t>(pass.height);
    pass.rows.emplace(row_bytes, header.PixelBytes(), pass.height);
  }
}

// Inflates the passes one after the other, noting where each starts and the CRC of its bytes,
// then reads the image data to its end as the plain path does.
bool Adam7Rows::ScanPasses(ImageData& data) {
  uint64_t total = 0;
  for (const auto& pass : passes_) total += pass->bytes;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(total, kScanBytes)));
  for (const auto& pass : passes_) {
    if (pass->bytes == 0) continue;
    // The inflater has taken every byte before the reader's position, or holds it.
    if (!pass->data.Resume(data.state(), data.position(), data.chunk_left())) return false;
    uint32_t crc = 0;
    for (uint64_t left = pass->bytes; left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
      if (!data.Inflate(scratch.data(), piece)) return false;
      crc = Crc32(crc, scratch.data(), piece);
      left -= piece;
    }
    pass->data.Expect(pass->bytes, crc);
  }
  return data.Finish();
}

// Each output row takes its pixels from the one to four passes that hold pixels of it: a pass
// that spans the row (the seventh) is expanded straight into it, the others through `spread`.
template <typename Sample>
bool Adam7Rows::Decode(BasicRowSink<Sample>& sink) {
  std::vector<Sample> row(static_cast<size_t>(header_.width) * 3);
  std::vector<Sample> spread(std::min(static_cast<size_t>(header_.width), kSpreadPixels) * 3);
  for (int64_t y = 0; y < header_.height; ++y) {
    for (const auto& pass : passes_) {
      if (!pass->HoldsRow(y)) continue;
      const uint8_t* samples = nullptr;
      if (!pass->rows->Next(pass->data, samples)) return false;
      const size_t count = static_cast<size_t>(pass->width);
      if (pass->step.dx == 1) {
        expander_.Expand(samples, count, row.data());
        continue;
      }
      const size_t dx = static_cast<size_t>(pass->step.dx);
      for (size_t first = 0; first < count; first += kSpreadPixels) {
        const size_t run = std::min(kSpreadPixels, count - first);
        expander_.Expand(samples + header_.RowBytes(static_cast<int64_t>(first)), run,
                         spread.data());
        Sample* out = &row[3 * (static_cast<size_t>(pass->step.x0) + first * dx)];
        for (size_t i = 0; i < run; ++i, out += 3 * dx) std::copy_n(&spread[3 * i], 3, out);
      }
    }
    sink.PutRow(row.data());
  }
  return true;
}

template bool Adam7Rows::Decode(BasicRowSink<uint8_t>& sink);
template bool Adam7Rows::Decode(BasicRowSink<uint16_t>& sink);

}  // namespace pixnib::png
