#include "imagelib/codecs/crc32.h"

#include <immintrin.h>
#include <isa-l/crc.h>

namespace pixnib {
namespace {

// ISA-L's CRC, on processors with AVX-512, returns with the upper halves of the vector registers
// still marked in use (it ends without vzeroupper). Until something clears them, every SSE
// instruction after it waits on them: the RGBA compositing that follows the CRC of an interlaced
// PNG's pass rows took 4.8 cycles a pixel instead of 1.3. Clearing them is one instruction, which
// exists on processors with AVX, the only ones where ISA-L uses those registers.
__attribute__((target("avx"))) void ClearUpperVectorHalves() { _mm256_zeroupper(); }

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
  crc = crc32_gzip_refl(crc, data, size);
  if (__builtin_cpu_supports("avx")) ClearUpperVectorHalves();
  return crc;
}

}  // namespace pixnib
