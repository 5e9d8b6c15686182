// The CRC-32 of PNG chunks and of the decoders' checks that a file did not change between reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixnib {

// The CRC-32 of `size` bytes at `data`, carried on from `crc` (0 to start), as PNG and gzip
// compute it.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace pixnib
