// Test pictures built in memory: synthetic pictures, and the same pictures encoded as JPEG, PNG
// and GIF in every variant the decoders handle. Each encoder returns the file's bytes together with
// the picture that a correct decoder gives back for them (8-bit RGB, alpha composited onto white),
// so a test needs no arithmetic of its own. To put a picture on disk, use WriteFile
// (support/run_binary.h) with `bytes`.
//
//   const RgbImage source = test::MakeGradient(64, 48);
//   const test::EncodedPicture png = test::MakePng(test::AddAlpha(source, test::AlphaRamp), {
//       .color = test::PngColor::kRgba, .bit_depth = 16, .interlaced = true});
//   // decode png.bytes, compare with png.expected
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib::test {

// 4 bytes a pixel: red, green, blue and straight (not premultiplied) alpha.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

struct EncodedPicture {
  std::string bytes;  // the file; empty when the options cannot be met
  RgbImage expected;  // what a decoder must give: exactly for PNG and GIF, closely for JPEG
};

// Smooth colour ramps (red across, green down, blue along the diagonal): every pixel differs from
// its neighbours, and the picture survives lossy coding well enough to compare.
RgbImage MakeGradient(int32_t width, int32_t height);

// One colour everywhere.
RgbImage MakeFilled(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue);

// Every byte independent of its neighbours (a fixed pseudo-random sequence from `seed`): any
// misplaced tap, row or column shows.
RgbImage MakeNoise(int32_t width, int32_t height, uint32_t seed);

// 4 x 4 blocks of `colors` (1 to 256) distinct colours, repeating; for palettes and GIF.
RgbImage MakeBlocks(int32_t width, int32_t height, int colors);

// The picture with an alpha channel computed per pixel.
using AlphaFunction = uint8_t (*)(int32_t x, int32_t y);
RgbaImage AddAlpha(const RgbImage& image, AlphaFunction alpha);
uint8_t Opaque(int32_t x, int32_t y);      // 255 everywhere
uint8_t AlphaRamp(int32_t x, int32_t y);   // every alpha value, 0 and 255 included
uint8_t Holes(int32_t x, int32_t y);       // 0 (transparent) on a sparse grid, 255 elsewhere

enum class JpegColor {
  kYCbCr,  // the usual colour JPEG
  kGrey,   // one component: the picture's luma
  kRgb,    // colour stored as RGB, flagged by an Adobe marker
  kCmyk,
  kYcck,
};

struct JpegOptions {
  JpegColor color = JpegColor::kYCbCr;
  int quality = 95;
  bool subsample = true;  // chroma 4:2:0 for YCbCr and YCCK (otherwise full resolution)
  // When above 0: the first component's sampling factors, the others' being 1 x 1 (4:2:2 is
  // 2 x 1); for every colour but grey. Takes the place of `subsample`.
  int luma_h = 0;
  int luma_v = 0;
  bool progressive = false;
  bool arithmetic = false;  // arithmetic instead of Huffman coding
  // CMYK: with the Adobe marker inks are stored inverted, as Adobe software does; without it
  // they are stored plainly.
  bool adobe_marker = true;
  // When not empty, stored as they are instead of the picture's own samples (3 bytes a pixel,
  // 4 for kCmyk); `expected` stays the picture.
  std::vector<uint8_t> stored_samples = {};
  std::string exif = {};         // an APP1 payload, "Exif\0\0" and all (see look_fixtures.h)
  std::string icc_profile = {};  // written in APP2 chunks of at most 65519 bytes
};

// `expected` is the source (its luma for kGrey); decoded pixels differ from it by coding loss.
EncodedPicture MakeJpeg(const RgbImage& image, const JpegOptions& options = {});

enum class PngColor { kGrey, kGreyAlpha, kRgb, kRgba, kPalette };

// The row filters the encoder may choose from: one filter for every row, or the best of all five
// per row (adaptive). kDefault leaves the choice to the encoder (none for palettes and bit depths
// below 8, adaptive otherwise).
enum class PngFilter { kDefault, kNone, kSub, kUp, kAverage, kPaeth, kAdaptive };

struct PngOptions {
  PngColor color = PngColor::kRgb;
  // 1, 2, 4 or 8 for kPalette; 1, 2, 4, 8 or 16 for kGrey; 8 or 16 otherwise.
  int bit_depth = 8;
  bool interlaced = false;
  // A tRNS chunk. kPalette: each entry's alpha. kGrey and kRgb: a colour key, the stored colour of
  // the first pixel whose alpha is 0, which makes every pixel of that stored colour transparent.
  // Ignored for the colour types that store alpha.
  bool transparency_chunk = false;
  // Colour chunks: an ICC profile (iCCP), an sRGB chunk, a gAMA value (file gamma x 100000).
  std::string icc_profile = {};
  bool srgb_chunk = false;
  uint32_t gamma = 0;
  PngFilter filter = PngFilter::kDefault;
  int zlib_level = -1;    // 0 to 9; -1 for zlib's default
  int window_bits = 15;   // the deflate window the stream declares, 8 to 15
};

// Alpha is stored only where the colour type or `transparency_chunk` says so. Grey is the luma,
// cut to the bit depth. 16-bit samples are the 8-bit value times 257 plus an offset of up to
// +-128 that a correctly rounding decoder removes. kPalette fails (empty bytes) when the picture
// has more colours than the bit depth allows.
EncodedPicture MakePng(const RgbaImage& image, const PngOptions& options = {});

// The sample MakePng stores for the 8-bit `value` of channel `channel` (3 is alpha) of pixel
// (x, y) at `depth` bits: for 16 bits, value x 257 with its offset.
uint16_t ToSample(uint8_t value, int depth, int32_t x, int32_t y, int channel);

struct GifOptions {
  // The logical screen; it is widened where the frame would not fit.
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  int32_t left = 0;  // where the first frame sits on the screen
  int32_t top = 0;
  bool interlaced = false;
  // The first frame's colours in a local table; the global table then holds other colours that
  // a decoder must not use.
  bool local_palette = false;
  int extra_frames = 0;  // frames after the first, in other colours, which a decoder must ignore
};

// Pixels with alpha below 128 are transparent. Fails (empty bytes) when the opaque pixels have
// more than 255 colours (256 when none is transparent).
EncodedPicture MakeGif(const RgbaImage& frame, const GifOptions& options = {});

// A sink for decoder tests: keeps the layout and the rows it is given, or refuses every picture.
class RecordingSink : public RowSink {
 public:
  explicit RecordingSink(bool refuse = false) : refuse_(refuse) {}
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;

  int starts() const { return starts_; }
  int64_t rows() const { return rows_; }
  const PictureLayout& layout() const { return layout_; }
  const RgbImage& image() const { return image_; }  // rows_width x rows_height

 private:
  bool refuse_;
  int starts_ = 0;
  int64_t rows_ = 0;
  PictureLayout layout_;
  RgbImage image_;
};

// The largest difference between two pictures in any channel; 256 when their sizes differ.
int MaxDifference(const RgbImage& a, const RgbImage& b);

}  // namespace pixnib::test
