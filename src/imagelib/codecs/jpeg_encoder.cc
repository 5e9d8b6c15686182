#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "imagelib/codecs/jpeg_encoder.h"
#include "imagelib/codecs/jpeg_error_trap.h"

namespace pixnib {
namespace {

// From this quality up the chroma keeps full resolution: subsampling would cost more than the
// quality setting gains.
constexpr int kFullChromaQuality = 90;

struct JpegCompressor {
  JpegCompressor() = default;
  ~JpegCompressor() {
    jpeg_destroy_compress(&cinfo);  // safe also before creation: mem is null
    std::free(buffer);              // jpeg_mem_dest allocates with malloc
  }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  jpeg_compress_struct cinfo{};
  JpegErrorTrap trap{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// May leave through longjmp: trivially destructible locals only.
bool RunEncode(JpegCompressor& state, const RgbImage& image, int quality) {
  jpeg_compress_struct* cinfo = &state.cinfo;
  cinfo->err = InstallJpegErrorTrap(state.trap);
  if (setjmp(state.trap.jump) != 0) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &state.buffer, &state.size);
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
  JpegCompressor state;
  if (!RunEncode(state, image, std::clamp(quality, 1, 100)) || state.buffer == nullptr) return std::nullopt;
  try {
    return std::string(reinterpret_cast<const char*>(state.buffer), state.size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace pixnib
