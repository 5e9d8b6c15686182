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

bool SizeFits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= JPEG_MAX_DIMENSION && height <= JPEG_MAX_DIMENSION;
}

}  // namespace

// The functions that call setjmp keep only trivially destructible locals.
struct JpegRowEncoder::Compressor {
  Compressor() = default;
  // Safe also before creation: mem is null then.
  ~Compressor() { jpeg_destroy_compress(&cinfo); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // May leave through longjmp.
  bool Begin(int64_t width, int64_t height, int quality) {
    cinfo.err = InstallJpegErrorTrap(trap);
    if (setjmp(trap.jump) != 0) return false;
    jpeg_create_compress(&cinfo);
    destination.manager.init_destination = StartBlock;
    destination.manager.empty_output_buffer = DoubleBlock;
    destination.manager.term_destination = EndBlock;
    cinfo.dest = &destination.manager;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    // The defaults sample luma 2x2 against chroma 1x1, which is 4:2:0.
    if (quality >= kFullChromaQuality) {
      cinfo.comp_info[0].h_samp_factor = 1;
      cinfo.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    return true;
  }

  // May leave through longjmp.
  bool Write(const uint8_t* rgb) {
    if (setjmp(trap.jump) != 0) return false;
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(rgb);
    jpeg_write_scanlines(&cinfo, &row, 1);
    return true;
  }

  // May leave through longjmp. Ends the encode, which also frees libjpeg's memory for the
  // picture: only the output block stays.
  bool End() {
    if (setjmp(trap.jump) != 0) return false;
    if (cinfo.next_scanline != cinfo.image_height) return false;
    jpeg_finish_compress(&cinfo);
    return true;
  }

  jpeg_compress_struct cinfo{};
  JpegErrorTrap trap{};
  BlockDestination destination{};
};

JpegRowEncoder::JpegRowEncoder(int quality) : quality_(std::clamp(quality, 1, 100)) {}
JpegRowEncoder::~JpegRowEncoder() = default;

bool JpegRowEncoder::Start(const PictureLayout& layout) {
  compressor_.reset();
  failed_ = layout.channels != 3 || layout.format != SampleFormat::kEightBit ||
            !SizeFits(layout.rows_width, layout.rows_height);
  if (failed_) return true;
  // The encoder's one place where memory that cannot be had becomes its ordinary result.
  try {
    compressor_ = std::make_unique<Compressor>();
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return true;
  }
  failed_ = !compressor_->Begin(layout.rows_width, layout.rows_height, quality_);
  return true;
}

void JpegRowEncoder::PutRow(const uint8_t* rgb) {
  if (failed_ || compressor_ == nullptr) return;
  failed_ = !compressor_->Write(rgb);
}

std::optional<std::string> JpegRowEncoder::Finish() {
  std::optional<std::string> jpeg;
  if (!failed_ && compressor_ != nullptr && compressor_->End()) {
    const BlockDestination& destination = compressor_->destination;
    try {
      jpeg.emplace(reinterpret_cast<const char*>(destination.block.get()), destination.size);
    } catch (const std::bad_alloc&) {
      jpeg.reset();
    }
  }
  compressor_.reset();
  failed_ = false;
  return jpeg;
}

std::optional<std::string> EncodeJpeg(const RgbImage& image, int quality) {
  if (!SizeFits(image.width, image.height) ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  JpegRowEncoder encoder(quality);
  encoder.Start(PictureLayout{image.width, image.height, image.width, image.height, 1});
  for (int32_t y = 0; y < image.height; ++y) encoder.PutRow(image.Row(y));
  return encoder.Finish();
}

}  // namespace pixnib
