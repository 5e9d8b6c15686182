// One harness for the three decoders. Each input is decoded into a sink that checks the row
// contract, into one that refuses the picture (the decoder must stop and fail, handing no row),
// and into the real fit-and-crop sink with a small thumbnail, which must come out at exactly its
// size.
//
// The last byte steers the sinks (the shrink-on-load factor accepted and the thumbnail size);
// pictures ignore what follows their end, so valid seeds stay valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contract_sink.h"
#include "fuzz_check.h"
#include "imagelib/row_sink.h"
#include "thumb/fit_and_crop.h"

namespace pixnib::fuzz {

using BytesDecoder = bool (*)(const uint8_t* data, size_t size, RowSink& sink);

inline int FuzzDecoder(BytesDecoder decode, const uint8_t* data, size_t size) {
  const uint8_t steer = size > 0 ? data[size - 1] : 0;

  ContractSink contract(1 << (steer & 3), kFuzzMaxPixels);
  const bool decoded = decode(data, size, contract);
  if (contract.refused()) {
    FUZZ_CHECK(!decoded && contract.rows() == 0);
    return 0;
  }
  if (decoded) FUZZ_CHECK(contract.complete());

  ContractSink refusing(1, /*max_pixels=*/0);
  FUZZ_CHECK(!decode(data, size, refusing));
  FUZZ_CHECK(refusing.rows() == 0);

  const int32_t width = 1 + ((steer >> 2) & 7) * 9;
  const int32_t height = 1 + (steer >> 5) * 9;
  FitAndCropSink fit(width, height);
  if (decode(data, size, fit)) {
    const RgbImage thumbnail = fit.Finish();
    FUZZ_CHECK(thumbnail.width == width && thumbnail.height == height);
    FUZZ_CHECK(thumbnail.pixels.size() == static_cast<size_t>(width) * height * 3);
  }
  return 0;
}

}  // namespace pixnib::fuzz
