/*
 * Turns unfiltered PNG samples into RGB composited over white. For palette pictures and for grey
 * of 8 bits or fewer, the constructor fills a 256-entry RGB table, so the 8-bit Expand reduces
 * those to one table lookup per pixel. Other types are converted pixel by pixel, with 16-bit
 * values brought down to bytes through OverWhite16. The 16-bit Expand reads two bytes per sample
 * and keeps full precision through OverWhiteWide.
 */
#include "imagelib/codecs/png/png_row_expander.h"

#include <algorithm>
#include <cstring>

#include "imagelib/codecs/over_white.h"
#include "imagelib/codecs/png/png_chunk_reader.h"

namespace pixnib::png {

RowExpander::RowExpander(const Header& header, const SampleChunks& samples)
    : header_(header), samples_(samples) {
  if (header_.colour_type == kPalette) {
    // Entries past the palette are black, as libpng leaves them.
    for (int i = 0; i < 256; ++i) {
      // Entries past the transparency count stay opaque.
      const uint32_t alpha = i < samples_.alpha_count ? samples_.alpha[i] : 255;
      for (int c = 0; c < 3; ++c) {
        index_rgb_[3 * i + c] =
            OverWhite8(i < samples_.palette_size ? samples_.palette[3 * i + c] : 0, alpha);
      }
    }
  } else if (header_.colour_type == kGrey && header_.depth <= 8) {
    // top is the highest grey level. v * 255 / top spreads the levels over 0 to 255: at 4 bits top
    // is 15, and level 5 becomes 85.
    const int top = (1 << header_.depth) - 1;
    for (int v = 0; v <= top; ++v) {
      // libpng compares the key with the samples in their own bit depth, ignoring higher bits.
      const bool keyed = samples_.have_key && (samples_.key[0] & top) == v;
      // A grey level that matches the key becomes white instead of its grey.
      std::memset(&index_rgb_[3 * v], keyed ? 255 : v * 255 / top, 3);
    }
  }
}

void RowExpander::Expand(const uint8_t* samples, size_t count, uint8_t* rgb) const {
  if (header_.colour_type == kPalette || (header_.colour_type == kGrey && header_.depth <= 8)) {
    if (header_.depth == 8) {
      for (size_t x = 0; x < count; ++x) std::memcpy(rgb + 3 * x, &index_rgb_[3 * samples[x]], 3);
      return;
    }
    // Below 8 bits, samples are packed from the high bits down. At 2 bits, pixel 5 is in byte 1,
    // with shift 8 - 2 * (1 + 1) = 4.
    const int per_byte = 8 / header_.depth;
    const int mask = (1 << header_.depth) - 1;
    for (size_t x = 0; x < count; ++x) {
      const int shift = 8 - header_.depth * (1 + static_cast<int>(x % per_byte));
      const int index = (samples[x / per_byte] >> shift) & mask;
      std::memcpy(rgb + 3 * x, &index_rgb_[3 * index], 3);
    }
    return;
  }
  const bool wide = header_.depth == 16;
  switch (header_.colour_type) {
    // The key is compared with the full 16-bit value; unkeyed pixels are fully opaque.
    case kGrey:  // 16 bits
      for (size_t x = 0; x < count; ++x) {
        const uint16_t v = Load16(samples + 2 * x);
        std::memset(rgb + 3 * x,
                    samples_.have_key && v == samples_.key[0] ? 255 : OverWhite16(v, 65535), 3);
      }
      return;
    case kGreyAlpha:
      for (size_t x = 0; x < count; ++x) {
        const uint8_t grey = wide
                                 ? OverWhite16(Load16(samples + 4 * x), Load16(samples + 4 * x + 2))
                                 : OverWhite8(samples[2 * x], samples[2 * x + 1]);
        std::memset(rgb + 3 * x, grey, 3);
      }
      return;
    case kRgb:
      if (!wide) {
        // At 8 bits, only the key's low byte can match a sample.
        const uint8_t key[3] = {static_cast<uint8_t>(samples_.key[0]),
                                static_cast<uint8_t>(samples_.key[1]),
                                static_cast<uint8_t>(samples_.key[2])};
        // 8-bit RGB already has the output layout, so the row is copied whole and matching pixels
        // are then whitened.
        std::memcpy(rgb, samples, 3 * count);
        if (samples_.have_key) {
          for (size_t x = 0; x < count; ++x) {
            if (std::memcmp(samples + 3 * x, key, 3) == 0) std::memset(rgb + 3 * x, 255, 3);
          }
        }
        return;
      }
      for (size_t x = 0; x < count; ++x) {
        const uint8_t* in = samples + 6 * x;
        const bool keyed = samples_.have_key && Load16(in) == samples_.key[0] &&
                           Load16(in + 2) == samples_.key[1] && Load16(in + 4) == samples_.key[2];
        for (int c = 0; c < 3; ++c) {
          rgb[3 * x + c] = keyed ? 255 : OverWhite16(Load16(in + 2 * c), 65535);
        }
      }
      return;
    case kRgba:
      if (!wide) {
        // CompositeRgba8Run composites the whole 8-bit RGBA run.
        CompositeRgba8Run(samples, count, rgb);
        return;
      }
      for (size_t x = 0; x < count; ++x) {
        const uint8_t* in = samples + 8 * x;
        for (int c = 0; c < 3; ++c)
          rgb[3 * x + c] = OverWhite16(Load16(in + 2 * c), Load16(in + 6));
      }
      return;
  }
}

// Like the composites to bytes, the blend is done on the values as stored, before any colour
// conversion. Wide rows are asked for where the values are close to linear light, and there this
// is the physically right mix of the colour and the white behind it. A keyed colour is white.
void RowExpander::Expand(const uint8_t* samples, size_t count, uint16_t* rgb) const {
  const size_t channels = static_cast<size_t>(header_.Channels());
  const bool grey = header_.colour_type == kGrey || header_.colour_type == kGreyAlpha;
  const bool alpha = header_.colour_type == kGreyAlpha || header_.colour_type == kRgba;
  for (size_t x = 0; x < count; ++x) {
    const uint8_t* in = samples + 2 * channels * x;
    uint16_t* out = rgb + 3 * x;
    // Alpha is the pixel's last two bytes; without alpha the pixel is opaque.
    const uint32_t opacity = alpha ? Load16(in + 2 * (channels - 1)) : 65535;
    if (grey) {
      const uint16_t v = Load16(in);
      // The key is consulted only for types without alpha.
      const bool keyed = samples_.have_key && !alpha && v == samples_.key[0];
      std::fill(out, out + 3, keyed ? uint16_t{65535} : OverWhiteWide(v, opacity));
      continue;
    }
    const bool keyed = samples_.have_key && !alpha && Load16(in) == samples_.key[0] &&
                       Load16(in + 2) == samples_.key[1] && Load16(in + 4) == samples_.key[2];
    for (int c = 0; c < 3; ++c) {
      out[c] = keyed ? uint16_t{65535} : OverWhiteWide(Load16(in + 2 * c), opacity);
    }
  }
}

}  // namespace pixnib::png
