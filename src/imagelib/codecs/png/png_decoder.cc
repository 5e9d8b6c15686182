#include "imagelib/codecs/png/png_decoder.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "imagelib/codecs/crc32.h"
#include "imagelib/codecs/over_white.h"
#include "imagelib/codecs/png/libpng_rules.h"
#include "imagelib/codecs/png/png_unfilter.h"
#include "imagelib/codecs/png/resumed_inflater.h"
#include "imagelib/row_sink.h"

namespace pixnib {
namespace {

// A row is held in several forms at once (inflated, unfiltered, as RGB), each of up to 8 bytes a
// pixel: a picture within the pixel budget but only a few rows high must not need gigabytes for
// one row. Real pictures are far narrower.
constexpr int64_t kMaxRowPixels = kMaxPicturePixels / 32;

constexpr uint32_t kMaxUint31 = 0x7FFFFFFF;

// Rows are inflated and unfiltered a batch at a time, about this many bytes: several rows even of
// a wide picture, so that rows can be unfiltered in pairs.
constexpr size_t kBatchBytes = 128 * 1024;
// Unfiltering reads up to this far past a row's end.
constexpr size_t kRowSlack = 16;
// The first read of an interlaced picture inflates this much at a time: ISA-L copies its 32 KiB of
// history at the end of every call, so fewer, larger calls copy less.
constexpr size_t kScanBytes = 1024 * 1024;

using png::ChunkType;
constexpr uint32_t kIhdr = ChunkType("IHDR");
constexpr uint32_t kPlte = ChunkType("PLTE");
constexpr uint32_t kIdat = ChunkType("IDAT");
constexpr uint32_t kIend = ChunkType("IEND");
constexpr uint32_t kTrns = ChunkType("tRNS");
constexpr uint32_t kGama = ChunkType("gAMA");
constexpr uint32_t kIccp = ChunkType("iCCP");
constexpr uint32_t kSrgb = ChunkType("sRGB");

// The fifth bit of a chunk name's first letter (lower case) marks an ancillary chunk.
bool IsAncillary(uint32_t type) { return (type & 0x20000000) != 0; }

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

uint16_t Load16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

enum ColourType { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

int Channels(int colour_type) {
  switch (colour_type) {
    case kGrey:
    case kPalette:
      return 1;
    case kGreyAlpha:
      return 2;
    case kRgb:
      return 3;
    case kRgba:
      return 4;
  }
  return 0;
}

bool ValidDepth(int colour_type, int depth) {
  switch (colour_type) {
    case kGrey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba:
      return depth == 8 || depth == 16;
  }
  return false;
}

// One Adam7 pass: the pixels (x0 + i * dx, y0 + j * dy).
struct Adam7Step {
  int x0, y0, dx, dy;
};
constexpr Adam7Step kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

int64_t PassSize(int64_t size, int first, int step) {
  return size > first ? (size - first + step - 1) / step : 0;
}

// ISA-L decodes ahead of the bytes asked for, into its own output buffer, and reports damage it
// meets there in the same call; what it decoded before the damage stays in that buffer. Takes the
// next `size` of those bytes into `out`; false when the damage comes first.
bool TakeDecodedAhead(inflate_state& state, uint8_t* out, size_t size) {
  const size_t held = static_cast<size_t>(state.tmp_out_valid - state.tmp_out_processed);
  if (held < size) return false;
  std::memcpy(out, state.tmp_out_buffer + state.tmp_out_processed, size);
  state.tmp_out_processed += static_cast<int32_t>(size);
  return true;
}

}  // namespace

// One Adam7 pass while the rows are handed on: a small picture of its own, filtered on its own,
// whose rows are inflated by an inflater resumed where the pass starts.
struct AdamPass {
  explicit AdamPass(InputReader& input) : data(input) {}

  Adam7Step step = {};
  int64_t width = 0;  // pixels; a pass with no pixels holds no bytes, not even filter bytes
  int64_t height = 0;
  size_t stride = 0;  // the filter byte and the row's bytes
  int64_t next_row = 0;
  ResumedInflater data;
  // Rows are inflated and unfiltered a batch at a time, as on the plain path: slot 0 holds the
  // row above the batch, slots 1 to `batch` the batch itself.
  std::vector<uint8_t> rows;
  size_t batch = 0;
  size_t batch_rows = 0;  // in the batch held
  size_t batch_next = 0;  // the next of them to hand on
  // Of the pass's inflated bytes: as first read, and as read again.
  uint32_t first_crc = 0;
  uint32_t crc = 0;

