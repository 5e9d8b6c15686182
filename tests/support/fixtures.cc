/*
 * Builds test pictures and the RGB a decoder should produce from them. It makes synthetic RGB
 * images (gradient, fill, noise, blocks), adds alpha through a per-pixel function, and encodes
 * with libjpeg, spng or giflib. Each Make encoder returns the encoded bytes together with the
 * expected picture, or an empty result when the library fails or the picture does not fit the
 * format. The expected picture reflects the samples as stored and is composited over white where
 * pixels are transparent. RecordingSink gathers the rows a decoder hands out into an RgbImage, and
 * MaxDifference compares two images channel by channel.
 */
#include "support/fixtures.h"

#include <gif_lib.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "imagelib/codecs/jpeg/jpeg_error_trap.h"

namespace pixnib::test {
namespace {

uint8_t Luma(const uint8_t* rgb) {
  // Integer weights per thousand, with 500 added to round to nearest. Example: pure red (255, 0,
  // 0) gives (76245 + 500) / 1000 = 76.
  return static_cast<uint8_t>((299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000);
}

RgbImage NewImage(int32_t width, int32_t height, uint8_t fill) {
  RgbImage image;
  image.Allocate(width, height);
  std::fill(image.pixels.begin(), image.pixels.end(), fill);
  return image;
}

void SetPixel(RgbImage& image, int32_t x, int32_t y, const uint8_t* rgb) {
  // The caller keeps x and y inside the image; nothing is checked here.
  std::memcpy(image.Row(y) + static_cast<size_t>(x) * 3, rgb, 3);
}

// ---- JPEG ----

struct JpegWriter {
  JpegWriter() = default;
  // Tears down the compressor and frees the output buffer that jpeg_mem_dest allocated. Copying is
  // deleted so that buffer is freed only once.
  ~JpegWriter() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  jpeg_compress_struct cinfo{};
  JpegErrorTrap trap{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// The samples handed to libjpeg, `components` bytes a pixel.
std::vector<uint8_t> JpegSamples(const RgbImage& image, const JpegOptions& options,
                                 int& components) {
  // YCCK pictures are fed as CMYK samples, four per pixel, like plain CMYK.
  const bool cmyk = options.color == JpegColor::kCmyk || options.color == JpegColor::kYcck;
  components = options.color == JpegColor::kGrey ? 1 : cmyk ? 4 : 3;
  // Given samples are passed through untouched, but `components` is still set from the colour.
  if (!options.stored_samples.empty()) return options.stored_samples;
  // RGB, YCbCr and RGB-stored JPEGs take the image's bytes as they are; libjpeg does any colour
  // conversion.
  if (!cmyk && components == 3) return image.pixels;
  std::vector<uint8_t> samples;
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    const uint8_t* rgb = &image.pixels[i];
    if (!cmyk) {
      samples.push_back(Luma(rgb));
      continue;
    }
    // Inverted inks: channel = ink * k / 255, with k the brightest channel.
    const uint8_t k = std::max({rgb[0], rgb[1], rgb[2]});
    uint8_t inks[4] = {0, 0, 0, k};
    // When k is 0 (black) the inks stay 0, which also keeps the division away. Example: (100, 50,
    // 0) gives k 100 and inks (255, 128, 0, 100).
    for (int c = 0; c < 3 && k > 0; ++c) inks[c] = static_cast<uint8_t>((rgb[c] * 255 + k / 2) / k);
    const bool plain = options.color == JpegColor::kCmyk && !options.adobe_marker;
    // Only CMYK without an Adobe marker stores the inks inverted as 255 - ink; Adobe-marked CMYK
    // and YCCK keep them as computed.
    for (uint8_t ink : inks) samples.push_back(plain ? 255 - ink : ink);
  }
  return samples;
}

// May leave through longjmp: trivially destructible locals only.
bool WriteJpeg(JpegWriter& writer, const uint8_t* samples, int32_t width, int32_t height,
               int components, const JpegOptions& options) {
  jpeg_compress_struct* cinfo = &writer.cinfo;
  cinfo->err = InstallJpegErrorTrap(writer.trap);
  // Every libjpeg error jumps back to this point, and the function then returns false.
  if (setjmp(writer.trap.jump) != 0) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &writer.buffer, &writer.size);
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = components;
  // The input colour space must be set before jpeg_set_defaults, which picks the stored space and
  // sampling from it. The switch below then overrides the stored space.
  cinfo->in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, options.quality, TRUE);
  switch (options.color) {
    case JpegColor::kYCbCr:
    case JpegColor::kGrey:
      break;
    case JpegColor::kRgb:
      jpeg_set_colorspace(cinfo, JCS_RGB);
      break;
    case JpegColor::kCmyk:
      jpeg_set_colorspace(cinfo, JCS_CMYK);
      cinfo->write_Adobe_marker = options.adobe_marker ? TRUE : FALSE;
      break;
    case JpegColor::kYcck:
      jpeg_set_colorspace(cinfo, JCS_YCCK);
      break;
  }
  const bool subsampled_space = options.color == JpegColor::kYCbCr ||
                                options.color == JpegColor::kYcck;
  // Without subsampling, every component of a YCbCr or YCCK picture is sampled 1x1.
  if (subsampled_space && !options.subsample) {
    for (int c = 0; c < cinfo->num_components; ++c) {
      cinfo->comp_info[c].h_samp_factor = 1;
      cinfo->comp_info[c].v_samp_factor = 1;
    }
  }
  // Explicit luma factors override the above: component 0 gets them and every other component 1x1.
  // Grey pictures are left alone.
  if (options.luma_h > 0 && cinfo->num_components > 1) {
    for (int c = 0; c < cinfo->num_components; ++c) {
      cinfo->comp_info[c].h_samp_factor = c == 0 ? options.luma_h : 1;
      cinfo->comp_info[c].v_samp_factor = c == 0 ? options.luma_v : 1;
    }
  }
  if (options.progressive) jpeg_simple_progression(cinfo);
  cinfo->arith_code = options.arithmetic ? TRUE : FALSE;
  // Huffman tables are optimised only when Huffman coding is used; arithmetic coding needs none.
  cinfo->optimize_coding = options.arithmetic ? FALSE : TRUE;
  jpeg_start_compress(cinfo, TRUE);
  // Markers must go after jpeg_start_compress and before the first scanline. EXIF goes in as an
  // APP1 marker.
  if (!options.exif.empty()) {
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(options.exif.data()),
                      static_cast<unsigned>(options.exif.size()));
  }
  if (!options.icc_profile.empty()) {
    jpeg_write_icc_profile(cinfo, reinterpret_cast<const JOCTET*>(options.icc_profile.data()),
                           static_cast<unsigned>(options.icc_profile.size()));
  }
  while (cinfo->next_scanline < cinfo->image_height) {
    // Rows are taken from the packed sample buffer at next_scanline times width times components.
    // The const_cast exists only because JSAMPROW is not const.
    JSAMPROW row = const_cast<JSAMPROW>(samples) +
                   static_cast<size_t>(cinfo->next_scanline) * width * components;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// ---- PNG ----

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int Channels(PngColor color) {
  switch (color) {
    case PngColor::kGrey:
    case PngColor::kPalette:
      return 1;
    case PngColor::kGreyAlpha:
      return 2;
    case PngColor::kRgb:
      return 3;
    case PngColor::kRgba:
      return 4;
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

uint8_t SpngColorType(PngColor color) {
  switch (color) {
    case PngColor::kGrey:
      return SPNG_COLOR_TYPE_GRAYSCALE;
    case PngColor::kGreyAlpha:
      return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    case PngColor::kRgb:
      return SPNG_COLOR_TYPE_TRUECOLOR;
    case PngColor::kRgba:
      return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    case PngColor::kPalette:
      return SPNG_COLOR_TYPE_INDEXED;
  }
  return 0;
}


// A sample as a real number on the 0..255 scale.
double SampleLevel(uint16_t sample, int depth) {
  // Example: a 4-bit sample of 7 gives 7 * 255 / 15 = 119.
  return sample * 255.0 / ((1 << depth) - 1);
}

uint8_t OverWhite(double level, double opacity) {
  // Composites over white and rounds to nearest. Example: level 0 at opacity 0.5 gives
  // lround(127.5) = 128.
  return static_cast<uint8_t>(std::lround(opacity * level + (1 - opacity) * 255));
}

// Packs rows of samples (one uint16 each) as the PNG stores them: big samples in host order
// (spng's input format), small ones several to a byte, first pixel in the high bits.
std::vector<uint8_t> PackSamples(const std::vector<uint16_t>& samples, int32_t width,
                                 int32_t height, int channels, int depth) {
  const size_t per_row = static_cast<size_t>(width) * channels;
  // Each row is rounded up to whole bytes, so rows of small samples start on a byte boundary.
  // Example: 3 pixels of 1-bit grey take 1 byte.
  const size_t row_bytes = (per_row * depth + 7) / 8;
  // The buffer starts zeroed because the packed depths below are OR-ed in.
  std::vector<uint8_t> packed(row_bytes * height, 0);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = packed.data() + row_bytes * y;
    for (size_t i = 0; i < per_row; ++i) {
      const uint16_t sample = samples[per_row * y + i];
      if (depth == 16) {
        std::memcpy(row + i * 2, &sample, 2);
      } else if (depth == 8) {
        row[i] = static_cast<uint8_t>(sample);
      } else {
        const size_t bit = i * depth;
        // The first sample takes the highest bits. Example: at depth 2, sample index 1 starts at
        // bit 2 and is shifted left by 8 - 2 - 2 = 4.
        row[bit / 8] |= static_cast<uint8_t>(sample << (8 - depth - bit % 8));
      }
    }
  }
  return packed;
}

// The colour chunks of `options` that are asked for. spng keeps a pointer to the profile until the
// encode, and only reads it.
bool SetColourChunks(spng_ctx* ctx, const PngOptions& options) {
  if (!options.icc_profile.empty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "test profile");
    iccp.profile_len = options.icc_profile.size();
    iccp.profile = const_cast<char*>(options.icc_profile.data());
    if (spng_set_iccp(ctx, &iccp) != 0) return false;
  }
  // An sRGB chunk is written with rendering intent 0. A gamma of 0 writes no gAMA chunk.
  if (options.srgb_chunk && spng_set_srgb(ctx, 0) != 0) return false;
  return options.gamma == 0 || spng_set_gama_int(ctx, options.gamma) == 0;
}

int SpngFilterChoice(PngFilter filter) {
  switch (filter) {
    case PngFilter::kDefault:
      // Returns -1 so that SetCompression leaves spng's own filter choice.
      break;
    case PngFilter::kNone:
      return SPNG_FILTER_CHOICE_NONE;
    case PngFilter::kSub:
      return SPNG_FILTER_CHOICE_SUB;
    case PngFilter::kUp:
      return SPNG_FILTER_CHOICE_UP;
    case PngFilter::kAverage:
      return SPNG_FILTER_CHOICE_AVG;
    case PngFilter::kPaeth:
      return SPNG_FILTER_CHOICE_PAETH;
    case PngFilter::kAdaptive:
      return SPNG_FILTER_CHOICE_ALL;
  }
  return -1;
}

// The filter and zlib settings of `options`, where they differ from spng's defaults.
bool SetCompression(spng_ctx* ctx, const PngOptions& options) {
  const int filters = SpngFilterChoice(options.filter);
  // A negative filter choice or zlib level leaves spng's default; window_bits is always set.
  return (filters < 0 || spng_set_option(ctx, SPNG_FILTER_CHOICE, filters) == 0) &&
         (options.zlib_level < 0 ||
          spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, options.zlib_level) == 0) &&
         spng_set_option(ctx, SPNG_IMG_WINDOW_BITS, options.window_bits) == 0;
}

std::string EncodePng(const spng_ihdr& ihdr, const std::vector<uint8_t>& packed,
                      const spng_plte* plte, spng_trns* trns, const PngOptions& options) {
  // The deleter frees the context on every return path.
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {};
  // Local copies are made because spng_set_ihdr and spng_set_plte take non-const pointers.
  spng_ihdr header = ihdr;
  spng_plte palette = plte != nullptr ? *plte : spng_plte{};
  // The first failing call, checked in this order, makes the whole result an empty string.
  if (spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
      spng_set_ihdr(ctx.get(), &header) != 0 ||
      (plte != nullptr && spng_set_plte(ctx.get(), &palette) != 0) ||
      (trns != nullptr && spng_set_trns(ctx.get(), trns) != 0) ||
      !SetColourChunks(ctx.get(), options) || !SetCompression(ctx.get(), options) ||
      spng_encode_image(ctx.get(), packed.data(), packed.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return {};
  }
  size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (buffer == nullptr || error != 0) {
    // The buffer is freed on failure too, and after it is copied into the string on success.
    std::free(buffer);
    return {};
  }
  std::string bytes(static_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

// ---- GIF ----

int WriteToString(GifFileType* gif, const GifByteType* data, int length) {
  // giflib's output callback: UserData is the string given to EGifOpen, and reporting the whole
  // length tells giflib that every byte was taken.
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                   static_cast<size_t>(length));
  return length;
}

struct ColorMapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapDeleter>;

// A colour table of at least `count` entries (a power of two, as the format wants); `invert`
// makes the decoy table of other colours.
ColorMap MakeColorMap(const std::vector<GifColorType>& colors, bool invert) {
  // The table size doubles from 2 until it holds every colour; unused entries are black. Example:
  // 5 colours make a table of 8, and no colours a table of 2.
  int size = 2;
  while (size < static_cast<int>(colors.size())) size *= 2;
  std::vector<GifColorType> table(static_cast<size_t>(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < colors.size(); ++i) {
    table[i] = colors[i];
    // The decoy holds 255 minus each channel, so any pixel decoded through it comes out in the
    // wrong colour.
    if (invert) {
      table[i] = GifColorType{static_cast<GifByteType>(255 - colors[i].Red),
                              static_cast<GifByteType>(255 - colors[i].Green),
                              static_cast<GifByteType>(255 - colors[i].Blue)};
    }
  }
  return ColorMap(GifMakeMapObject(size, table.data()));
}

bool PutFrame(GifFileType* gif, const GifOptions& options, int32_t width, int32_t height,
              const std::vector<GifPixelType>& indices, bool interlaced, ColorMapObject* map) {
  if (EGifPutImageDesc(gif, options.left, options.top, width, height, interlaced, map) ==
      GIF_ERROR) {
    return false;
  }
  std::vector<int32_t> order;
  // EGifPutLine takes lines in stored order, so an interlaced frame is written in GIF's four
  // passes. Example: a height of 5 gives rows 0, 4, 2, 1, 3.
  if (interlaced) {
    constexpr int kFirst[4] = {0, 4, 2, 1};
    constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int32_t y = kFirst[pass]; y < height; y += kStep[pass]) order.push_back(y);
    }
  } else {
    for (int32_t y = 0; y < height; ++y) order.push_back(y);
  }
  for (int32_t y : order) {
    // The const_cast exists only because EGifPutLine takes a non-const row.
    auto* row = const_cast<GifPixelType*>(indices.data() + static_cast<size_t>(y) * width);
    if (EGifPutLine(gif, row, width) == GIF_ERROR) return false;
  }
  return true;
}

}  // namespace

RgbImage MakeGradient(int32_t width, int32_t height) {
  RgbImage image = NewImage(width, height, 0);
  // A floor of 1 keeps a width or height of 1 from dividing by zero. Example: in a 3 x 3 gradient,
  // pixel (1, 2) is (127, 255, 191).
  const int32_t across = std::max(width - 1, 1);
  const int32_t down = std::max(height - 1, 1);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t rgb[3] = {static_cast<uint8_t>(x * 255 / across),
                              static_cast<uint8_t>(y * 255 / down),
                              static_cast<uint8_t>((x + y) * 255 / (across + down))};
      SetPixel(image, x, y, rgb);
    }
  }
  return image;
}

