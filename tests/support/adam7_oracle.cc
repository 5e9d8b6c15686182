/*
 * Turns an interlaced PNG into a non-interlaced one for tests. It collects the IHDR, the joined
 * IDAT data and the other chunks, then inflates the data and unfilters each of the seven passes
 * row by row. It scatters their pixels into a full picture whose rows all carry filter byte 0 and
 * recompresses that picture. Load32, Store32 and PngChunk handle the big-endian fields and CRC
 * framing for both reading and writing. A missing or non-interlaced header, short data, an unknown
 * filter or a failed compress yields an empty string.
 */
#include "support/adam7_oracle.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pixnib::test {
namespace {

// The format's five filters undone a byte at a time; `prior` is the unfiltered row above.
bool Unfilter(uint8_t filter, size_t pixel_bytes, const uint8_t* prior, uint8_t* row,
              size_t size) {
  // Each byte gains its prediction modulo 256. a is one pixel to the left, b is above and c is
  // above-left, and a and c are 0 past the left edge.
  for (size_t i = 0; i < size; ++i) {
    const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
    const int b = prior[i];
    const int c = i >= pixel_bytes ? prior[i - pixel_bytes] : 0;
    int predicted = 0;
    switch (filter) {
      case 0:
        break;
      case 1:
        predicted = a;
        break;
      case 2:
        predicted = b;
        break;
      case 3:
        predicted = (a + b) / 2;
        break;
      // Ties go to a, then to b. For a=10, b=20, c=15: p=15, the distances are 5, 5 and 0, so c is
      // chosen.
      case 4: {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        break;
      }
      default:
        return false;
    }
    row[i] = static_cast<uint8_t>(row[i] + predicted);
  }
  return true;
}

std::vector<uint8_t> InflateAll(const std::string& stream) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  uint8_t piece[65536];
  int status = Z_OK;
  // Runs until inflate returns anything but Z_OK, keeping the bytes produced so far. A truncated
  // stream therefore gives short output, which the row bounds check in DeinterlacedPng rejects.
  while (status == Z_OK) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
  }
  inflateEnd(&z);
  return out;
}

// Bits `bits` wide at pixel `x` of `row`, copied to pixel `to_x` of `to`.
void CopyPixel(const uint8_t* row, size_t x, uint8_t* to, size_t to_x, size_t bits) {
  if (bits >= 8) {
    for (size_t i = 0; i < bits / 8; ++i) to[to_x * bits / 8 + i] = row[x * bits / 8 + i];
    return;
  }
  // Sub-byte pixels fill each byte from its high bits down. With 2 bits, x=5 lies in byte 1,
  // shifted right by 8-2-2=4.
  const size_t mask = (1u << bits) - 1;
  const size_t from_shift = 8 - bits - (x * bits) % 8;
  const size_t to_shift = 8 - bits - (to_x * bits) % 8;
  const size_t value = (row[x * bits / 8] >> from_shift) & mask;
  uint8_t& out = to[to_x * bits / 8];
  // Only the target pixel's bits are replaced, so neighbours already written by other passes
  // survive.
  out = static_cast<uint8_t>((out & ~(mask << to_shift)) | value << to_shift);
}

}  // namespace

uint32_t Load32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

std::string Store32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return Store32(static_cast<uint32_t>(data.size())) + body + Store32(crc);
}

std::string DeinterlacedPng(const std::string& png) {
  static constexpr struct {
    size_t x0, y0, dx, dy;
  } kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::string header;
  std::string stream;
  std::string before;  // the chunks before the image data, the header's left out
  std::string after;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Load32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    if (type == "IHDR") {
      header = data;
    } else if (type == "IDAT") {
      stream += data;
    } else {
      (stream.empty() ? before : after) += PngChunk(type, data);
    }
    at += 12 + length;
  }
  // Byte 12 is the interlace method, and only value 1 is undone.
  if (header.size() != 13 || header[12] != 1) return {};
  const size_t width = Load32(header, 0), height = Load32(header, 4);
  constexpr size_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  // Bits per pixel is samples times the bit depth in byte 8. Samples are looked up by the colour
  // type in byte 9, and modulo 7 keeps the index in range.
  const size_t bits = kChannels[static_cast<uint8_t>(header[9]) % 7] *
                      static_cast<uint8_t>(header[8]);
  const size_t pixel_bytes = bits < 8 ? 1 : bits / 8;
  // Rounded up to whole bytes: 10 pixels of 2 bits are 20 bits, so 3 bytes.
  const size_t row_bytes = (width * bits + 7) / 8;
  const std::vector<uint8_t> passes = InflateAll(stream);
  std::vector<uint8_t> picture(height * (row_bytes + 1), 0);  // each row with filter byte 0
  size_t at = 0;
  for (const auto& pass : kPasses) {
    // Counts the pixels from the pass origin by its step. For width 10 with x0=1 and dx=2:
    // (10-1+1)/2=5, at x 1, 3, 5, 7, 9.
    const size_t pass_width = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
    const size_t pass_height = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
    if (pass_width == 0 || pass_height == 0) continue;
    const size_t size = (pass_width * bits + 7) / 8;
    // Each pass is filtered as its own image, so its first row sees zeros above.
    std::vector<uint8_t> prior(size, 0);
    for (size_t j = 0; j < pass_height; ++j, at += size + 1) {
      if (at + size + 1 > passes.size()) return {};
      std::vector<uint8_t> row(passes.begin() + at + 1, passes.begin() + at + 1 + size);
      if (!Unfilter(passes[at], pixel_bytes, prior.data(), row.data(), size)) return {};
      uint8_t* out = &picture[(pass.y0 + j * pass.dy) * (row_bytes + 1) + 1];
      for (size_t i = 0; i < pass_width; ++i) {
        CopyPixel(row.data(), i, out, pass.x0 + i * pass.dx, bits);
      }
      // The unfiltered row is the prior for the pass's next row.
      prior = row;
    }
  }
  std::string compressed(compressBound(picture.size()), '\0');
  uLongf size = compressed.size();
  if (compress(reinterpret_cast<Bytef*>(compressed.data()), &size, picture.data(),
               picture.size()) != Z_OK) {
    return {};
  }
  compressed.resize(size);
  // Interlace byte cleared to match the picture just built.
  header[12] = 0;
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + before +
         PngChunk("IDAT", compressed) + after;
}

}  // namespace pixnib::test