  bool Empty() const { return width == 0 || height == 0; }
  uint64_t Bytes() const { return Empty() ? 0 : stride * static_cast<uint64_t>(height); }
  bool HoldsRow(int64_t y) const {
    return !Empty() && y >= step.y0 && (y - step.y0) % step.dy == 0;
  }
};

class PngDecoder final : public PictureDecoder {
 public:
  // Reads from `input`, which must outlive the decoder.
  explicit PngDecoder(InputReader& input) noexcept : input_(input) {}

  bool ReadHeader(PictureHeader& header) override;
  // Every row, top to bottom, as RGB on white in the target's format; `shrink` is ignored.
  bool DecodeRows(int shrink, RowTarget target) override;

 private:
  enum class ChunkEnd { kIntact, kDamaged, kCut };

  bool ReadChunks();
  ColourEncoding Colour() const;
  bool StreamRows(RowTarget target);
  template <typename Sample>
  bool StreamRowsTo(BasicRowSink<Sample>& sink, const PictureLayout& layout);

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
  bool InflateChunkData(inflate_state& state, uint8_t* out, size_t size, bool& damaged);
  bool InflateProfile(std::span<const uint8_t> start, std::vector<uint8_t>& profile);

  bool NextImageChunk();
  bool ReadStreamBytes(uint8_t* out, size_t size);
  bool StartImageStream();
  bool InflateImageData(uint8_t* out, size_t size);
  bool FinishImageData();

