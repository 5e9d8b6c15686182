// PNG pictures read row by row with our own chunk reader, ISA-L's inflate and SIMD unfiltering:
// about three times faster than libpng over zlib, which spends most of its time in inflate and a
// scalar Paeth filter.
//
// It accepts, refuses and reads what libpng does when asked for 8-bit RGB with alpha on white:
//   - every colour type and bit depth, palettes with tRNS, colour keys, Adam7;
//   - a bad CRC fails a critical chunk and drops an ancillary one, except that an sRGB chunk or an
//     ICC profile still counts (libpng takes them whatever their CRC says); the zlib checksum is
//     not checked, since the CRCs already cover every compressed byte;
//   - image data that ends early or is corrupt fails; the rows complete without IEND decode, and
//     nothing after the image data is read; after the last row the stream is read on as libpng
//     reads it (to its end when it holds more than the picture, else into one more chunk);
//   - one difference: compressed data damaged only past the picture's own data fails here, where
//     libpng decodes the picture, since ISA-L reports damage late and cannot say where it lies;
//   - the colour chunks as libpng settles them: the last iCCP profile that passes libpng's checks,
//     an sRGB chunk, the first gAMA value; a broken profile, a second gamma or one out of range
//     drops the profile and every later gamma;
//   - the zlib stream's declared window is not enforced: distances up to 32 KiB are taken, as
//     libpng does with its PNG_MAXIMUM_INFLATE_WINDOW option.
// Memory is a few rows, or the whole picture as RGB for an interlaced one (Adam7 delivers every
// row several times).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/row_sink.h"

struct inflate_state;

namespace pixnib {

class PngDecoder final : public PictureDecoder {
 public:
  // Reads from `input`, which must outlive the decoder.
  explicit PngDecoder(InputReader& input) noexcept;
  ~PngDecoder() override;
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // The signature and the chunks before the image data. False when the input is not a PNG
  // picture that can be decoded, or is above kMaxPicturePixels.
  bool ReadHeader(PictureHeader& header) override;
  // Every row, top to bottom, as 8-bit RGB on white; `shrink` is ignored.
  bool DecodeRows(int shrink, RowSink& sink) override;

 private:
  enum class ChunkEnd { kIntact, kDamaged, kCut };

  bool ReadChunks();
  ColourEncoding Colour() const;
  bool StreamRows(RowSink& sink);

  bool ReadChunkHeader();
  bool ReadChunkData(uint8_t* out, size_t size);
  bool SkipChunkData(uint64_t size);
  ChunkEnd FinishChunk();
  bool FinishCriticalChunk() { return FinishChunk() == ChunkEnd::kIntact; }
  bool FinishAncillaryChunk(bool& intact);

  bool HandleChunk();
  bool HandleHeaderChunk();
  bool HandlePalette();
  bool HandleTransparency();
  bool HandleGamma();
  bool HandleProfile();
  bool CheckProfile(const uint8_t* profile, uint32_t length) const;
  bool FeedInflater(inflate_state& state, std::span<const uint8_t>& available);
  void ConsumeChunkData(std::span<const uint8_t> available, size_t used);
  bool InflateChunkData(inflate_state& state, uint8_t* out, size_t size);
  bool InflateProfile(std::span<const uint8_t> start, std::vector<uint8_t>& profile);

  bool NextImageChunk();
  bool ReadStreamBytes(uint8_t* out, size_t size);
  bool StartImageStream();
  bool InflateImageData(uint8_t* out, size_t size);
  bool FinishImageData();

  // `Sample` uint16_t hands a 16-bit picture on in wide rows (RowSink::PutWideRow).
  template <typename Sample>
  bool DecodeProgressive(RowSink& sink, std::vector<uint8_t>& rows);
  template <typename Sample>
  bool DecodeInterlaced(RowSink& sink, std::vector<uint8_t>& rows);
  void PrepareExpansion();
  void ExpandRow(const uint8_t* samples, size_t count, uint8_t* rgb) const;
  // The same for 16-bit samples, kept at 16 bits.
  void ExpandRow(const uint8_t* samples, size_t count, uint16_t* rgb) const;

  InputReader& input_;
  DecodeStep step_ = DecodeStep::kHeader;
  std::unique_ptr<inflate_state> inflate_;

  // The chunk being read.
  uint32_t chunk_type_ = 0;
  uint32_t chunk_left_ = 0;  // data bytes not yet read
  uint32_t crc_ = 0;         // over the type and the data read so far

  // IHDR.
  bool have_header_ = false;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int depth_ = 0;
  int colour_type_ = 0;
  bool interlaced_ = false;

  // PLTE and tRNS.
  bool have_palette_ = false;
  int palette_size_ = 0;
  std::array<uint8_t, 256 * 3> palette_ = {};
  bool have_transparency_ = false;  // a tRNS chunk was taken (even when later cancelled)
  int alpha_count_ = 0;             // palette entries with their own alpha
  std::array<uint8_t, 256> alpha_ = {};
  bool have_key_ = false;
  std::array<uint16_t, 3> key_ = {};  // grey in key_[0], or red, green, blue

  // Colour chunks.
  bool colour_invalid_ = false;
  bool have_gamma_ = false;
  uint32_t gamma_ = 0;  // file gamma x 100000
  bool have_profile_ = false;
  std::vector<uint8_t> profile_;
  bool srgb_chunk_ = false;

  // The row path.
  std::array<uint8_t, 256 * 3> index_rgb_ = {};  // palette and grey up to 8 bits, as RGB
};

std::unique_ptr<PictureDecoder> MakePngDecoder(InputReader& reader);

}  // namespace pixnib
