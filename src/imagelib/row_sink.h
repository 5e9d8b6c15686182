// How a decoder hands its picture on: row by row, top to bottom as stored, so that nothing but the
// rows still needed has to be held in memory.
#pragma once

#include <cstdint>
#include <span>

namespace pixnib {

// Pictures above this many pixels are refused by every decoder (a failed decode).
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;

// What the decoded RGB values mean. Untagged pictures are sRGB; CMYK pictures are converted to
// sRGB by the decoder itself, so only RGB and grey encodings come out of a decoder.
struct ColourEncoding {
  // An embedded ICC profile (RGB, or grey for pictures whose channels are equal), in the
  // decoder's memory.
  std::span<const uint8_t> icc_profile = {};
  // Above 0 (and without a profile): samples are linear light raised to this power, with sRGB's
  // primaries.
  double file_gamma = 0;
};

// How wide the samples of the rows are.
enum class SampleFormat {
  kEightBit,    // 0..255, a byte a sample
  kSixteenBit,  // 0..65535, native byte order
};

struct PictureLayout {
  int64_t width = 0;        // the picture's own size as stored, from its header
  int64_t height = 0;
  int64_t rows_width = 0;   // the size of the rows handed to PutRow: the own size divided by
  int64_t rows_height = 0;  // `shrink`, rounded up
  int shrink = 1;           // 1, 2, 4 or 8 (JPEG shrink-on-load); 1 for the other formats
  // Samples a pixel: 3 (RGB) out of every decoder; 4 (CMYK) only inside the JPEG decoder, between
  // its 1/8 reader and the conversion to RGB.
  int channels = 3;
  SampleFormat format = SampleFormat::kEightBit;  // always the format of the sink's own type
};

// Takes a picture's rows of one sample type: uint8_t for 8-bit rows, uint16_t for 16-bit rows.
template <typename Sample>
class BasicRowSink {
 public:
  virtual ~BasicRowSink() = default;
  // Called once, before the first row. False refuses the picture: the decoder stops and fails.
  virtual bool Start(const PictureLayout& layout) = 0;
  // One row of rows_width pixels of `channels` samples; rows arrive in order, each exactly once.
  virtual void PutRow(const Sample* samples) = 0;
};

using RowSink = BasicRowSink<uint8_t>;
using WideRowSink = BasicRowSink<uint16_t>;

// Where a decoder's rows go: a sink of 8-bit rows or one of 16-bit rows. The format is fixed by
// the sink's type when the caller makes this, so a decoder cannot hand a sink rows of the other
// format.
class RowTarget {
 public:
  // Implicit, so that a sink is passed where a target is asked for.
  RowTarget(RowSink& sink) : eight_bit_(&sink) {}
  RowTarget(WideRowSink& sink) : sixteen_bit_(&sink) {}

  SampleFormat format() const {
    return sixteen_bit_ != nullptr ? SampleFormat::kSixteenBit : SampleFormat::kEightBit;
  }
  // The sink of 8-bit rows; null for a target of 16-bit rows.
  RowSink* eight_bit() const { return eight_bit_; }
  // The sink of 16-bit rows; null for a target of 8-bit rows.
  WideRowSink* sixteen_bit() const { return sixteen_bit_; }

 private:
  RowSink* eight_bit_ = nullptr;
  WideRowSink* sixteen_bit_ = nullptr;
};

}  // namespace pixnib