  size_t RowBytes(int64_t pixels) const;
  // `Sample` uint16_t hands a 16-bit picture on in 16-bit rows.
  template <typename Sample>
  bool DecodePlainRows(BasicRowSink<Sample>& sink);
  template <typename Sample>
  bool DecodeAdam7Rows(BasicRowSink<Sample>& sink);
  void LayOutPasses(std::vector<AdamPass>& passes);
  bool ScanPasses(std::vector<AdamPass>& passes);
  bool NextPassRow(AdamPass& pass, const uint8_t*& samples);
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

std::unique_ptr<PictureDecoder> MakePngDecoder(InputReader& reader) {
  return std::unique_ptr<PictureDecoder>(new (std::nothrow) PngDecoder(reader));
}

ColourEncoding PngDecoder::Colour() const {
  // As libpng settles them: a colour chunk that was broken, out of range or repeated drops the
  // profile and every later gamma, but not a gamma already read.
  ColourEncoding colour;
  if (have_profile_ && !colour_invalid_) colour.icc_profile = profile_;
  if (have_gamma_ && !srgb_chunk_) colour.file_gamma = gamma_ / 100000.0;
  return colour;
}

// ---- Chunks ----

bool PngDecoder::ReadChunkHeader() {
  uint8_t header[8];
  if (input_.Read(header, 8) != 8) return false;
  const uint32_t length = Load32(header);
  if (length > kMaxUint31) return false;
  for (int i = 4; i < 8; ++i) {
    if (!IsLetter(header[i])) return false;
  }
  chunk_type_ = Load32(header + 4);
  chunk_left_ = length;
  crc_ = Crc32(0, header + 4, 4);
  return true;
}

bool PngDecoder::ReadChunkData(uint8_t* out, size_t size) {
  if (size > chunk_left_ || input_.Read(out, size) != size) return false;
  crc_ = Crc32(crc_, out, size);
  chunk_left_ -= static_cast<uint32_t>(size);
  return true;
}

bool PngDecoder::SkipChunkData(uint64_t size) {
  while (size > 0) {
    const std::span<const uint8_t> available = input_.Peek();
    if (available.empty()) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, available.size()));
    crc_ = Crc32(crc_, available.data(), piece);
    input_.Advance(piece);
    size -= piece;
    chunk_left_ -= static_cast<uint32_t>(piece);
  }
  return true;
}

PngDecoder::ChunkEnd PngDecoder::FinishChunk() {
  uint8_t stored[4];
  if (!SkipChunkData(chunk_left_) || input_.Read(stored, 4) != 4) return ChunkEnd::kCut;
  return Load32(stored) == crc_ ? ChunkEnd::kIntact : ChunkEnd::kDamaged;
}

// A damaged ancillary chunk is dropped, not fatal; a cut one still is.
bool PngDecoder::FinishAncillaryChunk(bool& intact) {
  const ChunkEnd end = FinishChunk();
  intact = end == ChunkEnd::kIntact;
  return end != ChunkEnd::kCut;
}

bool PngDecoder::ReadHeader(PictureHeader& header) {
  if (step_ != DecodeStep::kHeader) return false;
  step_ = DecodeStep::kDone;
  if (!ReadChunks()) return false;
  step_ = DecodeStep::kRows;
  header = PictureHeader{};
  header.width = width_;
  header.height = height_;
  header.colour = Colour();
  header.sample_bits = depth_ == 16 ? 16 : 8;
  return true;
}

bool PngDecoder::ReadChunks() {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t signature[8];
  if (input_.Read(signature, 8) != 8 || std::memcmp(signature, kSignature, 8) != 0) return false;
  for (;;) {
    if (!ReadChunkHeader()) return false;
    if (chunk_type_ == kIdat) break;
    if (!HandleChunk()) return false;
  }
  if (!have_header_ || (colour_type_ == kPalette && !have_palette_)) return false;
  inflate_.reset(new (std::nothrow) inflate_state);
  return inflate_ != nullptr;
}

bool PngDecoder::HandleChunk() {
  if (!have_header_ && !png::AllowedBeforeHeader(chunk_type_)) return false;
  bool intact = false;
  switch (chunk_type_) {
    case kIhdr:
      return HandleHeaderChunk();
    case kIend:  // before any image data
      return false;
    case kPlte:
      return HandlePalette();
    case kTrns:
      return HandleTransparency();
    case kGama:
      return HandleGamma();
    case kIccp:
      return HandleProfile();
    case kSrgb:
      // Only its presence counts: it outranks a gamma.
      static_assert(png::UsedWhateverItsCrc(kSrgb));
      srgb_chunk_ = true;
      return FinishAncillaryChunk(intact);
  }
  // Every other chunk (text, time, physical size...) says nothing about the pixels: ancillary
  // ones are skipped, and a critical one this decoder does not know cannot be decoded.
  return IsAncillary(chunk_type_) && FinishAncillaryChunk(intact);
}

bool PngDecoder::HandleHeaderChunk() {
  uint8_t data[13];
  if (have_header_ || chunk_left_ != 13 || !ReadChunkData(data, 13) || !FinishCriticalChunk()) {
    return false;
  }
  const uint32_t width = Load32(data);
  const uint32_t height = Load32(data + 4);
  depth_ = data[8];
  colour_type_ = data[9];
  if (width == 0 || height == 0 || width > kMaxUint31 || height > kMaxUint31 ||
      !ValidDepth(colour_type_, depth_) || data[10] != 0 || data[11] != 0 || data[12] > 1) {
    return false;
  }
  width_ = width;
  height_ = height;
  interlaced_ = data[12] == 1;
  have_header_ = true;
  return width_ <= kMaxRowPixels && width_ * height_ <= kMaxPicturePixels;
}

bool PngDecoder::HandlePalette() {
  if (!have_header_ || have_palette_) return false;
  have_palette_ = true;
  const uint32_t length = chunk_left_;
  const bool used = colour_type_ == kPalette;
  if (colour_type_ == kGrey || colour_type_ == kGreyAlpha) return FinishCriticalChunk();
  if (length > 256 * 3 || length % 3 != 0) return FinishCriticalChunk() && !used;
  const int entries = std::min<int>(length / 3, used ? 1 << depth_ : 256);
  if (entries == 0) return false;
  if (!ReadChunkData(palette_.data(), entries * 3) || !FinishCriticalChunk()) return false;
  palette_size_ = entries;
  // A tRNS chunk must follow the palette; one that came before it is cancelled.
  alpha_count_ = 0;
  have_key_ = false;
  return true;
}

bool PngDecoder::HandleTransparency() {
  if (!have_header_) return false;
  bool intact = false;
  const uint32_t length = chunk_left_;
  uint8_t data[256];
  bool fits = false;
  switch (colour_type_) {
    case kGrey:
      fits = length == 2;
      break;
    case kRgb:
      fits = length == 6;
      break;
    case kPalette:
      fits = have_palette_ && length != 0 && length <= static_cast<uint32_t>(palette_size_);
      break;
  }
  if (have_transparency_ || !fits) return FinishAncillaryChunk(intact);
  if (!ReadChunkData(data, length) || !FinishAncillaryChunk(intact)) return false;
  if (!intact) return true;
  have_transparency_ = true;
  if (colour_type_ == kPalette) {
    alpha_count_ = static_cast<int>(length);
    std::memcpy(alpha_.data(), data, length);
  } else {
    have_key_ = true;
    for (uint32_t c = 0; c < length / 2; ++c) key_[c] = Load16(data + 2 * c);
  }
  return true;
}

bool PngDecoder::HandleGamma() {
  if (!have_header_) return false;
  bool intact = false;
  uint8_t data[4];
  if (have_palette_ || chunk_left_ != 4) return FinishAncillaryChunk(intact);
  if (!ReadChunkData(data, 4) || !FinishAncillaryChunk(intact)) return false;
  if (!intact) return true;
  const uint32_t gamma = Load32(data);
  if (gamma < 16 || gamma > 625000000 || have_gamma_) {
    colour_invalid_ = true;
  } else if (!colour_invalid_) {
    gamma_ = gamma;
    have_gamma_ = true;
  }
  return true;
}

// ---- ICC profiles ----

bool PngDecoder::HandleProfile() {
  if (!have_header_) return false;
  bool intact = false;
  const uint32_t length = chunk_left_;
  if (have_palette_ || length < 14 || colour_invalid_) return FinishAncillaryChunk(intact);
  // A name of 1 to 79 characters, a zero, the compression method (0), then the zlib stream of at
  // least 11 bytes; libpng ignores a chunk too short for that. The profile counts whatever the
  // chunk's CRC says.
  static_assert(png::UsedWhateverItsCrc(kIccp));
  uint8_t head[81];
  const uint32_t head_size = std::min<uint32_t>(sizeof head, length);
  if (!ReadChunkData(head, head_size)) return false;
  if (length - head_size < 11) return FinishAncillaryChunk(intact);
  uint32_t name_length = 0;
  while (name_length < 80 && name_length < head_size && head[name_length] != 0) ++name_length;
  std::vector<uint8_t> profile;
  if (name_length < 1 || name_length > 79 || name_length + 1 >= head_size ||
      head[name_length + 1] != 0 ||
      !InflateProfile({head + name_length + 2, head + head_size}, profile)) {
    colour_invalid_ = true;
  } else {
    profile_ = std::move(profile);
    have_profile_ = true;
  }
  return FinishAncillaryChunk(intact);
}

// libpng's checks of a profile before it hands it on: a whole header, a class and colour space
// that fit a picture of this colour type, and tags inside the profile.
bool PngDecoder::CheckProfile(const uint8_t* profile, uint32_t length) const {
  if (Load32(profile) != length || (profile[8] > 3 && length % 4 != 0)) return false;
  const uint32_t tags = Load32(profile + 128);
  if (tags > 357913930 || length / 12 < tags || length - 132 < 12 * uint64_t{tags}) return false;
  if (Load32(profile + 64) >= 0xFFFF || Load32(profile + 36) != ChunkType("acsp")) return false;
  const bool colour = (colour_type_ & 2) != 0;
  const uint32_t space = Load32(profile + 16);
  if (space != (colour ? ChunkType("RGB ") : ChunkType("GRAY"))) return false;
  const uint32_t device_class = Load32(profile + 12);
  if (device_class == ChunkType("abst") || device_class == ChunkType("link") ||
      device_class == ChunkType("nmcl")) {
    return false;
  }
  const uint32_t connection = Load32(profile + 20);
  return connection == ChunkType("XYZ ") || connection == ChunkType("Lab ");
}

// Hands the inflater, in `available`, what the reader's buffer holds of the current chunk, where it
// lies; nothing (but a valid pointer) when the chunk is used up. False when the input ends inside
// the chunk.
bool PngDecoder::FeedInflater(inflate_state& state, std::span<const uint8_t>& available) {
  static constexpr uint8_t kNoInput = 0;
  available = {};
  if (chunk_left_ > 0) {
    available = input_.Peek();
    if (available.empty()) return false;
    available = available.first(std::min<size_t>(available.size(), chunk_left_));
  }
  state.next_in = const_cast<uint8_t*>(available.empty() ? &kNoInput : available.data());
  state.avail_in = static_cast<uint32_t>(available.size());
  return true;
}

// The first `used` bytes that FeedInflater handed over were taken: they count towards the chunk's
// CRC and leave the reader.
void PngDecoder::ConsumeChunkData(std::span<const uint8_t> available, size_t used) {
  crc_ = Crc32(crc_, available.data(), used);
  input_.Advance(used);
  chunk_left_ -= static_cast<uint32_t>(used);
}

// Inflates into `out` from what `state` holds, then from the rest of the current chunk. False
// when the stream ends first, or the chunk does, or the stream is damaged before `size` bytes.
// Damage past them only sets `damaged`, after which the bytes already decoded can still be had.
bool PngDecoder::InflateChunkData(inflate_state& state, uint8_t* out, size_t size, bool& damaged) {
  if (damaged) return TakeDecodedAhead(state, out, size);
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(size);
  while (state.avail_out > 0) {
    std::span<const uint8_t> available;
    const bool from_chunk = state.avail_in == 0;
    if (from_chunk && !FeedInflater(state, available)) return false;
    const uint32_t room = state.avail_out;
    const uint32_t given = state.avail_in;
    const int status = isal_inflate(&state);
    const bool progress = state.avail_out != room || state.avail_in != given;
    if (from_chunk) {
      ConsumeChunkData(available, given - state.avail_in);
      state.avail_in = 0;  // the rest is handed over again from the reader
    }
    if (status < 0) {
      damaged = true;
      return TakeDecodedAhead(state, state.next_out, state.avail_out);
    }
    if (!progress) return false;
  }
  return true;
}

bool PngDecoder::InflateProfile(std::span<const uint8_t> start, std::vector<uint8_t>& profile) {
  if (start.size() < 2) return false;
  const uint32_t header = uint32_t{start[0]} << 8 | start[1];
  if ((start[0] & 0x0F) != 8 || (start[0] >> 4) > 7 || header % 31 != 0 ||
      (start[1] & 0x20) != 0) {
    return false;
  }
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (state == nullptr) return false;
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_DEFLATE;
  state->next_in = const_cast<uint8_t*>(start.data() + 2);
  state->avail_in = static_cast<uint32_t>(start.size() - 2);
  // The profile's own header first: it gives the length to read and is checked before anything
  // is allocated for it.
  // libpng takes a profile once its declared length has inflated, whatever the stream does after
  // it, so damage counts only where it leaves the profile short.
  bool damaged = false;
  uint8_t head[132];
  if (!InflateChunkData(*state, head, sizeof head, damaged)) return false;
  const uint32_t length = Load32(head);
  if (length < 132 || length > png::kMaxProfileSize) return false;
  profile.resize(length);
  std::memcpy(profile.data(), head, sizeof head);
  if (!CheckProfile(profile.data(), length) ||
      !InflateChunkData(*state, profile.data() + sizeof head, length - sizeof head, damaged)) {
    return false;
  }
  const uint32_t tags = Load32(head + 128);
  for (uint32_t t = 0; t < tags; ++t) {
    const uint8_t* tag = profile.data() + 132 + 12 * t;
    const uint32_t start_at = Load32(tag + 4);
    if (start_at > length || Load32(tag + 8) > length - start_at) return false;
  }
  return true;
}

// ---- Image data ----

// Moves on to the next chunk of image data; any other chunk means the data ended early.
bool PngDecoder::NextImageChunk() {
  return FinishCriticalChunk() && ReadChunkHeader() && chunk_type_ == kIdat;
}

bool PngDecoder::ReadStreamBytes(uint8_t* out, size_t size) {
  while (size > 0) {
    if (chunk_left_ == 0 && !NextImageChunk()) return false;
    const size_t piece = std::min<size_t>(size, chunk_left_);
    if (!ReadChunkData(out, piece)) return false;
    out += piece;
    size -= piece;
  }
  return true;
}

// The zlib header as zlib checks it: deflate, a window of at most 32 KiB, the check bits, no
// preset dictionary.
bool PngDecoder::StartImageStream() {
  uint8_t header[2];
  if (!ReadStreamBytes(header, 2)) return false;
  if ((header[0] & 0x0F) != 8 || (header[0] >> 4) > 7 || (header[0] << 8 | header[1]) % 31 != 0 ||
      (header[1] & 0x20) != 0) {
    return false;
  }
  isal_inflate_init(inflate_.get());
  inflate_->crc_flag = ISAL_DEFLATE;
  return true;
}

// Fills `out` with the next `size` bytes of inflated image data, reading on through the image
// data chunks. The chunk data is handed to the inflater where it lies in the reader's buffer.
bool PngDecoder::InflateImageData(uint8_t* out, size_t size) {
  inflate_state& state = *inflate_;
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(size);
  while (state.avail_out > 0) {
    std::span<const uint8_t> available;
    if (!FeedInflater(state, available)) return false;
    const uint32_t room = state.avail_out;
    const int status = isal_inflate(&state);
    const size_t used = available.size() - state.avail_in;
    ConsumeChunkData(available, used);
    // ISA-L reports damage late, with data past it already written: the data asked for may hold
    // it even when all of it came out.
    if (status < 0) return false;
    if (used == 0 && state.avail_out == room) {
      // Nothing more from what the inflater holds: the stream ended early, or it needs the
      // next chunk.
      if (state.block_state == ISAL_BLOCK_FINISH || chunk_left_ > 0 || !NextImageChunk()) {
        return false;
      }
    }
  }
  return true;
}

// After the last row: reads on through the image data as far as png::StreamTail says.
bool PngDecoder::FinishImageData() {
  inflate_state& state = *inflate_;
  uint8_t scratch[1024];
  png::StreamTail tail = png::StreamTail::kLastRowsChunk;
  std::optional<uint32_t> checksum_left;  // once the final block has ended
  for (;;) {
    while (state.block_state != ISAL_BLOCK_FINISH) {
      std::span<const uint8_t> available;
      if (!FeedInflater(state, available)) return false;
      state.next_out = scratch;
      state.avail_out = sizeof scratch;
      const int status = isal_inflate(&state);
      const size_t used = available.size() - state.avail_in;
      ConsumeChunkData(available, used);
      if (status < 0) return FinishCriticalChunk();
      const bool produced = state.avail_out < sizeof scratch;
      if (produced) tail = png::StreamTail::kExtraData;
      if (used == 0 && !produced) break;
    }
    if (state.block_state == ISAL_BLOCK_FINISH) {
      // The inflater holds the whole bytes it read past the final block.
      if (!checksum_left) {
        checksum_left = 4 - std::min<uint32_t>(4, static_cast<uint32_t>(state.read_in_length) / 8);
      }
      *checksum_left -= std::min(*checksum_left, chunk_left_);
      if (*checksum_left == 0) return FinishCriticalChunk();
    }
    tail = png::AtChunkEnd(tail);
    if (tail == png::StreamTail::kDone) return FinishCriticalChunk();
    do {
      if (!NextImageChunk()) return false;
    } while (chunk_left_ == 0);
  }
}

// ---- Rows ----

void PngDecoder::PrepareExpansion() {
  if (colour_type_ == kPalette) {
    // Entries past the palette are black, as libpng leaves them.
    for (int i = 0; i < 256; ++i) {
      const uint32_t alpha = i < alpha_count_ ? alpha_[i] : 255;
      for (int c = 0; c < 3; ++c) {
        index_rgb_[3 * i + c] = OverWhite8(i < palette_size_ ? palette_[3 * i + c] : 0, alpha);
      }
    }
  } else if (colour_type_ == kGrey && depth_ <= 8) {
    const int top = (1 << depth_) - 1;
    for (int v = 0; v <= top; ++v) {
      // libpng compares the key with the samples in their own bit depth, ignoring higher bits.
      const bool keyed = have_key_ && (key_[0] & top) == v;
      std::memset(&index_rgb_[3 * v], keyed ? 255 : v * 255 / top, 3);
    }
  }
}

void PngDecoder::ExpandRow(const uint8_t* samples, size_t count, uint8_t* rgb) const {
  if (colour_type_ == kPalette || (colour_type_ == kGrey && depth_ <= 8)) {
    if (depth_ == 8) {
      for (size_t x = 0; x < count; ++x) std::memcpy(rgb + 3 * x, &index_rgb_[3 * samples[x]], 3);
      return;
    }
    const int per_byte = 8 / depth_;
    const int mask = (1 << depth_) - 1;
    for (size_t x = 0; x < count; ++x) {
      const int shift = 8 - depth_ * (1 + static_cast<int>(x % per_byte));
      const int index = (samples[x / per_byte] >> shift) & mask;
      std::memcpy(rgb + 3 * x, &index_rgb_[3 * index], 3);
    }
    return;
  }
  const bool wide = depth_ == 16;
  switch (colour_type_) {
    case kGrey:  // 16 bits
      for (size_t x = 0; x < count; ++x) {
        const uint16_t v = Load16(samples + 2 * x);
        std::memset(rgb + 3 * x, have_key_ && v == key_[0] ? 255 : OverWhite16(v, 65535), 3);
      }
      return;
    case kGreyAlpha:
      for (size_t x = 0; x < count; ++x) {
        const uint8_t grey = wide ? OverWhite16(Load16(samples + 4 * x), Load16(samples + 4 * x + 2))
                                  : OverWhite8(samples[2 * x], samples[2 * x + 1]);
        std::memset(rgb + 3 * x, grey, 3);
      }
      return;
    case kRgb:
      if (!wide) {
        const uint8_t key[3] = {static_cast<uint8_t>(key_[0]), static_cast<uint8_t>(key_[1]),
                                static_cast<uint8_t>(key_[2])};
        std::memcpy(rgb, samples, 3 * count);
        if (have_key_) {
          for (size_t x = 0; x < count; ++x) {
            if (std::memcmp(samples + 3 * x, key, 3) == 0) std::memset(rgb + 3 * x, 255, 3);
          }
        }
        return;
      }
      for (size_t x = 0; x < count; ++x) {
        const uint8_t* in = samples + 6 * x;
        const bool keyed = have_key_ && Load16(in) == key_[0] && Load16(in + 2) == key_[1] &&
                           Load16(in + 4) == key_[2];
        for (int c = 0; c < 3; ++c) {
          rgb[3 * x + c] = keyed ? 255 : OverWhite16(Load16(in + 2 * c), 65535);
        }
      }
      return;
    case kRgba:
      if (!wide) {
        CompositeRgba8Run(samples, count, rgb);
        return;
      }
      for (size_t x = 0; x < count; ++x) {
        const uint8_t* in = samples + 8 * x;
        for (int c = 0; c < 3; ++c) rgb[3 * x + c] = OverWhite16(Load16(in + 2 * c), Load16(in + 6));
      }
      return;
  }
}

// Like the composites to bytes, the blend is done on the values as stored, before any colour
// conversion. Wide rows are asked for where the values are close to linear light, and there this
// is the physically right mix of the colour and the white behind it. A keyed colour is white.
void PngDecoder::ExpandRow(const uint8_t* samples, size_t count, uint16_t* rgb) const {
  const size_t channels = static_cast<size_t>(Channels(colour_type_));
  const bool grey = colour_type_ == kGrey || colour_type_ == kGreyAlpha;
  const bool alpha = colour_type_ == kGreyAlpha || colour_type_ == kRgba;
  for (size_t x = 0; x < count; ++x) {
    const uint8_t* in = samples + 2 * channels * x;
    uint16_t* out = rgb + 3 * x;
    const uint32_t opacity = alpha ? Load16(in + 2 * (channels - 1)) : 65535;
    if (grey) {
      const uint16_t v = Load16(in);
      const bool keyed = have_key_ && !alpha && v == key_[0];
      std::fill(out, out + 3, keyed ? uint16_t{65535} : OverWhiteWide(v, opacity));
      continue;
    }
    const bool keyed = have_key_ && !alpha && Load16(in) == key_[0] &&
                       Load16(in + 2) == key_[1] && Load16(in + 4) == key_[2];
    for (int c = 0; c < 3; ++c) {
      out[c] = keyed ? uint16_t{65535} : OverWhiteWide(Load16(in + 2 * c), opacity);
    }
  }
}

bool PngDecoder::DecodeRows(int, RowTarget target) {
  if (step_ != DecodeStep::kRows) return false;
  step_ = DecodeStep::kDone;
  return StreamRows(target);
}

bool PngDecoder::StreamRows(RowTarget target) {
  // Only a picture stored with 16-bit samples has 16-bit rows to give.
  if (target.format() == SampleFormat::kSixteenBit && depth_ != 16) return false;
  PrepareExpansion();
  const PictureLayout layout{.width = width_,
                             .height = height_,
                             .rows_width = width_,
                             .rows_height = height_,
                             .format = target.format()};
  if (WideRowSink* sink = target.sixteen_bit()) return StreamRowsTo(*sink, layout);
  return StreamRowsTo(*target.eight_bit(), layout);
}

template <typename Sample>
bool PngDecoder::StreamRowsTo(BasicRowSink<Sample>& sink, const PictureLayout& layout) {
  if (!sink.Start(layout) || !StartImageStream()) return false;
  if (interlaced_) return DecodeAdam7Rows(sink);
  return DecodePlainRows(sink) && FinishImageData();
}

size_t PngDecoder::RowBytes(int64_t pixels) const {
  return (static_cast<size_t>(pixels) * Channels(colour_type_) * depth_ + 7) / 8;
}

template <typename Sample>
bool PngDecoder::DecodePlainRows(BasicRowSink<Sample>& sink) {
  const size_t pixel_bytes = std::max(1, Channels(colour_type_) * depth_ / 8);
  const size_t row_bytes = RowBytes(width_);
  const size_t stride = row_bytes + 1;
  const size_t batch = std::clamp<size_t>(kBatchBytes / stride, 1, static_cast<size_t>(height_));
  const bool direct = colour_type_ == kRgb && depth_ == 8 && !have_key_;
  // Slot 0 holds the row above the batch, slots 1 to `batch` the batch itself.
  std::vector<uint8_t> rows((batch + 1) * stride + kRowSlack);
  std::vector<Sample> rgb(direct ? 0 : static_cast<size_t>(width_) * 3);
  uint8_t* const base = rows.data();
  for (int64_t y = 0; y < height_;) {
    const size_t count = std::min<size_t>(batch, static_cast<size_t>(height_ - y));
    if (!InflateImageData(base + stride, count * stride) ||
        !UnfilterRows(pixel_bytes, base, base + stride, stride, count, row_bytes)) {
      return false;
    }
    for (size_t i = 1; i <= count; ++i) {
      const uint8_t* row = base + stride * i;
      if constexpr (std::is_same_v<Sample, uint8_t>) {
        if (direct) {
          sink.PutRow(row + 1);
          continue;
        }
      }
      ExpandRow(row + 1, static_cast<size_t>(width_), rgb.data());
      sink.PutRow(rgb.data());
    }
    std::memcpy(base, base + stride * count, stride);
    y += static_cast<int64_t>(count);
  }
  return true;
}

// ---- Adam7 ----

void PngDecoder::LayOutPasses(std::vector<AdamPass>& passes) {
  passes.reserve(7);
  for (const Adam7Step& step : kAdam7) {
    AdamPass& pass = passes.emplace_back(input_);
    pass.step = step;
    pass.width = PassSize(width_, step.x0, step.dx);
    pass.height = PassSize(height_, step.y0, step.dy);
    if (pass.Empty()) continue;
    pass.stride = 1 + RowBytes(pass.width);
    pass.batch = std::clamp<size_t>(kBatchBytes / pass.stride, 1, static_cast<size_t>(pass.height));
    pass.rows.resize((pass.batch + 1) * pass.stride + kRowSlack);
  }
}

// The first read: inflates the passes one after the other, noting where each starts and the CRC
// of its bytes, then reads the image data to its end as the plain path does.
bool PngDecoder::ScanPasses(std::vector<AdamPass>& passes) {
  uint64_t total = 0;
  for (const AdamPass& pass : passes) total += pass.Bytes();
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(total, kScanBytes)));
  for (AdamPass& pass : passes) {
    if (pass.Empty()) continue;
    // The inflater has taken every byte before the reader's position, or holds it.
    if (!pass.data.Resume(*inflate_, input_.position(), chunk_left_)) return false;
    for (uint64_t left = pass.Bytes(); left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
      if (!InflateImageData(scratch.data(), piece)) return false;
      pass.first_crc = Crc32(pass.first_crc, scratch.data(), piece);
      left -= piece;
    }
  }
  return FinishImageData();
}

