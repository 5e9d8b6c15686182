// The metadata the decoder's one header walk gathers, on arbitrary bytes, against the oracle's
// walk of their own (tests/support/jpeg_metadata_oracle.h): the same orientation and the same
// profile on every input. The walk also always puts the input back where it stopped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/markers/jpeg_header.h"
#include "support/jpeg_metadata_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  input.Hold();
  pixnib::JpegHeader header;
  header.Walk(input);
  const pixnib::JpegMetadata expected =
      pixnib::test::OracleJpegMetadata(std::string(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(header.metadata().orientation == expected.orientation);
  FUZZ_CHECK(header.metadata().icc_profile == expected.icc_profile);
  FUZZ_CHECK(header.ReturnToScan(input));
  return 0;
}
