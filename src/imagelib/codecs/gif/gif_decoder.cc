#include "imagelib/codecs/gif/gif_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "imagelib/codecs/gif/lzw_decoder.h"
#include "imagelib/codecs/positioned_reader.h"
#include "imagelib/codecs/input_reader.h"

namespace pixnib {
namespace {

// Each decoder of an interlaced frame reads the file through a window of its own, so that the four
// take turns on the one reader without reading the same bytes again and again.
constexpr size_t kPassWindowSize = 32 * 1024;

constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kHasColourTable = 0x80;
constexpr uint8_t kInterlaced = 0x40;
constexpr int kMaxMinCodeSize = 8;

bool ReadBytes(InputReader& reader, uint8_t* out, size_t count) {
  return reader.Read(out, count) == count;
}

bool ReadWord(InputReader& reader, int& word) {
  uint8_t bytes[2];
  if (!ReadBytes(reader, bytes, 2)) return false;
  word = bytes[0] | bytes[1] << 8;
  return true;
}

// 256 entries, so that any index is safe: entries past the colour table are black.
using Palette = std::array<uint8_t, 256 * 3>;

// Reads a colour table of 2^(bits + 1) entries when `flags` says there is one.
bool ReadColourTable(InputReader& reader, uint8_t flags, bool& present, Palette& palette) {
  present = (flags & kHasColourTable) != 0;
  palette = {};
  return !present || ReadBytes(reader, palette.data(), size_t{3} << ((flags & 0x07) + 1));
}

// Reads one extension; a graphic control block sets the transparent index of the next frame.
bool ReadExtension(InputReader& reader, int& transparent_index) {
  uint8_t label = 0;
  if (!ReadBytes(reader, &label, 1)) return false;
  std::array<uint8_t, 255> block;
  for (bool first = true;; first = false) {
    uint8_t size = 0;
    if (!ReadBytes(reader, &size, 1)) return false;
    if (size == 0) return true;
    if (!ReadBytes(reader, block.data(), size)) return false;
    if (first && label == kGraphicControlLabel && size >= 4) {
      transparent_index = (block[0] & 0x01) != 0 ? block[3] : -1;
    }
  }
}

struct FrameHeader {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int min_code_size = 0;
  uint64_t data_position = 0;  // of the first sub-block
};

// The four passes of an interlaced frame: their first rows and row steps.
constexpr int kPassFirstRow[4] = {0, 4, 2, 1};
constexpr int kPassRowStep[4] = {8, 8, 4, 2};

int PassOfRow(int row) {
  if (row % 8 == 0) return 0;
  if (row % 8 == 4) return 1;
  return row % 4 == 2 ? 2 : 3;
}

int64_t RowsInPass(int pass, int height) {
  const int first = kPassFirstRow[pass];
  return height > first ? (height - first + kPassRowStep[pass] - 1) / kPassRowStep[pass] : 0;
}

// The frame's rows of palette indices, asked for in picture order.
class FrameRows {
 public:
  virtual ~FrameRows() = default;
  virtual bool Row(int y, uint8_t* indices) = 0;
  // After the last row: the data must be complete, up to the empty sub-block that ends them.
  virtual bool Finish() = 0;
};

class PlainFrameRows final : public FrameRows {
 public:
  PlainFrameRows(InputReader& reader, const FrameHeader& frame)
      : input_(reader, 0), decoder_(input_), width_(frame.width) {
    LzwDecoder::Start(frame.min_code_size, frame.data_position, decoder_.state());
  }
  bool Row(int, uint8_t* indices) override { return decoder_.Decode(indices, width_); }
  bool Finish() override { return decoder_.Finish(); }

 private:
  PositionedReader input_;
  LzwDecoder decoder_;
  int width_;
};

// An interlaced frame without the frame: one decoder first runs through passes 1 to 3 without
// handing out pixels, and where each pass starts, its state becomes that pass's decoder. Then each
// row comes from the decoder of its pass, and each decoder reads only as far as its rows need.
// The data of passes 1 to 3 are read twice; a file that changes in between is caught when a
// pass's decoder, at its end, is not where the first run found the next pass to start.
class InterlacedFrameRows final : public FrameRows {
 public:
  InterlacedFrameRows(InputReader& reader, const FrameHeader& frame) : width_(frame.width) {
    for (int pass = 0; pass < 4; ++pass) {
      passes_[pass] = std::make_unique<Pass>(reader);
      passes_[pass]->rows = RowsInPass(pass, frame.height);
    }
    LzwDecoder::Start(frame.min_code_size, frame.data_position, passes_[3]->decoder.state());
  }