// The pass's next row, unfiltered. A batch is inflated when the last one is used up; false also
// when the pass's bytes, once all read again, differ from the first read's (the file changed in
// between).
bool PngDecoder::NextPassRow(AdamPass& pass, const uint8_t*& samples) {
  uint8_t* const base = pass.rows.data();
  if (pass.batch_next == pass.batch_rows) {
    std::memcpy(base, base + pass.stride * pass.batch_rows, pass.stride);
    const size_t count =
        std::min<size_t>(pass.batch, static_cast<size_t>(pass.height - pass.next_row));
    const size_t pixel_bytes = std::max(1, Channels(colour_type_) * depth_ / 8);
    if (!pass.data.Inflate(base + pass.stride, count * pass.stride)) return false;
    pass.crc = Crc32(pass.crc, base + pass.stride, count * pass.stride);
    if (pass.next_row + static_cast<int64_t>(count) == pass.height && pass.crc != pass.first_crc) {
      return false;
    }
    if (!UnfilterRows(pixel_bytes, base, base + pass.stride, pass.stride, count, pass.stride - 1)) {
      return false;
    }
    pass.batch_rows = count;
    pass.batch_next = 0;
  }
  samples = base + pass.stride * ++pass.batch_next + 1;
  ++pass.next_row;
  return true;
}

