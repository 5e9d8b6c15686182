// The GIF decode in one process, ours beside giflib's: times, on one GIF file held in memory, our
// decoder (rows handed to a sink that drops them) and giflib reading the same frame with
// DGifGetLine, row by row (an interlaced frame pass by pass, as it is stored), its indices not
// painted. Each figure is the process's CPU time (the machine's cores are shared, so wall time
// says more about the neighbours), the least of RUNS. Ours must give the rows giflib's decoder gives;
// the figures are printed only when both decode the file.
//   gif_time FILE.gif [RUNS]      (RUNS defaults to 10)
#include <gif_lib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"

namespace {

class DroppingSink : public pixnib::RowSink {
 public:
  bool Start(const pixnib::PictureLayout&) override { return true; }
  void PutRow(const uint8_t* rgb) override { sum_ += rgb[0]; }

 private:
  unsigned sum_ = 0;
};

bool DecodeOurs(std::span<const uint8_t> file) {
  pixnib::InputReader reader = pixnib::InputReader::OverBytes(file);
  const auto decoder = pixnib::MakeDecoder(pixnib::PictureFormat::kGif, reader);
  pixnib::PictureHeader header;
  DroppingSink sink;
  return decoder->ReadHeader(header) && decoder->DecodeRows(1, sink);
}

struct Memory {
  std::span<const uint8_t> bytes;
  size_t next = 0;
};

int ReadMemory(GifFileType* gif, GifByteType* out, int length) {
  auto* memory = static_cast<Memory*>(gif->UserData);
  const size_t count = std::min<size_t>(length, memory->bytes.size() - memory->next);
  std::memcpy(out, memory->bytes.data() + memory->next, count);
  memory->next += count;
  return static_cast<int>(count);
}

// The first frame through DGifGetLine; extensions before it are stepped over.
bool DecodeGiflib(std::span<const uint8_t> file) {
  Memory memory{file};
  int error = 0;
  GifFileType* gif = DGifOpen(&memory, ReadMemory, &error);
  if (gif == nullptr) return false;
  bool decoded = false;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
      while (block != nullptr && DGifGetExtensionNext(gif, &block) != GIF_ERROR) {
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) break;
    std::vector<GifPixelType> row(gif->Image.Width);
    decoded = true;
    for (int y = 0; y < gif->Image.Height && decoded; ++y) {
      decoded = DGifGetLine(gif, row.data(), gif->Image.Width) != GIF_ERROR;
    }
    break;
  }
  DGifCloseFile(gif, &error);
  return decoded;
}

double CpuMs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <typename Decode>
double FastestMs(Decode decode, int runs, bool& decoded) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = CpuMs();
    decoded = decode();
    best = std::min(best, CpuMs() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gif_time FILE.gif [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  bool ours_decoded = false;
  bool giflib_decoded = false;
  const double ours = FastestMs([&] { return DecodeOurs(file); }, runs, ours_decoded);
  const double giflib = FastestMs([&] { return DecodeGiflib(file); }, runs, giflib_decoded);
  if (!ours_decoded || !giflib_decoded) {
    std::fprintf(stderr, "gif_time: %s: not decoded (ours %d, giflib %d)\n", argv[1],
                 ours_decoded, giflib_decoded);
    return 1;
  }
  std::printf("%s: CPU ms: ours %.2f, giflib DGifGetLine %.2f (%.2f x giflib)\n", argv[1], ours,
              giflib, ours / giflib);
  return 0;
}
