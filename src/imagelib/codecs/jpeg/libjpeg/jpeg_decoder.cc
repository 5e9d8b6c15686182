#include "imagelib/codecs/jpeg/libjpeg/jpeg_decoder.h"

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_reader.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_scope.h"
#include "imagelib/codecs/jpeg/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg/markers/jpeg_header.h"
#include "imagelib/codecs/jpeg/policy/jpeg_scan_guard.h"
#include "imagelib/codecs/jpeg/libjpeg/jpeg_source.h"
#include "imagelib/pixels/cmyk_rows.h"
#include "imagelib/pixels/colour.h"

namespace pixnib {
namespace {

// libjpeg's own memory (coefficient buffers of progressive pictures above all) stays below this;
// a picture that needs more fails instead of exhausting memory.
constexpr long kMaxJpegMemory = 1L << 30;

int ValidShrink(int shrink) { return shrink == 2 || shrink == 4 || shrink == 8 ? shrink : 1; }

// Stands between the reduced-scale reader and the sink, and turns the reader's CMYK rows into RGB.
class CmykRowsToRgb final : public RowSink {
 public:
  CmykRowsToRgb(RowSink& sink, bool cmyk, const SrgbConversion& cmyk_to_srgb, bool inverted)
      : sink_(sink), cmyk_(cmyk), cmyk_to_srgb_(cmyk_to_srgb), inverted_(inverted) {}

  bool Start(const PictureLayout& layout) override {
    // The reader and libjpeg decide the colour space by the same rules.
    if ((layout.channels == 4) != cmyk_) return false;
    width_ = static_cast<size_t>(layout.rows_width);
    if (cmyk_) converted_.resize(width_ * 3);
    PictureLayout rgb_layout = layout;
    rgb_layout.channels = 3;
    return sink_.Start(rgb_layout);
  }

  void PutRow(const uint8_t* samples) override {
    if (!cmyk_) {
      sink_.PutRow(samples);
      return;
    }
    CmykRowToRgb(samples, width_, cmyk_to_srgb_, inverted_, converted_.data());
    sink_.PutRow(converted_.data());
  }

