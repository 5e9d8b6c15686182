// The JPEG decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "decode_harness.h"
#include "imagelib/codecs/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pixnib::fuzz::FuzzDecoder(pixnib::PictureFormat::kJpeg, data, size);
}
