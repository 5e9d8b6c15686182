#include "support/giflib_decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "imagelib/codecs/input_reader.h"

namespace pixnib {
namespace {

// Interlaced frames: the first row and the row step of each of the four passes.
constexpr int kPassFirstRow[4] = {0, 4, 2, 1};
constexpr int kPassRowStep[4] = {8, 8, 4, 2};

// giflib's input function: fewer bytes than asked for is giflib's sign of a short read, which fails
// the step that asked.
int ReadFromReader(GifFileType* gif, GifByteType* out, int length) noexcept {
  if (length <= 0) return 0;
  return static_cast<int>(
      static_cast<InputReader*>(gif->UserData)->Read(out, static_cast<size_t>(length)));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

// Reads one extension; a graphic control block sets the transparent index of the next frame.
bool ReadExtension(GifFileType* gif, int& transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    transparent_index = (block[1] & 0x01) != 0 ? block[4] : -1;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// Skips to the first frame's descriptor and reads it; false if there is none.
bool ReadFirstFrameHeader(GifFileType* gif, int& transparent_index) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) != GIF_ERROR;
    if (type != EXTENSION_RECORD_TYPE || !ReadExtension(gif, transparent_index)) return false;
  }
}

// 256 entries, so that any index is safe: entries past the colour table are black.
using Palette = std::array<uint8_t, 256 * 3>;

Palette MakePalette(const ColorMapObject& map) {
  Palette palette{};
  const int count = std::clamp(map.ColorCount, 0, 256);
  for (int i = 0; i < count; ++i) {
    palette[i * 3] = map.Colors[i].Red;
    palette[i * 3 + 1] = map.Colors[i].Green;
    palette[i * 3 + 2] = map.Colors[i].Blue;
  }
  return palette;
}

void PaintIndices(const GifPixelType* indices, int count, const Palette& palette,
                  int transparent_index, uint8_t* rgb) {
  for (int x = 0; x < count; ++x, rgb += 3) {
    if (indices[x] == transparent_index) {
      std::memset(rgb, 255, 3);
    } else {
      std::memcpy(rgb, &palette[indices[x] * 3], 3);
    }
  }
}

// The frame's rows in picture order: read one at a time, or, for an interlaced frame, all at once
// since its rows arrive out of order.
class FrameRows {
 public:
  FrameRows(GifFileType* gif, int width, int height, bool interlaced)
      : gif_(gif), width_(width), height_(height), interlaced_(interlaced) {}

  bool Prepare() {
    if (!interlaced_) {
      indices_.assign(static_cast<size_t>(width_), 0);
      return true;
    }
    indices_.assign(static_cast<size_t>(width_) * height_, 0);
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kPassFirstRow[pass]; y < height_; y += kPassRowStep[pass]) {
        if (DGifGetLine(gif_, RowAt(y), width_) == GIF_ERROR) return false;
      }
    }
    return true;
  }

  // Row y of the frame; rows are asked for in order.
  const GifPixelType* Next(int y) {
    if (interlaced_) return RowAt(y);
    return DGifGetLine(gif_, indices_.data(), width_) == GIF_ERROR ? nullptr : indices_.data();
  }

 private:
  GifPixelType* RowAt(int y) { return indices_.data() + static_cast<size_t>(y) * width_; }

  GifFileType* gif_;
  int width_;
  int height_;
  bool interlaced_;
  std::vector<GifPixelType> indices_;
};

// The picture is the first frame on a white logical screen; transparent pixels stay white. The
// input is not read past the first frame.
class GiflibDecoder final : public PictureDecoder {
 public:
  explicit GiflibDecoder(InputReader& reader) : reader_(reader) {}

  bool ReadHeader(PictureHeader& header) override;
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  InputReader& reader_;
  GifFile gif_;
  DecodeStep step_ = DecodeStep::kHeader;
  int transparent_index_ = -1;
  int64_t width_ = 0;  // the screen, widened where the first frame would not fit
  int64_t height_ = 0;
};

bool GiflibDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  int error = 0;
  gif_.reset(DGifOpen(&reader_, ReadFromReader, &error));
  if (!gif_ || !ReadFirstFrameHeader(gif_.get(), transparent_index_)) return false;
  const GifImageDesc& frame = gif_->Image;
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
  if (map == nullptr || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
    return false;
  }
  width_ = std::max<int64_t>(gif_->SWidth, int64_t{frame.Left} + frame.Width);
  height_ = std::max<int64_t>(gif_->SHeight, int64_t{frame.Top} + frame.Height);
  if (width_ * height_ > kMaxPicturePixels) return false;
  step_ = DecodeStep::kRows;
  header = PictureHeader{};
  header.width = width_;
  header.height = height_;
  return true;
}

bool GiflibDecoder::DecodeRows(int, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  if (target.eight_bit() == nullptr) return false;
  RowSink& sink = *target.eight_bit();
  const GifImageDesc& frame = gif_->Image;
  const Palette palette =
      MakePalette(frame.ColorMap != nullptr ? *frame.ColorMap : *gif_->SColorMap);
  std::vector<uint8_t> white_row(static_cast<size_t>(width_) * 3, 255);
  std::vector<uint8_t> frame_row(static_cast<size_t>(width_) * 3, 255);
  // The sink first: one that refuses the picture (the fuzz targets' refuses large ones) costs no
  // reading of an interlaced frame whole.
  if (!sink.Start(PictureLayout{width_, height_, width_, height_, 1})) return false;
  FrameRows rows(gif_.get(), frame.Width, frame.Height, frame.Interlace);
  if (!rows.Prepare()) return false;
  for (int64_t y = 0; y < height_; ++y) {
    if (y < frame.Top || y >= int64_t{frame.Top} + frame.Height) {
      sink.PutRow(white_row.data());
      continue;
    }
    const GifPixelType* indices = rows.Next(static_cast<int>(y - frame.Top));
    if (indices == nullptr) return false;
    PaintIndices(indices, frame.Width, palette, transparent_index_,
                 frame_row.data() + static_cast<size_t>(frame.Left) * 3);
    sink.PutRow(frame_row.data());
  }
  return true;
}

}  // namespace

std::unique_ptr<PictureDecoder> MakeGiflibDecoder(InputReader& reader) {
  return std::make_unique<GiflibDecoder>(reader);
}

}  // namespace pixnib