RgbImage MakeFilled(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  RgbImage image;
  // When allocation fails, the empty image is returned as it stands.
  if (!image.Allocate(width, height)) return image;
  for (size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = red;
    image.pixels[i + 1] = green;
    image.pixels[i + 2] = blue;
  }
  return image;
}

RgbImage MakeNoise(int32_t width, int32_t height, uint32_t seed) {
  RgbImage image;
  if (!image.Allocate(width, height)) return image;
  uint32_t state = seed;
  for (uint8_t& byte : image.pixels) {
    // A linear congruential step; each byte is the top 8 bits of the new state, so one seed always
    // gives the same picture.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

RgbImage MakeBlocks(int32_t width, int32_t height, int colors) {
  RgbImage image = NewImage(width, height, 0);
  colors = std::clamp(colors, 1, 256);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Blocks of 4 x 4 pixels, with the index moving 7 per block row. Each index has its own
      // colour because blue is 255 minus the index.
      const int i = (x / 4 + (y / 4) * 7) % colors;
      const uint8_t rgb[3] = {static_cast<uint8_t>(i * 97 % 256),
                              static_cast<uint8_t>((i * 53 + 40) % 256),
                              static_cast<uint8_t>(255 - i)};
      SetPixel(image, x, y, rgb);
    }
  }
  return image;
}

