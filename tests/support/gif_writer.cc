/*
 * Builds GIF test data by hand. EncodeLzw matches indices greedily against a std::map string
 * table, and PackLzwCodes takes its codes as given; both pack through CodeWriter, whose own count
 * of codes written sets each code's width, as a decoder's count does. WrapGif puts the packed
 * bytes into a one-frame GIF89a, and GifDataOffset finds where that frame's first sub-block
 * starts.
 */
#include "support/gif_writer.h"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

namespace pixnib::test {
namespace {

constexpr int kMaxCodes = 4096;

class CodeWriter {
 public:
  explicit CodeWriter(int min_code_size) : clear_code_(1 << min_code_size) { Reset(); }

  // As the decoder counts: every code read moves the count on, and past 2^width it widens.
  void Put(int code) {
    // Codes go in lowest bit first, and whole bytes leave from the bottom.
    bits_ |= static_cast<uint64_t>(code) << bit_count_;
    bit_count_ += width_;
    while (bit_count_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      bit_count_ -= 8;
    }
    // With min_code_size 2, Reset gives width 3 and widen_at 8; the third Put carries the count to
    // 9, so the fourth code takes 4 bits. Widths stop at 12.
    if (running_code_ < kMaxCodes + 1 && ++running_code_ > widen_at_ && width_ < 12) {
      widen_at_ <<= 1;
      ++width_;
    }
  }
  void Reset() {
    width_ = std::countr_zero(static_cast<unsigned>(clear_code_)) + 1;
    running_code_ = clear_code_ + 2;
    widen_at_ = 1 << width_;
  }
  std::vector<uint8_t> Finish() {
    if (bit_count_ > 0) bytes_.push_back(static_cast<uint8_t>(bits_));
    return std::move(bytes_);
  }

 private:
  int clear_code_;
  int width_ = 0;
  int running_code_ = 0;
  int widen_at_ = 0;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& indices, const LzwOptions& options) {
  const int clear_code = 1 << options.min_code_size;
  CodeWriter writer(options.min_code_size);
  std::map<std::pair<int, uint8_t>, int> table;  // (prefix code, byte) -> code
  int next_code = clear_code + 2;
  // Widths restart after the clear code, as a decoder's do.
  writer.Put(clear_code);
  writer.Reset();
  int current = -1;
  for (const uint8_t index : indices) {
    if (current < 0) {
      current = index;
      continue;
    }
    const auto found = table.find({current, index});
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    writer.Put(current);
    // With clear_when_full, a full table is emptied behind a clear code; otherwise it is kept as
    // it is.
    if (next_code < kMaxCodes) {
      table[{current, index}] = next_code++;
    } else if (options.clear_when_full) {
      writer.Put(clear_code);
      writer.Reset();
      table.clear();
      next_code = clear_code + 2;
    }
    current = index;
  }
  // Empty input gives just the clear and end codes.
  if (current >= 0) writer.Put(current);
  writer.Put(clear_code + 1);
  return writer.Finish();
}

std::vector<uint8_t> PackLzwCodes(const std::vector<int>& codes, int min_code_size) {
  CodeWriter writer(min_code_size);
  for (const int code : codes) {
    writer.Put(code);
    // The clear code itself is written at the old width.
    if (code == 1 << min_code_size) writer.Reset();
  }
  return writer.Finish();
}

size_t GifDataOffset(const GifFrameOptions& frame) {
  // For palette_bits 8: 13 (signature and screen) + 768 + 10 (image descriptor) + 1 (code size) =
  // 792.
  return 13 + (size_t{3} << frame.palette_bits) + 10 + 1;
}

std::string WrapGif(const GifFrameOptions& frame, const std::vector<uint8_t>& lzw) {
  const auto word = [](int value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  };
  std::string gif = "GIF89a" + word(frame.width) + word(frame.height);
  // Global table present, with size field palette_bits - 1; the background and aspect bytes follow
  // as zeros.
  gif += static_cast<char>(0x80 | (frame.palette_bits - 1));
  gif += std::string(2, '\0');
  for (int i = 0; i < (1 << frame.palette_bits); ++i) {
    gif += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 7)};
  }
  gif += ',' + word(0) + word(0) + word(frame.width) + word(frame.height);
  gif += static_cast<char>(frame.interlaced ? 0x40 : 0);
  gif += static_cast<char>(frame.min_code_size);
  // block_size must be 1 to 255.
  for (size_t at = 0; at < lzw.size(); at += frame.block_size) {
    const size_t size = std::min<size_t>(frame.block_size, lzw.size() - at);
    gif += static_cast<char>(size);
    gif.append(reinterpret_cast<const char*>(lzw.data()) + at, size);
  }
  gif += '\0';
  gif += ';';
  return gif;
}

}  // namespace pixnib::test
