#include "imagelib/codecs/jpeg_decoder.h"

#include <csetjmp>
#include <cstdint>
#include <new>

#include "imagelib/codecs/jpeg_error_trap.h"
#include "imagelib/codecs/jpeg_metadata.h"
#include "imagelib/codecs/jpeg_source.h"
#include "imagelib/pixels/colour.h"

namespace pixnib {
namespace {

// libjpeg's own memory (coefficient buffers of progressive pictures above all) stays below this;
// a picture that needs more fails instead of exhausting memory.
constexpr long kMaxJpegMemory = 1L << 30;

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
  bool DecodeRows(int shrink, RowSink& sink) override;

 private:
  bool StartLibjpeg();
  bool Scan(int shrink, RowSink& sink);

  InputReader& reader_;
  jpeg_decompress_struct cinfo_{};
  JpegErrorTrap trap_{};
  JpegReaderSource source_{};
  JpegMetadata metadata_;
  bool cmyk_ = false;
  DecodeStep step_ = DecodeStep::kHeader;
  SrgbConversion cmyk_to_srgb_;  // for CMYK pictures with a usable CMYK profile
};

bool JpegDecoder::StartLibjpeg() {
  cinfo_.err = InstallJpegErrorTrap(trap_);
  if (setjmp(trap_.jump) != 0) return false;
  jpeg_create_decompress(&cinfo_);
  cinfo_.mem->max_memory_to_use = kMaxJpegMemory;
  UseJpegReaderSource(&cinfo_, source_, reader_);
  if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return false;
  const int64_t width = cinfo_.image_width;
  const int64_t height = cinfo_.image_height;
  return width > 0 && height > 0 && width * height <= kMaxPicturePixels;
}

bool JpegDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  // The metadata segments are read in a walk of their own, which skips everything else, and the
  // input is then read again from the start by libjpeg: the header is nearly always within the
  // first buffer, so the second read costs next to nothing.
  metadata_ = ReadJpegMetadata(reader_);
  if (!reader_.Rewind() || !StartLibjpeg()) return false;
  step_ = DecodeStep::kRows;
  cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  header = PictureHeader{};
  header.width = cinfo_.image_width;
  header.height = cinfo_.image_height;
  header.orientation = metadata_.orientation;
  // CMYK becomes sRGB here, row by row; the colour of RGB and grey pictures is the caller's to
  // convert, once the picture is small.
  if (!cmyk_) header.colour.icc_profile = metadata_.icc_profile;
  header.shrinks_on_load = true;
  return true;
}

bool JpegDecoder::Scan(int shrink, RowSink& sink) {
  if (setjmp(trap_.jump) != 0) return false;
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = static_cast<unsigned>(shrink);
  cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
  if (!jpeg_start_decompress(&cinfo_)) return false;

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
    if (cmyk_to_srgb_.active()) {
      cmyk_to_srgb_.Convert(decoded[0], converted[0], row_width);
    } else if (cmyk_) {
      CmykToRgb(decoded[0], row_width, cinfo_.saw_Adobe_marker, converted[0]);
    }
    sink.PutRow(converted[0]);
  }
  // Every row is out; whatever follows the last scan cannot change the picture, so the rest of the
  // input is not read.
  return true;
}

bool JpegDecoder::DecodeRows(int shrink, RowSink& sink) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  if (cmyk_) {
    cmyk_to_srgb_ = SrgbConversion::ForCmyk(metadata_.icc_profile, cinfo_.saw_Adobe_marker);
  }
  return Scan(ValidShrink(shrink), sink);
}

}  // namespace

std::unique_ptr<PictureDecoder> MakeJpegDecoder(InputReader& reader) {
  try {
    return std::make_unique<JpegDecoder>(reader);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace pixnib
