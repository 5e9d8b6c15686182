#include "support/libpng_decoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imagelib/codecs/input_reader.h"

namespace pixnib {
namespace {

// A row is held in several forms at once (libpng's current and previous rows, the decoded row,
// its RGB copy), each of up to 8 bytes a pixel: a picture within the pixel budget but only a few
// rows high must not need gigabytes for one row. Real pictures are far narrower.
constexpr int64_t kMaxRowPixels = kMaxPicturePixels / 32;

// The rows libpng hands over: 8 or 16 bits a sample (big-endian), with or without alpha.
enum class Layout { kRgb8, kRgba8, kRgb16, kRgba16 };

constexpr size_t PixelBytes(Layout layout) {
  switch (layout) {
    case Layout::kRgb8:
      return 3;
    case Layout::kRgba8:
      return 4;
    case Layout::kRgb16:
      return 6;
    case Layout::kRgba16:
      return 8;
  }
  return 0;
}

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

uint32_t Sample16(const uint8_t* in) { return uint32_t{in[0]} << 8 | in[1]; }

void CompositePixel(const uint8_t* in, Layout layout, uint8_t* out) {
  switch (layout) {
    case Layout::kRgb8:
      std::memcpy(out, in, 3);
      return;
    case Layout::kRgba8:
      for (int c = 0; c < 3; ++c) out[c] = OverWhite8(in[c], in[3]);
      return;
    case Layout::kRgb16:
      for (int c = 0; c < 3; ++c) out[c] = OverWhite16(Sample16(in + 2 * c), 65535);
      return;
    case Layout::kRgba16:
      for (int c = 0; c < 3; ++c) out[c] = OverWhite16(Sample16(in + 2 * c), Sample16(in + 6));
      return;
  }
}

// The common case, RGBA at 8 bits, four pixels at a time. OverWhite8 is rewritten as
// 255 - (alpha * (255 - value) + 127) / 255, whose dividend fits 16 bits, and the division as a
// multiply by 0x8081 >> 23, exact for every dividend up to 65535.
void CompositeRgba8Run(const uint8_t* in, size_t count, uint8_t* out) {
  size_t done = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i k255 = _mm_set1_epi16(255);
  const __m128i k127 = _mm_set1_epi16(127);
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
  const auto over_white = [&](__m128i pixels) {  // two pixels, a 16-bit lane a sample
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xFF), 0xFF);
    const __m128i dividend =
        _mm_add_epi16(_mm_mullo_epi16(alpha, _mm_sub_epi16(k255, pixels)), k127);
    return _mm_sub_epi16(k255, _mm_srli_epi16(_mm_mulhi_epu16(dividend, reciprocal), 7));
  };
  for (; done + 4 <= count; done += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * done));
    const __m128i blended = _mm_packus_epi16(over_white(_mm_unpacklo_epi8(pixels, zero)),
                                             over_white(_mm_unpackhi_epi8(pixels, zero)));
    // Drop the fourth byte of each pixel: RGBx RGBx -> RGB RGB, two pixels to a 64-bit word.
    const uint64_t halves[2] = {static_cast<uint64_t>(_mm_cvtsi128_si64(blended)),
                                static_cast<uint64_t>(_mm_cvtsi128_si64(
                                    _mm_unpackhi_epi64(blended, blended)))};
    for (int h = 0; h < 2; ++h) {
      const uint64_t rgb = (halves[h] & 0xFFFFFF) | ((halves[h] >> 8) & 0xFFFFFF000000);
      std::memcpy(out + 3 * done + 6 * h, &rgb, 6);
    }
  }
#endif
  for (; done < count; ++done) CompositePixel(in + 4 * done, Layout::kRgba8, out + 3 * done);
}

// Converts the pixels first, first + step, ... of a decoded row to RGB on white.
void CompositeRow(const uint8_t* decoded, Layout layout, size_t width, size_t first, size_t step,
                  uint8_t* rgb) {
  if (layout == Layout::kRgba8 && step == 1) {
    CompositeRgba8Run(decoded + 4 * first, width - first, rgb + 3 * first);
    return;
  }
  const size_t pixel_bytes = PixelBytes(layout);
  for (size_t x = first; x < width; x += step) {
    CompositePixel(decoded + x * pixel_bytes, layout, rgb + x * 3);
  }
}

class PngReader {
 public:
  PngReader()
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, JumpBack, IgnoreWarning)),
        info_(png_ != nullptr ? png_create_info_struct(png_) : nullptr) {}
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  // Errors return to the setjmp of the running step; nothing is printed.
  [[noreturn]] static void JumpBack(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void IgnoreWarning(png_structp, png_const_charp) {}

  png_structp png_;
  png_infop info_;
};

// libpng's read callback: an input that ends before the bytes libpng asks for is damaged data,
// reported through png_error, which longjmps; nothing is thrown.
void ReadFromReader(png_structp png, png_bytep out, size_t count) noexcept {
  InputReader& reader = *static_cast<InputReader*>(png_get_io_ptr(png));
  if (reader.Read(out, count) != count) png_error(png, "data cut short");
}

// An sRGB chunk is noted here rather than by libpng, which would otherwise refuse an ICC profile
// that comes after it; the profile is the more exact of the two.
int NoteSrgbChunk(png_structp png, png_unknown_chunkp chunk) noexcept {
  if (std::memcmp(chunk->name, "sRGB", 4) != 0) return 0;
  *static_cast<bool*>(png_get_user_chunk_ptr(png)) = true;
  return 1;
}

