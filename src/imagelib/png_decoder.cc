#include <spng.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imagelib/codecs.h"
#include "imagelib/mapped_file.h"

namespace pixnib {
namespace {

// Text and colour-profile chunks are cached by the decoder; a hostile file must not make it hold
// gigabytes of them.
constexpr size_t kMaxChunkBytes = size_t{64} << 20;

// A row is held in several forms at once (spng's current and previous scanlines, the decoded row,
// its RGB copy), each of up to 8 bytes a pixel: a picture within the pixel budget but only a few
// rows high must not need gigabytes for one row. Real pictures are far narrower.
constexpr int64_t kMaxRowPixels = kMaxPicturePixels / 32;

// Adam7: the first column and the column step of each pass.
constexpr uint32_t kPassFirstColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

struct SpngContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

bool TryResize(std::vector<uint8_t>& buffer, size_t size) {
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Straight alpha over white, rounded to nearest.
uint8_t OverWhite8(uint32_t value, uint32_t alpha) {
  return static_cast<uint8_t>((alpha * value + (255 - alpha) * 255 + 127) / 255);
}

// The same at 16 bits, with the reduction to 8 bits folded into one rounding.
uint8_t OverWhite16(uint64_t value, uint64_t alpha) {
  constexpr uint64_t kDivisor = uint64_t{65535} * 257;
  const uint64_t blended = alpha * value + (65535 - alpha) * 65535;  // 65535 * result16
  return static_cast<uint8_t>((2 * blended + kDivisor) / (2 * kDivisor));
}

// Converts the pixels first, first + step, ... of a decoded row to RGB on white.
void CompositeRow(const uint8_t* decoded, int format, uint32_t width, uint32_t first,
                  uint32_t step, uint8_t* rgb) {
  for (uint32_t x = first; x < width; x += step) {
    uint8_t* out = rgb + static_cast<size_t>(x) * 3;
    if (format == SPNG_FMT_RGB8) {
      std::memcpy(out, decoded + static_cast<size_t>(x) * 3, 3);
    } else if (format == SPNG_FMT_RGBA8) {
      const uint8_t* in = decoded + static_cast<size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) out[c] = OverWhite8(in[c], in[3]);
    } else {
      uint16_t in[4];
      std::memcpy(in, decoded + static_cast<size_t>(x) * 8, sizeof in);
      for (int c = 0; c < 3; ++c) out[c] = OverWhite16(in[c], in[3]);
    }
  }
}

// The narrowest decoder output that keeps every bit of the picture.
int OutputFormat(spng_ctx* ctx, const spng_ihdr& ihdr) {
  if (ihdr.bit_depth == 16) return SPNG_FMT_RGBA16;
  spng_trns trns;
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     spng_get_trns(ctx, &trns) == 0;
  return alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
}

bool StreamRows(spng_ctx* ctx, int format, const spng_ihdr& ihdr, std::vector<uint8_t>& decoded,
                RowSink& sink) {
  std::vector<uint8_t> rgb;
  if (!TryResize(rgb, static_cast<size_t>(ihdr.width) * 3)) return false;
  for (uint32_t y = 0; y < ihdr.height; ++y) {
    const int result = spng_decode_row(ctx, decoded.data(), decoded.size());
    if (result != 0 && (result != SPNG_EOI || y + 1 != ihdr.height)) return false;
    CompositeRow(decoded.data(), format, ihdr.width, 0, 1, rgb.data());
    sink.PutRow(rgb.data());
  }
  return true;
}

// Adam7 delivers every row several times, so the picture is gathered whole (as RGB, the smallest
// form) before it is streamed.
bool GatherInterlacedRows(spng_ctx* ctx, int format, const spng_ihdr& ihdr,
                          std::vector<uint8_t>& decoded, RowSink& sink) {
  const size_t rgb_row_bytes = static_cast<size_t>(ihdr.width) * 3;
  std::vector<uint8_t> picture;
  if (!TryResize(picture, rgb_row_bytes * ihdr.height)) return false;
  // The end shows either on the last row or when asking for the row after it, depending on
  // which passes the picture's size leaves empty.
  for (int result = 0; result == 0;) {
    spng_row_info info;
    result = spng_get_row_info(ctx, &info);
    if (result == SPNG_EOI) break;
    if (result != 0 || info.pass < 0 || info.pass > 6 || info.row_num >= ihdr.height) {
      return false;
    }
    result = spng_decode_row(ctx, decoded.data(), decoded.size());
    if (result != 0 && result != SPNG_EOI) return false;
    CompositeRow(decoded.data(), format, ihdr.width, kPassFirstColumn[info.pass],
                 kPassColumnStep[info.pass], picture.data() + rgb_row_bytes * info.row_num);
  }
  for (uint32_t y = 0; y < ihdr.height; ++y) sink.PutRow(picture.data() + rgb_row_bytes * y);
  return true;
}

}  // namespace

bool DecodePngBytes(const uint8_t* data, size_t size, RowSink& sink) {
  if (data == nullptr || size == 0) return false;
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx || spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), data, size) != 0) {
    return false;
  }
  spng_ihdr ihdr;
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return false;
  const int64_t width = ihdr.width;
  const int64_t height = ihdr.height;
  if (width <= 0 || height <= 0 || width * height > kMaxPicturePixels || width > kMaxRowPixels) {
    return false;
  }

  const int format = OutputFormat(ctx.get(), ihdr);
  size_t image_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), format, &image_bytes) != 0) return false;
  std::vector<uint8_t> decoded;
  if (!TryResize(decoded, image_bytes / ihdr.height)) return false;
  if (spng_decode_image(ctx.get(), nullptr, 0, format,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return false;
  }
  if (!sink.Start(PictureLayout{width, height, width, height, 1})) return false;
  return ihdr.interlace_method == SPNG_INTERLACE_NONE
             ? StreamRows(ctx.get(), format, ihdr, decoded, sink)
             : GatherInterlacedRows(ctx.get(), format, ihdr, decoded, sink);
}

bool DecodePng(const std::string& path, RowSink& sink) {
  MappedFile file;
  return file.Open(path) && DecodePngBytes(file.data(), file.size(), sink);
}

}  // namespace pixnib