 private:
  RowSink& sink_;
  bool cmyk_;
  const SrgbConversion& cmyk_to_srgb_;
  bool inverted_;
  size_t width_ = 0;
  std::vector<uint8_t> converted_;
};

// The functions that call setjmp keep only trivially destructible locals, and all working memory
// of the decode comes from libjpeg's pools, which jpeg_destroy_decompress frees: a longjmp skips
// no destructor.
class JpegDecoder final : public PictureDecoder {
 public:
  explicit JpegDecoder(InputReader& reader) : reader_(reader) {}
  // Safe also before creation: cinfo_.mem is null then.
  ~JpegDecoder() override { jpeg_destroy_decompress(&cinfo_); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool ReadHeader(PictureHeader& header) override;  // once
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  bool StartLibjpeg();
  bool RestartLibjpeg();
  bool ReadLibjpegHeader();
  bool AllDataArrived();
  bool ScansAheadAllowed();
  bool Scan(int shrink, RowSink& sink);

  InputReader& reader_;
  jpeg_decompress_struct cinfo_{};
  JpegErrorTrap trap_{};
  JpegReaderSource source_{};
  JpegScanGuard guard_{};
  JpegHeader header_;  // our own walk of the header, and the metadata it gathered
  bool cmyk_ = false;
  bool single_scan_ = false;  // a sequential picture whose first scan holds every component
  DecodeStep step_ = DecodeStep::kHeader;
  SrgbConversion cmyk_to_srgb_;  // for CMYK pictures with a usable CMYK profile
};

bool JpegDecoder::StartLibjpeg() {
  cinfo_.err = InstallJpegErrorTrap(trap_);
  if (setjmp(trap_.jump) != 0) return false;
  jpeg_create_decompress(&cinfo_);
  cinfo_.mem->max_memory_to_use = kMaxJpegMemory;
  return ReadLibjpegHeader();
}

// For a second reading of the input from its first byte, which the reader holds.
bool JpegDecoder::RestartLibjpeg() {
  if (setjmp(trap_.jump) != 0) return false;
  jpeg_abort_decompress(&cinfo_);
  return ReadLibjpegHeader();
}

// Called under the setjmp of its callers.
bool JpegDecoder::ReadLibjpegHeader() {
  UseJpegReaderSource(&cinfo_, source_, reader_);
  if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return false;
  single_scan_ = !cinfo_.progressive_mode && cinfo_.comps_in_scan == cinfo_.num_components;
  const int64_t width = cinfo_.image_width;
  const int64_t height = cinfo_.image_height;
  return width > 0 && height > 0 && width * height <= kMaxPicturePixels;
}

// libjpeg takes the end of the input for an EOI marker. It met it while looking for a marker, not
// inside a segment or a scan's data (those would have needed more bytes, or bits, and libjpeg's
// warning would have failed the decode). So the data are complete when nothing was to follow
// that marker: a sequential picture of one scan, or a progressive one whose every coefficient got
// its last bit. Called once jpeg_start_decompress has read what it reads before the rows.
bool JpegDecoder::AllDataArrived() {
  if (!source_.ended || single_scan_) return true;
  if (!cinfo_.progressive_mode || cinfo_.coef_bits == nullptr) return false;
  for (int c = 0; c < cinfo_.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo_.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

// Called with the guard installed.
bool JpegDecoder::ScansAheadAllowed() {
  if (source_.ended) return true;  // nothing follows for libjpeg to read either
  // libjpeg has read up to the first scan's data.
  const uint64_t scan_data = reader_.position() + source_.handed - cinfo_.src->bytes_in_buffer;
  return JpegScansAheadAllowed(guard_, &cinfo_, reader_, scan_data);
}

bool JpegDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  // Our walk of the header gathers the metadata and leaves the reduced-scale reader its state at the
  // first scan; libjpeg then reads the header for itself. The reader holds the header's bytes for
  // that, so the file itself is read once, front to back.
  reader_.Hold();
  header_.Walk(reader_);
  if (!reader_.Replay() || !StartLibjpeg()) return false;
  step_ = DecodeStep::kRows;
  cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  header = PictureHeader{};
  header.width = cinfo_.image_width;
  header.height = cinfo_.image_height;
  const JpegMetadata& metadata = header_.metadata();
  header.orientation = metadata.orientation;
  // CMYK becomes sRGB here, row by row; the colour of RGB and grey pictures is the caller's to
  // convert, once the picture is small.
  if (!cmyk_) header.colour.icc_profile = metadata.icc_profile;
  header.shrinks_on_load = true;
  return true;
}

bool JpegDecoder::Scan(int shrink, RowSink& sink) {
  if (setjmp(trap_.jump) != 0) return false;
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = static_cast<unsigned>(shrink);
  cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
  InstallJpegScanGuard(guard_, &cinfo_);
  // A file of more than one scan is decoded into a coefficient buffer for the whole picture, and
  // a progressive one is read whole before the first row: both are judged before that work.
  if (!single_scan_ &&
      (!guard_.progression.budget().CoefficientsAllowed() || !ScansAheadAllowed())) {
    return false;
  }
  if (!jpeg_start_decompress(&cinfo_) || !AllDataArrived()) return false;

  const JDIMENSION row_width = cinfo_.output_width;
  j_common_ptr common = reinterpret_cast<j_common_ptr>(&cinfo_);
  JSAMPARRAY decoded = (*cinfo_.mem->alloc_sarray)(
      common, JPOOL_IMAGE, row_width * static_cast<JDIMENSION>(cinfo_.output_components), 1);
  JSAMPARRAY converted =
      cmyk_ ? (*cinfo_.mem->alloc_sarray)(common, JPOOL_IMAGE, row_width * 3, 1) : decoded;
  const PictureLayout layout{cinfo_.image_width, cinfo_.image_height, row_width,
                             cinfo_.output_height, shrink};
  if (!sink.Start(layout)) return false;
  while (cinfo_.output_scanline < cinfo_.output_height) {
    if (jpeg_read_scanlines(&cinfo_, decoded, 1) != 1) return false;
    if (cmyk_) {
      CmykRowToRgb(decoded[0], row_width, cmyk_to_srgb_, cinfo_.saw_Adobe_marker, converted[0]);
    }
    sink.PutRow(converted[0]);
  }
  // Every row is out; whatever follows the last scan cannot change the picture, so the rest of the
  // input is not read.
  return true;
}

bool JpegDecoder::DecodeRows(int shrink, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  // libjpeg gives 8-bit samples: there are no 16-bit rows to give.
  if (target.eight_bit() == nullptr) return false;
  RowSink& sink = *target.eight_bit();
  if (cmyk_) {
    cmyk_to_srgb_ =
        SrgbConversion::ForCmyk(header_.metadata().icc_profile, cinfo_.saw_Adobe_marker);
  }
  shrink = ValidShrink(shrink);
  // At 1/8 a Huffman-coded picture's DC values (and for 4:2:0 chroma a few AC coefficients) are
  // all the rows need (see jpeg_reduced_reader.h); the reader goes on from the header walk's first
  // scan, over the held bytes. A file the walk found it does not take (jpeg_reduced_scope.h) stays
  // with libjpeg, which has read the header; one the reader leaves at a later scan, before it
  // reads scan data, libjpeg reads once more from the held bytes. One whose data end inside an AC
  // scan that the reader stepped over, libjpeg decodes from the first byte, read again: a file cut
  // short there fails as at every other size, and one that lacks only its EOI decodes.
  if (shrink == 8 && ReducedReaderTakesCoding(cinfo_.arith_code, cinfo_.data_precision) &&
      header_.end() != JpegHeaderEnd::kNotHandled && header_.ReturnToScan(reader_)) {
    CmykRowsToRgb rgb_rows(sink, cmyk_, cmyk_to_srgb_, cinfo_.saw_Adobe_marker);
    switch (DecodeJpegReduced(reader_, header_, rgb_rows)) {
      case JpegReducedResult::kDecoded: return true;
      case JpegReducedResult::kFailed: return false;
      case JpegReducedResult::kNotHandled:
        if (!reader_.Replay()) return false;
        break;
      case JpegReducedResult::kEndedInSkippedScan:
        reader_.Release();
        if (!reader_.Seek(0)) return false;
        break;
    }
    if (!RestartLibjpeg()) return false;
  }
  reader_.Release();
  return Scan(shrink, sink);
}

}  // namespace

std::unique_ptr<PictureDecoder> MakeJpegDecoder(InputReader& reader) {
  return std::make_unique<JpegDecoder>(reader);
}

}  // namespace pixnib
