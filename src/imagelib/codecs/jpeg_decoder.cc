#include <csetjmp>
#include <cstdint>

#include "imagelib/codecs/codecs.h"
#include "imagelib/pixels/colour.h"
#include "imagelib/codecs/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg_metadata.h"
#include "imagelib/codecs/mapped_file.h"

namespace pixnib {
namespace {

// libjpeg's own memory (coefficient buffers of progressive pictures above all) stays below this;
// a picture that needs more fails instead of exhausting memory.
constexpr long kMaxJpegMemory = 1L << 30;

struct JpegDecompressor {
  JpegDecompressor() = default;
  ~JpegDecompressor() { jpeg_destroy_decompress(&cinfo); }  // safe also before creation: mem is null
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct cinfo{};
  JpegErrorTrap trap{};
  JpegMetadata metadata;
  SrgbConversion cmyk_to_srgb;  // for CMYK pictures with a usable CMYK profile
};

int ValidShrink(int shrink) { return shrink == 2 || shrink == 4 || shrink == 8 ? shrink : 1; }

// Without a profile, CMYK is taken as plain inks: a channel is the product of its lightness and
// K's. As Adobe software writes it, CMYK is stored inverted (0 = full ink).
void CmykToRgb(const JSAMPLE* cmyk, JDIMENSION width, bool inverted, uint8_t* rgb) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

// Everything from here on may leave through longjmp: trivially destructible locals only, and all
// working memory comes from libjpeg's pools, which jpeg_destroy_decompress frees.
bool RunDecode(JpegDecompressor& state, const uint8_t* data, size_t size, RowSink& sink) {
  jpeg_decompress_struct* cinfo = &state.cinfo;
  cinfo->err = InstallJpegErrorTrap(state.trap);
  if (setjmp(state.trap.jump) != 0) return false;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;

  const int64_t width = cinfo->image_width;
  const int64_t height = cinfo->image_height;
  if (width <= 0 || height <= 0 || width * height > kMaxPicturePixels) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  // CMYK becomes sRGB here, row by row; the colour of RGB and grey pictures is the sink's to
  // convert, once the picture is small.
  PictureLayout layout{width, height, 0, 0, 1, state.metadata.orientation, {}};
  if (cmyk) {
    state.cmyk_to_srgb = SrgbConversion::ForCmyk(state.metadata.icc_profile,
                                                  cinfo->saw_Adobe_marker);
  } else {
    layout.colour.icc_profile = state.metadata.icc_profile;
  }
  layout.shrink = ValidShrink(sink.AcceptedShrink(layout));
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(layout.shrink);
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (!jpeg_start_decompress(cinfo)) return false;

  const JDIMENSION row_width = cinfo->output_width;
  JSAMPARRAY decoded = (*cinfo->mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
      row_width * static_cast<JDIMENSION>(cinfo->output_components), 1);
  JSAMPARRAY converted = cmyk ? (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                             JPOOL_IMAGE, row_width * 3, 1)
                              : decoded;
  layout.rows_width = row_width;
  layout.rows_height = cinfo->output_height;
  if (!sink.Start(layout)) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    if (jpeg_read_scanlines(cinfo, decoded, 1) != 1) return false;
    if (state.cmyk_to_srgb.active()) {
      state.cmyk_to_srgb.Convert(decoded[0], converted[0], row_width);
    } else if (cmyk) {
      CmykToRgb(decoded[0], row_width, cinfo->saw_Adobe_marker, converted[0]);
    }
    sink.PutRow(converted[0]);
  }
  // Every row is out; whatever follows the last scan cannot change the picture, so the rest of the
  // file is not read.
  return true;
}

}  // namespace

bool DecodeJpegBytes(const uint8_t* data, size_t size, RowSink& sink) {
  if (data == nullptr || size == 0) return false;
  JpegDecompressor state;
  state.metadata = ReadJpegMetadata(data, size);
  return RunDecode(state, data, size, sink);
}

bool DecodeJpeg(const std::string& path, RowSink& sink) {
  MappedFile file;
  return file.Open(path) && DecodeJpegBytes(file.data(), file.size(), sink);
}

}  // namespace pixnib
