#include "imagelib/codecs/png/png_decoder.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "imagelib/codecs/png/libpng_rules.h"
#include "imagelib/codecs/png/png_adam7.h"
#include "imagelib/codecs/png/png_chunk_reader.h"
#include "imagelib/codecs/png/png_colour_chunks.h"
#include "imagelib/codecs/png/png_filtered_rows.h"
#include "imagelib/codecs/png/png_header.h"
#include "imagelib/codecs/png/png_image_data.h"
#include "imagelib/codecs/png/png_row_expander.h"
#include "imagelib/row_sink.h"

namespace pixnib {
namespace {

using png::ChunkType;
constexpr uint32_t kIhdr = ChunkType("IHDR");
constexpr uint32_t kPlte = ChunkType("PLTE");
constexpr uint32_t kIend = ChunkType("IEND");
constexpr uint32_t kTrns = ChunkType("tRNS");
constexpr uint32_t kGama = ChunkType("gAMA");
constexpr uint32_t kIccp = ChunkType("iCCP");
constexpr uint32_t kSrgb = ChunkType("sRGB");

// Reads the chunks up to the image data, then hands the rows on through the parts that own each
// step: the chunk reader, the colour chunks, the image data stream, the filtered rows, the row
// expander and, for an interlaced picture, the Adam7 rows.
class PngDecoder final : public PictureDecoder {
 public:
  // Reads from `input`, which must outlive the decoder.
  explicit PngDecoder(InputReader& input) noexcept
      : input_(input), chunks_(input), image_data_(chunks_) {}

  bool ReadHeader(PictureHeader& header) override;
  // Every row, top to bottom, as RGB on white in the target's format; `shrink` is ignored.
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  bool ReadChunks();
  bool HandleChunk();
  bool HandleHeaderChunk();
  template <typename Sample>
  bool StreamRowsTo(BasicRowSink<Sample>& sink, const PictureLayout& layout);
  // `Sample` uint16_t hands a 16-bit picture on in 16-bit rows.
  template <typename Sample>
  bool DecodePlainRows(BasicRowSink<Sample>& sink, const png::RowExpander& expander);

  InputReader& input_;
  DecodeStep step_ = DecodeStep::kHeader;
  png::ChunkReader chunks_;
  bool have_header_ = false;
  png::Header header_;
  png::ColourChunks colour_;
  png::ImageData image_data_;
};

bool PngDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  if (!ReadChunks()) return false;
  step_ = DecodeStep::kRows;
  header = PictureHeader{};
  header.width = header_.width;
  header.height = header_.height;
  header.colour = colour_.Encoding();
  header.sample_bits = header_.depth == 16 ? 16 : 8;
  return true;
}

bool PngDecoder::ReadChunks() {
  if (!chunks_.ReadSignature()) return false;
  for (;;) {
    if (!chunks_.Next()) return false;
    if (chunks_.type() == png::kIdat) break;
    if (!HandleChunk()) return false;
  }
  if (!have_header_ || (header_.colour_type == png::kPalette && !colour_.have_palette())) {
    return false;
  }
  return image_data_.Prepare();
}

bool PngDecoder::HandleChunk() {
  const uint32_t type = chunks_.type();
  if (!have_header_ && !png::AllowedBeforeHeader(type)) return false;
  switch (type) {
    case kIhdr:
      return HandleHeaderChunk();
    case kIend:  // before any image data
      return false;
    case kPlte:
      return colour_.Palette(chunks_, header_);
    case kTrns:
      return colour_.Transparency(chunks_, header_);
    case kGama:
      return colour_.Gamma(chunks_);
    case kIccp:
      return colour_.Profile(chunks_, header_);
    case kSrgb:
      return colour_.StandardRgb(chunks_);
  }
  // Every other chunk (text, time, physical size...) says nothing about the pixels: ancillary
  // ones are skipped, and a critical one this decoder does not know cannot be decoded.
  bool intact = false;
  return png::IsAncillary(type) && chunks_.FinishAncillary(intact);
}

bool PngDecoder::HandleHeaderChunk() {
  uint8_t data[13];
  if (have_header_ || chunks_.left() != 13 || !chunks_.Read(data, 13) ||
      !chunks_.FinishCritical()) {
    return false;
  }
  have_header_ = true;
  return png::ParseHeader(data, header_);
}

bool PngDecoder::DecodeRows(int, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  // Only a picture stored with 16-bit samples has 16-bit rows to give.
  if (target.format() == SampleFormat::kSixteenBit && header_.depth != 16) return false;
  const PictureLayout layout{.width = header_.width,
                             .height = header_.height,
                             .rows_width = header_.width,
                             .rows_height = header_.height,
                             .format = target.format()};
  if (WideRowSink* sink = target.sixteen_bit()) return StreamRowsTo(*sink, layout);
  return StreamRowsTo(*target.eight_bit(), layout);
}

template <typename Sample>
bool PngDecoder::StreamRowsTo(BasicRowSink<Sample>& sink, const PictureLayout& layout) {
  const png::RowExpander expander(header_, colour_.samples());
  if (!sink.Start(layout) || !image_data_.Start()) return false;
  if (header_.interlaced) {
    png::Adam7Rows rows(header_, expander, input_);
    return rows.ScanPasses(image_data_) && rows.Decode(sink);
  }
  return DecodePlainRows(sink, expander) && image_data_.Finish();
}

template <typename Sample>
bool PngDecoder::DecodePlainRows(BasicRowSink<Sample>& sink, const png::RowExpander& expander) {
  const bool direct =
      header_.colour_type == png::kRgb && header_.depth == 8 && !colour_.samples().have_key;
  png::FilteredRows rows(header_.RowBytes(header_.width), header_.PixelBytes(), header_.height);
  std::vector<Sample> rgb(direct ? 0 : static_cast<size_t>(header_.width) * 3);
  const size_t width = static_cast<size_t>(header_.width);
  for (int64_t y = 0; y < header_.height; ++y) {
    const uint8_t* samples = nullptr;
    if (!rows.Next(image_data_, samples)) return false;
    if constexpr (std::is_same_v<Sample, uint8_t>) {
      if (direct) {
        sink.PutRow(samples);
        continue;
      }
    }
    expander.Expand(samples, width, rgb.data());
    sink.PutRow(rgb.data());
  }
  return true;
}

}  // namespace

std::unique_ptr<PictureDecoder> MakePngDecoder(InputReader& reader) {
  return std::unique_ptr<PictureDecoder>(new (std::nothrow) PngDecoder(reader));
}

}  // namespace pixnib
