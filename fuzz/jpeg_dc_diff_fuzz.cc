// The reduced-scale reader against libjpeg's own 1/8 decode (block smoothing off) of the same bytes,
// sequential and progressive; and the scan headers read ahead of libjpeg against its scan guard. Wherever libjpeg decodes the input without a single warning, the
// reader must not fail; where it decodes too, the rows must be the same bytes, except for a
// progressive file with a component that libjpeg scales with its 2 x 2 transform (4:2:0 chroma),
// whose AC coefficients the reader only estimates there.
//
// libjpeg reads the input a byte at a time here: with plenty of input buffered, libjpeg-turbo's
// fast Huffman decoder takes a code that does not exist for the value 0 without a warning, where
// its byte-by-byte decoder warns, as the reader refuses the data.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <jerror.h>

#include "fuzz_check.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"
#include "imagelib/codecs/jpeg/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg/policy/jpeg_scan_guard.h"

namespace {

// Larger pictures take libjpeg too long under the sanitizers.
constexpr long kMaxFuzzPixels = 1L << 22;

struct Decoded {
  bool clean = false;  // decoded without a warning
  bool exact = false;  // sequential, or every component through the 1 x 1 transform
  bool scans_ahead_allowed = true;  // by the scan headers read ahead of libjpeg
  std::vector<uint8_t> samples;
};

void RecordWarning(j_common_ptr cinfo, int level) {
  if (level < 0) cinfo->err->num_warnings++;
}

// The input a byte at a time, ended by an EOI marker with a warning, as libjpeg's own sources end.
struct TrickleSource {
  jpeg_source_mgr manager;  // first member: libjpeg hands callbacks a pointer to it
  const uint8_t* data;
  size_t size;
  size_t next;
};

boolean TrickleByte(j_decompress_ptr cinfo) {
  static constexpr JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
  auto* source = reinterpret_cast<TrickleSource*>(cinfo->src);
  if (source->next == source->size) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->manager.next_input_byte = kEndOfImage;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source->manager.next_input_byte = source->data + source->next++;
  source->manager.bytes_in_buffer = 1;
  return TRUE;
}

void TrickleSkip(j_decompress_ptr cinfo, long count) {
  auto* source = reinterpret_cast<TrickleSource*>(cinfo->src);
  while (count > 0) {
    if (source->manager.bytes_in_buffer == 0) TrickleByte(cinfo);
    const long piece = std::min(count, static_cast<long>(source->manager.bytes_in_buffer));
    source->manager.next_input_byte += piece;
    source->manager.bytes_in_buffer -= static_cast<size_t>(piece);
    count -= piece;
  }
}

void TrickleNothing(j_decompress_ptr) {}

struct Decompressor {
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  jpeg_decompress_struct cinfo{};
  pixnib::JpegErrorTrap trap{};
  pixnib::JpegScanGuard guard{};
  TrickleSource source{};
};

// The scan headers after the first, read ahead as the decoder reads them before a file of several
// scans, from where libjpeg has read to.
bool ScansAheadAllowed(const Decompressor& d, const uint8_t* data, size_t size) {
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  return pixnib::JpegScansAheadAllowed(d.guard, &d.cinfo, input,
                                       d.source.next - d.source.manager.bytes_in_buffer);
}

// May leave through longjmp: trivially destructible locals only.
bool Decode(Decompressor& d, const uint8_t* data, size_t size, Decoded& out) {
  jpeg_decompress_struct* cinfo = &d.cinfo;
  cinfo->err = pixnib::InstallJpegErrorTrap(d.trap);
  cinfo->err->emit_message = RecordWarning;  // every warning counted, none fatal
  if (setjmp(d.trap.jump) != 0) return false;
  jpeg_create_decompress(cinfo);
  d.source.manager.init_source = TrickleNothing;
  d.source.manager.fill_input_buffer = TrickleByte;
  d.source.manager.skip_input_data = TrickleSkip;
  d.source.manager.resync_to_restart = jpeg_resync_to_restart;
  d.source.manager.term_source = TrickleNothing;
  d.source.data = data;
  d.source.size = size;
  cinfo->src = &d.source.manager;
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo->arith_code) return false;
  if (static_cast<long>(cinfo->image_width) * cinfo->image_height > kMaxFuzzPixels) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo->scale_num = 1;
  cinfo->scale_denom = 8;
  cinfo->do_block_smoothing = FALSE;
  pixnib::InstallJpegScanGuard(d.guard, cinfo);
  if (cinfo->progressive_mode || cinfo->comps_in_scan != cinfo->num_components) {
    out.scans_ahead_allowed = ScansAheadAllowed(d, data, size);
  }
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

class Collector : public pixnib::RowSink {
 public:
  bool Start(const pixnib::PictureLayout& layout) override {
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
  // The guard let every scan by: reading their headers ahead refuses none.
  FUZZ_CHECK(expected.scans_ahead_allowed);
  pixnib::InputReader input = pixnib::InputReader::OverBytes({data, size});
  Collector got;
  pixnib::JpegHeader header;
  header.Walk(input);
  FUZZ_CHECK(header.ReturnToScan(input));
  const pixnib::JpegReducedResult result = pixnib::DecodeJpegReduced(input, header, got);
  FUZZ_CHECK(result != pixnib::JpegReducedResult::kFailed);
  if (result == pixnib::JpegReducedResult::kDecoded && expected.exact) {
    FUZZ_CHECK(got.samples == expected.samples);
  }
  return 0;
}