  // The first run: the last pass's decoder goes through the others, leaving each its start.
  bool FindPassStarts() {
    LzwDecoder& runner = passes_[3]->decoder;
    for (int pass = 0; pass < 3; ++pass) {
      passes_[pass]->decoder.state() = runner.state();
      passes_[pass]->start = MarkOf(runner.state());
      if (!runner.Skip(static_cast<size_t>(passes_[pass]->rows) * width_)) return false;
    }
    passes_[3]->start = MarkOf(runner.state());
    return true;
  }

  bool Row(int y, uint8_t* indices) override {
    return passes_[PassOfRow(y)]->decoder.Decode(indices, width_);
  }

  bool Finish() override {
    int last = 3;
    while (last > 0 && passes_[last]->rows == 0) --last;
    for (int pass = 0; pass < last; ++pass) {
      if (passes_[pass]->rows > 0 &&
          MarkOf(passes_[pass]->decoder.state()) != passes_[pass + 1]->start) {
        return false;
      }
    }
    return passes_[last]->decoder.Finish();
  }

 private:
  // Where a decoder is in the data, and a checksum of all it read to get there.
  struct Mark {
    uint64_t position;
    uint32_t crc;
    int block_next;
    int bit_count;
    int pending_left;
    int running_code;
    bool operator==(const Mark&) const = default;
  };
  static Mark MarkOf(const LzwState& state) {
    return {state.position,  state.crc,
            state.block_next, state.bit_count,
            state.pending_end - state.pending_begin, state.running_code};
  }

  struct Pass {
    explicit Pass(InputReader& reader) : input(reader, kPassWindowSize), decoder(input) {}
    PositionedReader input;
    LzwDecoder decoder;
    int64_t rows = 0;
    Mark start = {};
  };

  int width_;
  std::array<std::unique_ptr<Pass>, 4> passes_;
};

// Each colour as a 32-bit word whose first three bytes in memory are red, green and blue, the
// transparent index white; painted four bytes a pixel, three apart, the last pixel three bytes.
using PaintTable = std::array<uint32_t, 256>;

PaintTable MakePaintTable(const Palette& palette, int transparent_index) {
  PaintTable table;
  for (int i = 0; i < 256; ++i) {
    uint8_t rgbx[4] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2], 0};
    if (i == transparent_index) std::memset(rgbx, 255, 3);
    std::memcpy(&table[i], rgbx, 4);
  }
  return table;
}

// Each pixel is stored as 4 bytes, its fourth written over by the next pixel; four pixels a round
// keep the loop's own steps few beside the stores.
void PaintIndices(const uint8_t* indices, int count, const PaintTable& table, uint8_t* rgb) {
  int x = 0;
  for (; x + 4 < count; x += 4, rgb += 12) {
    std::memcpy(rgb, &table[indices[x]], 4);
    std::memcpy(rgb + 3, &table[indices[x + 1]], 4);
    std::memcpy(rgb + 6, &table[indices[x + 2]], 4);
    std::memcpy(rgb + 9, &table[indices[x + 3]], 4);
  }
  for (; x + 1 < count; ++x, rgb += 3) std::memcpy(rgb, &table[indices[x]], 4);
  std::memcpy(rgb, &table[indices[count - 1]], 3);
}

// The picture is the first frame on a white logical screen; transparent pixels stay white. The
// input is not read past the first frame.
class GifDecoder final : public PictureDecoder {
 public:
  explicit GifDecoder(InputReader& reader) : reader_(reader) {}

  bool ReadHeader(PictureHeader& header) override;
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  bool ReadScreen();
  bool ReadFirstFrame();

  InputReader& reader_;
  DecodeStep step_ = DecodeStep::kHeader;
  Palette palette_ = {};
  bool has_palette_ = false;
  int transparent_index_ = -1;
  FrameHeader frame_;
  int64_t width_ = 0;  // the screen, widened where the first frame would not fit
  int64_t height_ = 0;
};

