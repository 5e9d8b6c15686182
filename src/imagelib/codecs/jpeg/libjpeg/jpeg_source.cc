#include "imagelib/codecs/jpeg/libjpeg/jpeg_source.h"

#include <cstdint>
#include <span>
#include <type_traits>

#include <jerror.h>

namespace pixnib {
namespace {

static_assert(std::is_standard_layout_v<JpegReaderSource>);

constexpr JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// The callbacks run inside libjpeg, which may longjmp through them: they throw nothing and report
// trouble only through libjpeg's own error path.

JpegReaderSource& SourceOf(j_decompress_ptr cinfo) {
  return *reinterpret_cast<JpegReaderSource*>(cinfo->src);
}

void InitSource(j_decompress_ptr) noexcept {}
void TermSource(j_decompress_ptr) noexcept {}

// libjpeg calls this once it has used every byte it was handed.
boolean FillInputBuffer(j_decompress_ptr cinfo) noexcept {
  JpegReaderSource& source = SourceOf(cinfo);
  source.reader->Advance(source.handed);
  const std::span<const uint8_t> bytes = source.reader->Peek();
  if (bytes.empty()) {
    // libjpeg's arithmetic decoder pads missing data with zeros without a word, so that there
    // the end of the input always counts as data cut short.
    if (source.ended || cinfo->arith_code) WARNMS(cinfo, JWRN_JPEG_EOF);
    source.ended = true;
    source.handed = 0;
    source.manager.next_input_byte = kEndOfImage;
    source.manager.bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
  }
  source.handed = bytes.size();
  source.manager.next_input_byte = bytes.data();
  source.manager.bytes_in_buffer = bytes.size();
  return TRUE;
}

// Segments that libjpeg does not use (APPn, COM) are skipped without being read: past the
// buffered bytes, the reader moves its file position on.
void SkipInputData(j_decompress_ptr cinfo, long count) noexcept {
  if (count <= 0) return;
  JpegReaderSource& source = SourceOf(cinfo);
  const auto wanted = static_cast<unsigned long>(count);
  if (wanted <= source.manager.bytes_in_buffer) {
    source.manager.next_input_byte += wanted;
    source.manager.bytes_in_buffer -= wanted;
    return;
  }
  const uint64_t beyond = wanted - source.manager.bytes_in_buffer;
  source.reader->Advance(source.handed);
  source.handed = 0;
  source.manager.next_input_byte = nullptr;
  source.manager.bytes_in_buffer = 0;
  // An input that ends before the skip does shows at the next read, as the end of the input.
  source.reader->Skip(beyond);
}

}  // namespace

void UseJpegReaderSource(j_decompress_ptr cinfo, JpegReaderSource& source, InputReader& reader) {
  source.manager.next_input_byte = nullptr;
  source.manager.bytes_in_buffer = 0;
  source.manager.init_source = InitSource;
  source.manager.fill_input_buffer = FillInputBuffer;
  source.manager.skip_input_data = SkipInputData;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = TermSource;
  source.reader = &reader;
  source.handed = 0;
  source.ended = false;
  cinfo->src = &source.manager;
}

}  // namespace pixnib
