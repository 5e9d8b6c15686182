// Straight (not premultiplied) alpha composited onto white, rounded to nearest: how every decoder
// flattens a transparent picture to RGB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixnib {

// An 8-bit sample at 8-bit opacity.
inline uint8_t OverWhite8(uint32_t value, uint32_t alpha) {
  return static_cast<uint8_t>((alpha * value + (255 - alpha) * 255 + 127) / 255);
}

// A 16-bit sample at 16-bit opacity, with the reduction to 8 bits folded into one rounding.
inline uint8_t OverWhite16(uint64_t value, uint64_t alpha) {
  constexpr uint64_t kDivisor = uint64_t{65535} * 257;
  const uint64_t blended = alpha * value + (65535 - alpha) * 65535;  // 65535 * result16
  return static_cast<uint8_t>((2 * blended + kDivisor) / (2 * kDivisor));
}

// A 16-bit sample at 16-bit opacity, kept at 16 bits (for 16-bit rows).
inline uint16_t OverWhiteWide(uint32_t value, uint32_t alpha) {
  const uint64_t blended = uint64_t{alpha} * value + uint64_t{65535 - alpha} * 65535;
  return static_cast<uint16_t>((blended + 32767) / 65535);
}

// `count` RGBA pixels at 8 bits to RGB on white, as OverWhite8 does each sample.
void CompositeRgba8Run(const uint8_t* rgba, size_t count, uint8_t* rgb);

}  // namespace pixnib
