// The chunks that say what a PNG's samples mean: the palette and transparency (PLTE, tRNS), which
// the rows are expanded with, and the colour chunks (gAMA, iCCP, sRGB), which settle as libpng
// settles them (libpng_rules.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/picture_decoder.h"
#include "imagelib/codecs/png/png_chunk_reader.h"
#include "imagelib/codecs/png/png_header.h"

namespace pixnib::png {

// What the palette and transparency chunks give the row expander.
struct SampleChunks {
  int palette_size = 0;
  std::array<uint8_t, 256 * 3> palette = {};
  int alpha_count = 0;  // palette entries with their own alpha
  std::array<uint8_t, 256> alpha = {};
  bool have_key = false;
  std::array<uint16_t, 3> key = {};  // grey in key[0], or red, green, blue
};

class ColourChunks {
 public:
  // Each reads the current chunk of its type to its end, after the header chunk (sRGB may come
  // before it); false when the picture cannot be decoded.
  bool Palette(ChunkReader& chunks, const Header& header);
  bool Transparency(ChunkReader& chunks, const Header& header);
  bool Gamma(ChunkReader& chunks);
  bool Profile(ChunkReader& chunks, const Header& header);
  bool StandardRgb(ChunkReader& chunks);

  bool have_palette() const { return have_palette_; }
  const SampleChunks& samples() const { return samples_; }
  ColourEncoding Encoding() const;

 private:
  bool have_palette_ = false;
  bool have_transparency_ = false;  // a tRNS chunk was taken (even when later cancelled)
  SampleChunks samples_;
  bool colour_invalid_ = false;
  bool have_gamma_ = false;
  uint32_t gamma_ = 0;  // file gamma x 100000
  bool have_profile_ = false;
  std::vector<uint8_t> profile_;
  bool srgb_chunk_ = false;
};

}  // namespace pixnib::png