// Each output row takes its pixels from the one to four passes that hold pixels of it: a pass
// that spans the row (the seventh) is expanded straight into it, the others through `spread`.
template <typename Sample>
bool PngDecoder::DecodeAdam7Rows(BasicRowSink<Sample>& sink) {
  std::vector<AdamPass> passes;
  LayOutPasses(passes);
  if (!ScanPasses(passes)) return false;
  const size_t rgb_row = static_cast<size_t>(width_) * 3;
  std::vector<Sample> row(rgb_row);
  std::vector<Sample> spread(rgb_row);
  for (int64_t y = 0; y < height_; ++y) {
    for (AdamPass& pass : passes) {
      if (!pass.HoldsRow(y)) continue;
      const uint8_t* samples = nullptr;
      if (!NextPassRow(pass, samples)) return false;
      const size_t count = static_cast<size_t>(pass.width);
      if (pass.step.dx == 1) {
        ExpandRow(samples, count, row.data());
        continue;
      }
      ExpandRow(samples, count, spread.data());
      for (size_t i = 0; i < count; ++i) {
        const size_t x = static_cast<size_t>(pass.step.x0) + i * static_cast<size_t>(pass.step.dx);
        std::copy_n(&spread[3 * i], 3, &row[3 * x]);
      }
    }
    sink.PutRow(row.data());
  }
  return true;
}

}  // namespace pixnib
