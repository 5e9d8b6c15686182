#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <jerror.h>

#include "imagelib/codecs/jpeg/jpeg_encoder.h"
#include "imagelib/codecs/jpeg/jpeg_error_trap.h"

namespace pixnib {
namespace {

// From this quality up the chroma keeps full resolution: subsampling would cost more than the
// quality setting gains.
constexpr int kFullChromaQuality = 90;

// A thumbnail of 150 x 150 at quality 80 takes some 6 KiB; the block doubles when it fills.
constexpr size_t kFirstOutputBytes = 16 * 1024;

struct FreeBlock {
  void operator()(JOCTET* block) const { std::free(block); }
};

// libjpeg's destination: one growing block that this manager owns from start to end, so it is
// freed exactly once whatever point the encode reaches. libjpeg's own memory destination frees
// its block when it grows but hands the caller the new address only when it finishes, which an
// error in between leaves pointing at freed memory.
struct BlockDestination {
  jpeg_destination_mgr manager;  // first member: libjpeg hands callbacks a pointer to it
  std::unique_ptr<JOCTET, FreeBlock> block;
  size_t capacity = 0;
  size_t size = 0;  // bytes written, set when the encode finishes
};

BlockDestination& DestinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<BlockDestination*>(cinfo->dest);
}

// Grows the block to `capacity` bytes, keeping what it holds; a failure goes through libjpeg's
// error manager, like its own allocations.
void GrowBlock(j_compress_ptr cinfo, size_t capacity) {
  BlockDestination& destination = DestinationOf(cinfo);
  void* grown = std::realloc(destination.block.get(), capacity);
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  destination.block.release();
  destination.block.reset(static_cast<JOCTET*>(grown));
  destination.manager.next_output_byte = destination.block.get() + destination.capacity;
  destination.manager.free_in_buffer = capacity - destination.capacity;
  destination.capacity = capacity;
}

void StartBlock(j_compress_ptr cinfo) { GrowBlock(cinfo, kFirstOutputBytes); }

// Called when the block is full.
boolean DoubleBlock(j_compress_ptr cinfo) {
  GrowBlock(cinfo, 2 * DestinationOf(cinfo).capacity);
  return TRUE;
}

void EndBlock(j_compress_ptr cinfo) {
  BlockDestination& destination = DestinationOf(cinfo);
  destination.size = destination.capacity - destination.manager.free_in_buffer;
}

struct JpegCompressor {
  JpegCompressor() = default;
  // Safe also before creation: mem is null then.
  ~JpegCompressor() { jpeg_destroy_compress(&cinfo); }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  jpeg_compress_struct cinfo{};
  JpegErrorTrap trap{};
  BlockDestination destination{};
};

// May leave through longjmp: trivially destructible locals only.
bool RunEncode(JpegCompressor& state, const RgbImage& image, int quality) {
  jpeg_compress_struct* cinfo = &state.cinfo;
  cinfo->err = InstallJpegErrorTrap(state.trap);
  if (setjmp(state.trap.jump) != 0) return false;
  jpeg_create_compress(cinfo);
  state.destination.manager.init_destination = StartBlock;
  state.destination.manager.empty_output_buffer = DoubleBlock;
  state.destination.manager.term_destination = EndBlock;
  cinfo->dest = &state.destination.manager;
  cinfo->image_width = static_cast<JDIMENSION>(image.width);
  cinfo->image_height = static_cast<JDIMENSION>(image.height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->optimize_coding = TRUE;
  // The defaults sample luma 2x2 against chroma 1x1, which is 4:2:0.
  if (quality >= kFullChromaQuality) {
    cinfo->comp_info[0].h_samp_factor = 1;
    cinfo->comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.Row(cinfo->next_scanline));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

std::optional<std::string> EncodeJpeg(const RgbImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 || image.width > JPEG_MAX_DIMENSION ||
      image.height > JPEG_MAX_DIMENSION ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  // The encoder's one place where memory that cannot be had becomes its ordinary result.
  try {
    JpegCompressor state;
    if (!RunEncode(state, image, std::clamp(quality, 1, 100))) return std::nullopt;
    const BlockDestination& destination = state.destination;
    return std::string(reinterpret_cast<const char*>(destination.block.get()), destination.size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace pixnib
