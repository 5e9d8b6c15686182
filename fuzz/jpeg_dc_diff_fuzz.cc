// The DC-scan reader against libjpeg's own 1/8 decode (block smoothing off) of the same bytes,
// sequential and progressive. Wherever libjpeg decodes the input without a single warning, the
// reader must not fail; where it decodes too, the rows must be the same bytes, except for a
// progressive file with a component that libjpeg scales with its 2 x 2 transform (4:2:0 chroma),
// whose AC coefficients the reader only estimates there.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "imagelib/codecs/jpeg_dc_scans.h"
#include "imagelib/codecs/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg_scan_guard.h"

namespace {

// Larger pictures take libjpeg too long under the sanitizers.
constexpr long kMaxFuzzPixels = 1L << 22;

struct Decoded {
  bool clean = false;  // decoded without a warning
  bool exact = false;  // sequential, or every component through the 1 x 1 transform
  std::vector<uint8_t> samples;
};

struct Decompressor {
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  jpeg_decompress_struct cinfo{};
  pixnib::JpegErrorTrap trap{};
  pixnib::JpegScanGuard guard{};
};

void RecordWarning(j_common_ptr cinfo, int level) {
  if (level < 0) cinfo->err->num_warnings++;
}

// May leave through longjmp: trivially destructible locals only.
bool Decode(Decompressor& d, const uint8_t* data, size_t size, Decoded& out) {
  jpeg_decompress_struct* cinfo = &d.cinfo;
  cinfo->err = pixnib::InstallJpegErrorTrap(d.trap);
  cinfo->err->emit_message = RecordWarning;  // every warning counted, none fatal
  if (setjmp(d.trap.jump) != 0) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo->arith_code) return false;
  if (static_cast<long>(cinfo->image_width) * cinfo->image_height > kMaxFuzzPixels) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo->scale_num = 1;
  cinfo->scale_denom = 8;
  cinfo->do_block_smoothing = FALSE;
  pixnib::InstallJpegScanGuard(d.guard, cinfo);
  jpeg_start_decompress(cinfo);
  out.exact = true;
  for (int c = 0; c < cinfo->num_components; ++c) {
    if (cinfo->progressive_mode && cinfo->comp_info[c].DCT_scaled_size != 1) out.exact = false;
  }
  const size_t row = static_cast<size_t>(cinfo->output_width) * cinfo->output_components;
  out.samples.resize(row * cinfo->output_height);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rows = out.samples.data() + row * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &rows, 1);
  }
  jpeg_finish_decompress(cinfo);
  out.clean = cinfo->err->num_warnings == 0;
  return true;
}

class Collector : public pixnib::DcScansOutput {
 public:
  bool Start(const pixnib::DcScansLayout& layout) override {
    row_ = static_cast<size_t>(layout.rows_width * layout.channels);
    return true;
  }
  void PutRow(const uint8_t* row) override { samples.insert(samples.end(), row, row + row_); }
  std::vector<uint8_t> samples;

 private:
  size_t row_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoded expected;
  {
    Decompressor d;
    if (!Decode(d, data, size, expected) || !expected.clean) return 0;
  }
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  Collector got;
  const pixnib::DcScansResult result = pixnib::DecodeJpegDcScans(input, got);
  FUZZ_CHECK(result != pixnib::DcScansResult::kFailed);
  if (result == pixnib::DcScansResult::kDecoded && expected.exact) {
    FUZZ_CHECK(got.samples == expected.samples);
  }
  return 0;
}