RgbaImage AddAlpha(const RgbImage& image, AlphaFunction alpha) {
  RgbaImage result{image.width, image.height, {}};
  result.pixels.reserve(static_cast<size_t>(image.width) * image.height * 4);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* rgb = image.Row(y) + static_cast<size_t>(x) * 3;
      // The alpha function is called once per pixel, in row order.
      result.pixels.insert(result.pixels.end(), {rgb[0], rgb[1], rgb[2], alpha(x, y)});
    }
  }
  return result;
}

uint8_t Opaque(int32_t, int32_t) { return 255; }
uint8_t AlphaRamp(int32_t x, int32_t y) { return static_cast<uint8_t>((x * 17 + y * 29) % 256); }
// Pixels with x % 5 == 2 and y % 3 == 1 are fully transparent; all others are opaque.
uint8_t Holes(int32_t x, int32_t y) { return x % 5 == 2 && y % 3 == 1 ? 0 : 255; }

EncodedPicture MakeJpeg(const RgbImage& image, const JpegOptions& options) {
  int components = 0;
  const std::vector<uint8_t> samples = JpegSamples(image, options, components);
  JpegWriter writer;
  // The size is checked after the samples are made, so an empty image still returns an empty
  // result.
  if (image.width <= 0 || image.height <= 0 ||
      !WriteJpeg(writer, samples.data(), image.width, image.height, components, options)) {
    return {};
  }
  EncodedPicture result;
  result.bytes.assign(reinterpret_cast<const char*>(writer.buffer), writer.size);
  result.expected = image;
  // Grey pictures expect each pixel's grey sample in all three channels. Other colours expect the
  // source image.
  if (options.color == JpegColor::kGrey) {
    for (size_t i = 0; i < result.expected.pixels.size(); i += 3) {
      std::memset(&result.expected.pixels[i], samples[i / 3], 3);
    }
  }
  return result;
}

