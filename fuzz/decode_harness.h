// One harness for the three decoders. Each input is decoded into a sink that checks the row
// contract, into one that refuses the picture (the decoder must stop and fail, handing no row),
// and as the thumbnail job does it, into the fit-and-crop sink with a small thumbnail, which must
// come out at exactly its size.
//
// The last byte steers the decode (the shrink-on-load factor asked for, 16-bit rows, and the
// thumbnail size);
// pictures ignore what follows their end, so valid seeds stay valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "contract_sink.h"
#include "fuzz_check.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/row_sink.h"
#include "support/thumbnail.h"

namespace pixnib::fuzz {

// The header and the rows of the bytes, into `sink`, the rows asked for at `shrink`; checks the
// header's promises and that the rows' layout matches it. `wide`: 16-bit rows are asked for where
// the header offers them, as the thumbnail's plan may.
inline bool DecodeChecked(PictureFormat format, std::span<const uint8_t> bytes, int shrink,
                          ContractSink& sink, bool wide = false) {
  InputReader reader = InputReader::OverBytes(bytes);
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  FUZZ_CHECK(decoder != nullptr);
  PictureHeader header;
  if (!decoder->ReadHeader(header)) return false;
  FUZZ_CHECK(header.width > 0 && header.height > 0);
  FUZZ_CHECK(header.width <= kMaxPicturePixels / header.height);
  FUZZ_CHECK(header.orientation >= 1 && header.orientation <= 8);
  FUZZ_CHECK(header.shrinks_on_load == (format == PictureFormat::kJpeg));
  FUZZ_CHECK(header.sample_bits == 8 || header.sample_bits == 16);
  if (wide && header.sample_bits == 16) sink.AskForSixteenBitRows();
  const bool decoded = decoder->DecodeRows(shrink, sink.Target());
  if (sink.started()) {
    FUZZ_CHECK(sink.layout().width == header.width && sink.layout().height == header.height);
    FUZZ_CHECK(header.shrinks_on_load || sink.layout().shrink == 1);
  }
  return decoded;
}

inline int FuzzDecoder(PictureFormat format, const uint8_t* data, size_t size) {
  const uint8_t steer = size > 0 ? data[size - 1] : 0;
  const std::span<const uint8_t> bytes(data, size);

  const int shrink = 1 << (steer & 3);
  // A PNG ignores the shrink: its lowest bit also asks for 16-bit rows where the picture has them.
  ContractSink contract(shrink, kFuzzMaxPixels);
  const bool decoded = DecodeChecked(format, bytes, shrink, contract, /*wide=*/(steer & 1) != 0);
  if (contract.refused()) {
    FUZZ_CHECK(!decoded && contract.rows() == 0);
    return 0;
  }
  if (decoded) FUZZ_CHECK(contract.complete());

  ContractSink refusing(1, /*max_pixels=*/0);
  FUZZ_CHECK(!DecodeChecked(format, bytes, 1, refusing));
  FUZZ_CHECK(refusing.rows() == 0);

  const int32_t width = 1 + ((steer >> 2) & 7) * 9;
  const int32_t height = 1 + (steer >> 5) * 9;
  const std::optional<RgbImage> thumbnail = test::DecodeThumbnail(
      format, {reinterpret_cast<const char*>(data), size}, width, height);
  if (thumbnail) {
    FUZZ_CHECK(thumbnail->width == width && thumbnail->height == height);
    FUZZ_CHECK(thumbnail->pixels.size() == static_cast<size_t>(width) * height * 3);
  }
  return 0;
}

}  // namespace pixnib::fuzz
