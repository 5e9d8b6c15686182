// ISA-L's inflater copied with memcpy (CopyInflater) resumes exactly where the original stood:
// the property the streamed Adam7 path rests on, pinned at many cut points.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "imagelib/codecs/png/resumed_inflater.h"

namespace pixnib {
namespace {

// Noise, runs, and copies of earlier stretches up to the full 32 KiB window back, so that the
// stream holds literals, short and long matches, and matches that reach across any cut point.
std::vector<uint8_t> MixedData(size_t size) {
  std::mt19937 random(7);
  std::vector<uint8_t> data;
  while (data.size() < size) {
    const size_t length = 1 + random() % 700;
    switch (random() % 3) {
      case 0:
        for (size_t i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>(random()));
        break;
      case 1:
        data.insert(data.end(), length, static_cast<uint8_t>(random()));
        break;
      default:
        if (data.size() < 32768) break;
        const size_t from = data.size() - 1 - random() % 32768;
        for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    }
  }
  data.resize(size);
  return data;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates into `out` from `stream`, handing the input over `in_piece` bytes at a time (0: all at
// once) and asking for `out_piece` bytes at a time (0: all at once). False on damage or an end
// before `out` is full.
bool InflateInto(inflate_state& state, const std::vector<uint8_t>& stream, uint8_t* out,
                 size_t size, size_t in_piece, size_t out_piece) {
  const uint8_t* const stream_end = stream.data() + stream.size();
  size_t done = 0;
  while (done < size) {
    if (state.avail_in == 0) {
      const size_t left = static_cast<size_t>(stream_end - state.next_in);
      state.avail_in = static_cast<uint32_t>(in_piece == 0 ? left : std::min(left, in_piece));
    }
    const size_t want = out_piece == 0 ? size - done : std::min(size - done, out_piece);
    state.next_out = out + done;
    state.avail_out = static_cast<uint32_t>(want);
    const uint32_t given = state.avail_in;
    if (isal_inflate(&state) < 0) return false;
    const size_t produced = want - state.avail_out;
    if (produced == 0 && state.avail_in == given &&
        (state.block_state == ISAL_BLOCK_FINISH || state.next_in == stream_end)) {
      return false;
    }
    done += produced;
  }
  return true;
}

TEST(ResumedInflater, AMemcpyOfTheStateResumesExactlyAtEveryCutPoint) {
  const std::vector<uint8_t> data = MixedData(100000);
  for (const int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> stream = Deflate(data, level);
    for (const size_t in_piece : {size_t{0}, size_t{61}}) {
      SCOPED_TRACE(in_piece);
      for (size_t cut = 0; cut <= data.size(); cut += 997) {
        SCOPED_TRACE(cut);
        auto original = std::make_unique<inflate_state>();
        isal_inflate_init(original.get());
        original->crc_flag = ISAL_DEFLATE;
        original->next_in = const_cast<uint8_t*>(stream.data());
        original->avail_in = 0;
        std::vector<uint8_t> head(cut);
        ASSERT_TRUE(InflateInto(*original, stream, head.data(), cut, in_piece, 0));
        const uint8_t* resume_at = original->next_in;  // the first byte it did not take
        // The copy is given the input from where the original's stopped, and writes to memory
        // that is not the original's output: all it needs must be inside the state.
        for (const size_t out_piece : {size_t{0}, size_t{4099}}) {
          auto copy = std::make_unique<inflate_state>();
          png::CopyInflater(*original, *copy);
          copy->next_in = const_cast<uint8_t*>(resume_at);
          std::vector<uint8_t> tail(data.size() - cut);
          ASSERT_TRUE(InflateInto(*copy, stream, tail.data(), tail.size(), in_piece, out_piece));
          ASSERT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + cut));
        }
      }
    }
  }
}

}  // namespace
}  // namespace pixnib