EncodedPicture MakePng(const RgbaImage& image, const PngOptions& options) {
  const int depth = options.bit_depth;
  const int channels = Channels(options.color);
  const bool grey = options.color == PngColor::kGrey || options.color == PngColor::kGreyAlpha;
  const bool palette = options.color == PngColor::kPalette;
  const bool stored_alpha = options.color == PngColor::kGreyAlpha ||
                            options.color == PngColor::kRgba;

  std::vector<uint16_t> samples;
  std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, uint16_t> palette_index;
  spng_plte plte{};
  spng_trns trns{};
  bool key_set = false;
  std::vector<uint16_t> key;  // the stored colour of the first transparent pixel
  EncodedPicture result;
  // The expected picture starts white, the colour transparent pixels composite to.
  result.expected = NewImage(image.width, image.height, 255);

  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* rgba = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      std::vector<uint16_t> pixel;
      double levels[3];
      double opacity = 1.0;
      if (palette) {
        // Without a tRNS chunk, palette entries are opaque, so colours differing only in alpha
        // share an entry.
        const uint8_t alpha = options.transparency_chunk ? rgba[3] : 255;
        const auto entry = std::make_tuple(rgba[0], rgba[1], rgba[2], alpha);
        // Indices follow first appearance of each colour and alpha. Only the first 256 are stored,
        // and the size check below rejects more than the depth can index.
        auto [it, added] = palette_index.try_emplace(entry, palette_index.size());
        if (added && it->second < 256) {
          plte.entries[it->second] = spng_plte_entry{rgba[0], rgba[1], rgba[2], 0};
          trns.type3_alpha[it->second] = alpha;
        }
        pixel.push_back(it->second);
        for (int c = 0; c < 3; ++c) levels[c] = rgba[c];
        opacity = alpha / 255.0;
      } else {
        const int colour_channels = grey ? 1 : 3;
        const uint8_t luma = Luma(rgba);
        for (int c = 0; c < colour_channels; ++c) {
          pixel.push_back(ToSample(grey ? luma : rgba[c], depth, x, y, c));
        }
        // Expected levels come from the quantised samples, so the expected picture shows what the
        // depth keeps. Example: at depth 1 a luma of 100 is stored as 0 and expected as black.
        for (int c = 0; c < 3; ++c) levels[c] = SampleLevel(pixel[grey ? 0 : c], depth);
        if (stored_alpha) {
          pixel.push_back(ToSample(rgba[3], depth, x, y, 3));
          opacity = pixel.back() / static_cast<double>((1 << depth) - 1);
        } else if (options.transparency_chunk && rgba[3] == 0 && !key_set) {
          key = pixel;
          key_set = true;
        }
      }
      samples.insert(samples.end(), pixel.begin(), pixel.end());
      uint8_t out[3];
      for (int c = 0; c < 3; ++c) out[c] = OverWhite(levels[c], opacity);
      SetPixel(result.expected, x, y, out);
    }
  }
  // Example: a 1-bit palette picture with three colours gives an empty result.
  if (palette && palette_index.size() > (size_t{1} << depth)) return {};

  // A colour key is known only once the first transparent pixel is found: every pixel of that
  // stored colour, before or after it, turns white.
  if (key_set) {
    const uint8_t white[3] = {255, 255, 255};
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        const size_t at = (static_cast<size_t>(y) * image.width + x) * channels;
        // Each pixel's stored samples are compared with the key across all its channels.
        if (std::equal(key.begin(), key.end(), samples.begin() + at)) {
          SetPixel(result.expected, x, y, white);
        }
      }
    }
    // Grey pictures use only the grey key; colour pictures set the red, green and blue keys.
    trns.gray = key[0];
    if (!grey) {
      trns.red = key[0];
      trns.green = key[1];
      trns.blue = key[2];
    }
  }
  plte.n_entries = static_cast<uint32_t>(palette_index.size());
  // The palette's alpha list gets one entry per palette entry.
  trns.n_type3_entries = plte.n_entries;

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width);
  ihdr.height = static_cast<uint32_t>(image.height);
  ihdr.bit_depth = static_cast<uint8_t>(depth);
  ihdr.color_type = SpngColorType(options.color);
  ihdr.interlace_method = options.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  // A tRNS chunk is written only with a palette or a found key, never just because it was asked
  // for.
  const bool with_trns = options.transparency_chunk && (palette || key_set);
  result.bytes = EncodePng(ihdr, PackSamples(samples, image.width, image.height, channels, depth),
                           palette ? &plte : nullptr, with_trns ? &trns : nullptr, options);
  if (result.bytes.empty()) return {};
  return result;
}