// The signature's version is not checked, as giflib does not.
bool GifDecoder::ReadScreen() {
  uint8_t signature[6];
  uint8_t rest[3];
  int width = 0;
  int height = 0;
  if (!ReadBytes(reader_, signature, 6) || std::memcmp(signature, "GIF", 3) != 0 ||
      !ReadWord(reader_, width) || !ReadWord(reader_, height) || !ReadBytes(reader_, rest, 3) ||
      !ReadColourTable(reader_, rest[0], has_palette_, palette_)) {
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

// Skips to the first frame's descriptor and reads it, with its colour table and the LZW minimum
// code size; false if there is none.
bool GifDecoder::ReadFirstFrame() {
  for (;;) {
    uint8_t introducer = 0;
    if (!ReadBytes(reader_, &introducer, 1)) return false;
    if (introducer == kImageIntroducer) break;
    if (introducer != kExtensionIntroducer || !ReadExtension(reader_, transparent_index_)) {
      return false;
    }
  }
  uint8_t flags = 0;
  uint8_t min_code_size = 0;
  bool local_palette = false;
  Palette local = {};
  if (!ReadWord(reader_, frame_.left) || !ReadWord(reader_, frame_.top) ||
      !ReadWord(reader_, frame_.width) || !ReadWord(reader_, frame_.height) ||
      !ReadBytes(reader_, &flags, 1) || !ReadColourTable(reader_, flags, local_palette, local) ||
      !ReadBytes(reader_, &min_code_size, 1) || min_code_size > kMaxMinCodeSize) {
    return false;
  }
  if (local_palette) {
    palette_ = local;
    has_palette_ = true;
  }
  frame_.interlaced = (flags & kInterlaced) != 0;
  frame_.min_code_size = min_code_size;
  frame_.data_position = reader_.position();
  return true;
}

bool GifDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  if (!ReadScreen() || !ReadFirstFrame() || !has_palette_ || frame_.width == 0 ||
      frame_.height == 0) {
    return false;
  }
  width_ = std::max<int64_t>(width_, int64_t{frame_.left} + frame_.width);
  height_ = std::max<int64_t>(height_, int64_t{frame_.top} + frame_.height);
  if (width_ * height_ > kMaxPicturePixels) return false;
  step_ = DecodeStep::kRows;
  header = PictureHeader{};
  header.width = width_;
  header.height = height_;
  return true;
}

bool GifDecoder::DecodeRows(int, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  // A palette's colours are bytes: there are no 16-bit rows to give.
  if (target.eight_bit() == nullptr) return false;
  RowSink& sink = *target.eight_bit();
  std::unique_ptr<FrameRows> rows;
  if (frame_.interlaced) {
    auto interlaced = std::make_unique<InterlacedFrameRows>(reader_, frame_);
    if (!interlaced->FindPassStarts()) return false;
    rows = std::move(interlaced);
  } else {
    rows = std::make_unique<PlainFrameRows>(reader_, frame_);
  }
  const std::vector<uint8_t> white_row(static_cast<size_t>(width_) * 3, 255);
  std::vector<uint8_t> frame_row(static_cast<size_t>(width_) * 3, 255);
  const PaintTable paint = MakePaintTable(palette_, transparent_index_);
  std::vector<uint8_t> indices(static_cast<size_t>(frame_.width));
  if (!sink.Start(PictureLayout{width_, height_, width_, height_, 1})) return false;
  const int64_t frame_end = int64_t{frame_.top} + frame_.height;
  for (int64_t y = 0; y < height_; ++y) {
    if (y < frame_.top || y >= frame_end) {
      sink.PutRow(white_row.data());
      continue;
    }
    if (!rows->Row(static_cast<int>(y - frame_.top), indices.data())) return false;
    PaintIndices(indices.data(), frame_.width, paint,
                 frame_row.data() + static_cast<size_t>(frame_.left) * 3);
    sink.PutRow(frame_row.data());
  }
  return rows->Finish();
}

}  // namespace

std::unique_ptr<PictureDecoder> MakeGifDecoder(InputReader& reader) {
  return std::make_unique<GifDecoder>(reader);
}

}  // namespace pixnib
