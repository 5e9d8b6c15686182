// How close the PNG decode is to its floor: times, on one PNG file, ISA-L's inflate of the image
// data alone (in 64 KiB pieces, as the decoder asks for it), the unfiltering of the inflated rows
// alone, our whole row path (chunks, inflate, unfilter, conversion to RGB; rows handed to a sink
// that drops them), and libpng's decode into the same sink. Each figure is the fastest of RUNS.
//   png_floor FILE.png [RUNS]      (non-interlaced pictures; RUNS defaults to 10)
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/png/png_unfilter.h"
#include "support/libpng_decoder.h"

namespace {

using pixnib::PictureLayout;

class DroppingSink : public pixnib::RowSink {
 public:
  bool Start(const PictureLayout&) override { return true; }
  void PutRow(const uint8_t* rgb) override { sum_ += rgb[0]; }

 private:
  unsigned sum_ = 0;
};

// Reads four bytes as a big-endian number, as PNG stores its lengths and sizes: bytes 00 00 01 2C
// give 300.
uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// Holds zeros wherever the file has no IHDR chunk, which main then refuses through pixel_bits
// being 0.
struct ImageData {
  uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0, interlace = 0;
  std::vector<uint8_t> stream;  // the IDAT chunks' data, joined
};

// Walks the chunks from byte 8, just past the signature; each chunk is a 4-byte length, a 4-byte
// type, the body and a 4-byte CRC, hence the step of 12 + length. CRCs are not checked, and the
// walk stops once fewer than 12 bytes remain.
ImageData Gather(const std::vector<uint8_t>& file) {
  ImageData data;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Load32(&file[at]);
    const uint8_t* body = &file[at + 8];
    if (std::memcmp(&file[at + 4], "IHDR", 4) == 0) {
      data.width = Load32(body);
      data.height = Load32(body + 4);
      data.depth = body[8];
      data.colour_type = body[9];
      // Bytes 10 and 11 (compression and filter method) are stepped over; byte 12 is the interlace
      // method.
      data.interlace = body[12];
    } else if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
      data.stream.insert(data.stream.end(), body, body + length);
    }
    at += 12 + length;
  }
  return data;
}

template <typename Work>
double FastestMs(int runs, Work work) {
  // Starts far above any real time, so the first run always replaces it.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: png_floor FILE.png [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const ImageData data = Gather(file);
  // Channels per PNG colour type, indexed by the type: grey 1, RGB 3, palette 1, grey with alpha
  // 2, RGBA 4. Types 1 and 5 do not exist and give 0; the % 7 keeps any byte inside the table.
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  const size_t pixel_bits = static_cast<size_t>(channels[data.colour_type % 7]) * data.depth;
  // Rounds partial bytes up: 3 pixels of 1-bit grey are 3 bits, so 1 byte; 100 pixels of 8-bit RGB
  // are 300 bytes.
  const size_t row_bytes = (data.width * pixel_bits + 7) / 8;
  // Each row is led by one filter byte: a 100 x 50 RGB picture inflates to 301 x 50 = 15050 bytes.
  const size_t inflated_size = (row_bytes + 1) * data.height;
  // The first 2 bytes of the stream are the zlib header, stepped over below.
  if (data.stream.size() < 2 || data.interlace != 0 || pixel_bits == 0) {
    std::fprintf(stderr, "png_floor: needs a non-interlaced PNG\n");
    return 2;
  }

  std::vector<uint8_t> inflated(inflated_size + 16);
  auto state = std::make_unique<inflate_state>();
  const double inflate_ms = FastestMs(runs, [&] {
    isal_inflate_init(state.get());
    // Raw deflate: the zlib header is skipped by hand and the Adler-32 trailer is never checked.
    state->crc_flag = ISAL_DEFLATE;
    state->next_in = const_cast<uint8_t*>(data.stream.data() + 2);
    state->avail_in = static_cast<uint32_t>(data.stream.size() - 2);
    for (size_t done = 0; done < inflated_size;) {
      const size_t piece = std::min<size_t>(64 * 1024, inflated_size - done);
      state->next_out = inflated.data() + done;
      state->avail_out = static_cast<uint32_t>(piece);
      // Stops on an error or on a call that produced no output, as on a stream that ends early, so
      // a short stream cannot loop forever.
      if (isal_inflate(state.get()) < 0 || state->avail_out == piece) break;
      done += piece - state->avail_out;
    }
  });

  std::vector<uint8_t> rows(inflated.size());
  // Bit depths below 8 filter against the byte before, hence at least 1; 16-bit RGBA gives 8.
  const size_t pixel_bytes = std::max<size_t>(1, pixel_bits / 8);
  const double unfilter_ms = FastestMs(runs, [&] {
    // Unfiltering works in place, so each run starts again from the filtered bytes; copy_ms times
    // this copy alone, so it can be told apart.
    std::memcpy(rows.data(), inflated.data(), inflated.size());
    // The picture's first row is unfiltered against an all-zero previous row.
    std::vector<uint8_t> zero(row_bytes + 17, 0);
    pixnib::UnfilterRows(pixel_bytes, zero.data(), rows.data(), row_bytes + 1, data.height,
                         row_bytes);
  });
  const double copy_ms = FastestMs(runs, [&] {
    std::memcpy(rows.data(), inflated.data(), inflated.size());
  });

  // Opens the file from disk on every run, so reading it counts in both whole-decode figures; a
  // failed decode is reported but its time is still kept.
  const auto decode = [&](auto make_decoder) {
    DroppingSink sink;
    pixnib::InputReader input = pixnib::InputReader::OpenFile(argv[1]);
    const std::unique_ptr<pixnib::PictureDecoder> decoder = make_decoder(input);
    pixnib::PictureHeader header;
    if (!decoder->ReadHeader(header) || !decoder->DecodeRows(1, sink)) {
      std::fprintf(stderr, "decode failed\n");
    }
  };
  const double row_path_ms = FastestMs(runs, [&] {
    decode([](pixnib::InputReader& input) {
      return pixnib::MakeDecoder(pixnib::PictureFormat::kPng, input);
    });
  });
  const double libpng_ms = FastestMs(runs, [&] { decode(pixnib::MakeLibpngDecoder); });

  std::printf("%s: %u x %u, %zu bytes a pixel, %.1f MB of image data inflated to %.1f MB\n",
              argv[1], data.width, data.height, pixel_bytes, data.stream.size() / 1e6,
              inflated_size / 1e6);
  std::printf("inflate only (ISA-L)    %8.1f ms\n", inflate_ms);
  std::printf("unfilter only           %8.1f ms (of which %.1f ms copying the rows in)\n",
              unfilter_ms, copy_ms);
  std::printf("our row path, whole     %8.1f ms\n", row_path_ms);
  std::printf("libpng, whole           %8.1f ms\n", libpng_ms);
  return 0;
}