EncodedPicture MakeGif(const RgbaImage& frame, const GifOptions& options) {
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, GifPixelType> index_of;
  std::vector<GifColorType> colors;
  std::vector<GifPixelType> indices;
  bool transparency = false;
  const size_t pixel_count = static_cast<size_t>(frame.width) * frame.height;
  for (size_t i = 0; i < pixel_count; ++i) {
    const uint8_t* rgba = &frame.pixels[i * 4];
    // Alpha below 128 counts as transparent; GIF has no partial transparency.
    if (rgba[3] < 128) {
      transparency = true;
      indices.push_back(0);  // replaced by the transparent index below
      continue;
    }
    auto [it, added] = index_of.try_emplace(std::make_tuple(rgba[0], rgba[1], rgba[2]),
                                            static_cast<GifPixelType>(colors.size()));
    if (added) colors.push_back(GifColorType{rgba[0], rgba[1], rgba[2]});
    // More than 256 opaque colours cannot be indexed, so the result is empty.
    if (colors.size() > 256) return {};
    indices.push_back(it->second);
  }
  if (transparency) {
    // The transparent entry needs a free index after the opaque colours. It goes last, with a
    // magenta colour that no pixel shows.
    if (colors.size() > 255) return {};
    const auto transparent_index = static_cast<GifPixelType>(colors.size());
    colors.push_back(GifColorType{255, 0, 255});
    for (size_t i = 0; i < pixel_count; ++i) {
      if (frame.pixels[i * 4 + 3] < 128) indices[i] = transparent_index;
    }
  }

  // The logical screen grows as needed to hold the frame at its offset.
  const int32_t screen_width = std::max(options.screen_width, options.left + frame.width);
  const int32_t screen_height = std::max(options.screen_height, options.top + frame.height);
  const ColorMap real = MakeColorMap(colors, false);
  const ColorMap decoy = MakeColorMap(colors, true);
  if (!real || !decoy) return {};

  std::string bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, WriteToString, &error);
  if (gif == nullptr) return {};
  // GIF89 is needed for the graphics control extension written below.
  EGifSetGifVersion(gif, true);
  bool written =
      EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0,
                        options.local_palette ? decoy.get() : real.get()) != GIF_ERROR;
  if (written && transparency) {
    // Flags 0x01 mark the transparent index, which is the last colour; the delay is 0.
    const GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(colors.size() - 1)};
    written = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_ERROR;
  }
  written = written && PutFrame(gif, options, frame.width, frame.height, indices,
                                options.interlaced, options.local_palette ? real.get() : nullptr);
  for (int i = 0; written && i < options.extra_frames; ++i) {
    // Extra frames repeat the pixels uninterlaced with the decoy table. The expected picture is
    // built from the first frame alone.
    written = PutFrame(gif, options, frame.width, frame.height, indices, false, decoy.get());
  }
  // The file is closed even after a failed write, which also frees the giflib handle.
  if (EGifCloseFile(gif, &error) == GIF_ERROR || !written) return {};

  EncodedPicture result;
  result.bytes = std::move(bytes);
  // Screen pixels outside the frame, and transparent ones inside it, are expected white.
  result.expected = NewImage(screen_width, screen_height, 255);
  for (int32_t y = 0; y < frame.height; ++y) {
    for (int32_t x = 0; x < frame.width; ++x) {
      const uint8_t* rgba = &frame.pixels[(static_cast<size_t>(y) * frame.width + x) * 4];
      if (rgba[3] >= 128) SetPixel(result.expected, options.left + x, options.top + y, rgba);
    }
  }
  return result;
}