// How the picture's values are to be read: an ICC profile wins over an sRGB chunk, which wins over
// a gamma. libpng has checked that a profile it hands over fits the colour type.
ColourEncoding ColourOf(png_structp png, png_infop info, bool srgb_chunk) {
  ColourEncoding colour;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) == PNG_INFO_iCCP &&
      profile != nullptr) {
    colour.icc_profile = {profile, profile_size};
  }
  png_fixed_point gamma = 0;
  if (!srgb_chunk && png_get_gAMA_fixed(png, info, &gamma) == PNG_INFO_gAMA && gamma > 0) {
    colour.file_gamma = gamma / 100000.0;
  }
  return colour;
}

// The functions that call setjmp keep only trivially destructible locals; the row buffers are
// members, so a longjmp skips no destructor.
class LibpngDecoder final : public PictureDecoder {
 public:
  explicit LibpngDecoder(InputReader& reader) : reader_(reader) {}

  bool ReadHeader(PictureHeader& header) override;
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  bool ReadInfo();
  bool ReadRows(RowSink& sink);

  InputReader& reader_;
  PngReader png_;
  bool srgb_chunk_ = false;
  DecodeStep step_ = DecodeStep::kHeader;
  std::vector<uint8_t> decoded_;  // one row as libpng gives it
  std::vector<uint8_t> rgb_;      // one row, or the whole picture of an interlaced one
};

bool LibpngDecoder::ReadInfo() {
  png_structp png = png_.png();
  png_infop info = png_.info();
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &reader_, ReadFromReader);
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxRowPixels),
                      static_cast<png_uint_32>(kMaxPicturePixels));
  // Only the chunks that make the picture and say what its colours mean are interpreted; text,
  // time stamps and the rest are skipped.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static constexpr png_byte kColourChunks[] = "iCCP\0gAMA";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kColourChunks, 2);
  static constexpr png_byte kSrgbChunk[] = "sRGB";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kSrgbChunk, 1);
  png_set_read_user_chunk_fn(png, &srgb_chunk_, NoteSrgbChunk);
  // The CRC of each chunk already covers every compressed byte; checking the checksum of the
  // decompressed data as well would cost several percent of the decode and catch no damage the
  // CRCs miss.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(png, info);
  const int64_t width = png_get_image_width(png, info);
  const int64_t height = png_get_image_height(png, info);
  return width > 0 && height > 0 && width * height <= kMaxPicturePixels && width <= kMaxRowPixels;
}

bool LibpngDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  if (png_.info() == nullptr || !ReadInfo()) return false;
  step_ = DecodeStep::kRows;
  header = PictureHeader{};
  header.width = png_get_image_width(png_.png(), png_.info());
  header.height = png_get_image_height(png_.png(), png_.info());
  header.colour = ColourOf(png_.png(), png_.info(), srgb_chunk_);
  return true;
}

bool LibpngDecoder::ReadRows(RowSink& sink) {
  png_structp png = png_.png();
  png_infop info = png_.info();
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const int64_t width = png_get_image_width(png, info);
  const int64_t height = png_get_image_height(png, info);
  // Palette, grey and colour keys become RGB or RGBA; 16-bit samples stay for our own rounding.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  png_read_update_info(png, info);
  const bool alpha = png_get_channels(png, info) == 4;
  const Layout layout = png_get_bit_depth(png, info) == 16
                            ? (alpha ? Layout::kRgba16 : Layout::kRgb16)
                            : (alpha ? Layout::kRgba8 : Layout::kRgb8);
  const size_t row_pixels = static_cast<size_t>(width);
  if (png_get_rowbytes(png, info) != row_pixels * PixelBytes(layout)) return false;
  const size_t rgb_row_bytes = row_pixels * 3;
  // The sink may refuse the picture before the whole of an interlaced one is allocated.
  if (!sink.Start(PictureLayout{width, height, width, height, 1}) ||
      !TryResize(decoded_, png_get_rowbytes(png, info)) ||
      !TryResize(rgb_, interlaced ? rgb_row_bytes * static_cast<size_t>(height) : rgb_row_bytes)) {
    return false;
  }

  uint8_t* decoded = decoded_.data();
  uint8_t* rgb = rgb_.data();
  if (!interlaced) {
    for (int64_t y = 0; y < height; ++y) {
      png_read_row(png, decoded, nullptr);
      if (layout == Layout::kRgb8) {
        sink.PutRow(decoded);
      } else {
        CompositeRow(decoded, layout, row_pixels, 0, 1, rgb);
        sink.PutRow(rgb);
      }
    }
    return true;
  }
  // Adam7 delivers every row several times, so the picture is gathered whole (as RGB, the
  // smallest form) before it is streamed. libpng is asked for every row in every pass and fills
  // in only the pixels of that pass.
  for (int pass = 0; pass < passes; ++pass) {
    for (int64_t y = 0; y < height; ++y) {
      png_read_row(png, decoded, nullptr);
      if (PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
        CompositeRow(decoded, layout, row_pixels, PNG_PASS_START_COL(pass),
                     size_t{1} << PNG_PASS_COL_SHIFT(pass), rgb + rgb_row_bytes * y);
      }
    }
  }
  for (int64_t y = 0; y < height; ++y) sink.PutRow(rgb + rgb_row_bytes * y);
  return true;
}

bool LibpngDecoder::DecodeRows(int, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  // The oracle gives 8-bit rows only.
  return target.eight_bit() != nullptr && ReadRows(*target.eight_bit());
}

}  // namespace

std::unique_ptr<PictureDecoder> MakeLibpngDecoder(InputReader& reader) {
  try {
    return std::make_unique<LibpngDecoder>(reader);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace pixnib