bool RecordingSink::Start(const PictureLayout& layout) {
  // The start count and layout are kept even when the sink refuses, so a test can check what was
  // offered.
  ++starts_;
  layout_ = layout;
  if (refuse_) return false;
  // The image has the size of the rows the decoder will hand out, not necessarily the picture's
  // size.
  return image_.Allocate(static_cast<int32_t>(layout.rows_width),
                         static_cast<int32_t>(layout.rows_height));
}

void RecordingSink::PutRow(const uint8_t* rgb) {
  // Rows past the image are counted but not stored, so a test can see that too many were sent.
  if (rows_ < image_.height) {
    std::memcpy(image_.Row(rows_), rgb, static_cast<size_t>(image_.width) * 3);
  }
  ++rows_;
}

int MaxDifference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) {
    // 256 is larger than any channel difference, so a size mismatch always fails a tolerance
    // check.
    return 256;
  }
  int largest = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    largest = std::max(largest, std::abs(a.pixels[i] - b.pixels[i]));
  }
  return largest;
}

// 16-bit samples carry an offset of -128..128 so that only rounding to nearest brings them back
// to `value`.
uint16_t ToSample(uint8_t value, int depth, int32_t x, int32_t y, int channel) {
  if (depth == 16) {
    // The offset is (x * 7 + y * 13 + channel * 5) % 257 - 128, which lies in -128..128. Example:
    // a value of 10 with offset 100 is stored as 2670, and 2670 / 257 = 10.39 rounds back to 10,
    // while truncating a negative offset would not. The clamp keeps 0 with a negative offset at 0.
    const int offset = (x * 7 + y * 13 + channel * 5) % 257 - 128;
    return static_cast<uint16_t>(std::clamp(value * 257 + offset, 0, 65535));
  }
  const int max = (1 << depth) - 1;
  // Scales 0..255 to the depth's range, rounding to nearest. Example: a value of 128 at depth 4
  // gives (1920 + 127) / 255 = 8.
  return static_cast<uint16_t>((value * max + 127) / 255);
}

}  // namespace pixnib::test
