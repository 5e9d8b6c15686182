#include "imagelib/codecs/png/png_colour_chunks.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "imagelib/codecs/png/png_inflater.h"

namespace pixnib::png {
namespace {

constexpr uint32_t kIccp = ChunkType("iCCP");
constexpr uint32_t kSrgb = ChunkType("sRGB");

// libpng's checks of a profile before it hands it on: a whole header, a class and colour space
// that fit a picture of this colour type, and tags inside the profile.
bool CheckProfileHeader(const uint8_t* profile, uint32_t length, int colour_type) {
  if (Load32(profile) != length || (profile[8] > 3 && length % 4 != 0)) return false;
  const uint32_t tags = Load32(profile + 128);
  if (tags > 357913930 || length / 12 < tags || length - 132 < 12 * uint64_t{tags}) return false;
  if (Load32(profile + 64) >= 0xFFFF || Load32(profile + 36) != ChunkType("acsp")) return false;
  const bool colour = (colour_type & 2) != 0;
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

bool CheckProfileTags(const std::vector<uint8_t>& profile) {
  const uint32_t length = static_cast<uint32_t>(profile.size());
  const uint32_t tags = Load32(profile.data() + 128);
  for (uint32_t t = 0; t < tags; ++t) {
    const uint8_t* tag = profile.data() + 132 + 12 * t;
    const uint32_t start_at = Load32(tag + 4);
    if (start_at > length || Load32(tag + 8) > length - start_at) return false;
  }
  return true;
}

// A profile's compressed bytes: those already read with the chunk's name, then the rest of the
// chunk. The stream must end inside the chunk.
class ProfileInput final : public CompressedInput {
 public:
  ProfileInput(std::span<const uint8_t> start, ChunkReader& chunks)
      : start_(start), chunks_(chunks) {}

  bool Available(std::span<const uint8_t>& bytes) override {
    if (!start_.empty()) {
      bytes = start_;
      return true;
    }
    bool cut = false;
    bytes = chunks_.Peek(cut);
    return !cut;
  }
  void Consume(std::span<const uint8_t> bytes, size_t used) override {
    if (!start_.empty()) {
      start_ = start_.subspan(used);
      return;
    }
    chunks_.Consume(bytes, used);
  }
  bool NextPiece() override { return false; }

 private:
  std::span<const uint8_t> start_;
  ChunkReader& chunks_;
};

// The profile's own header first: it gives the length to read and is checked before anything is
// allocated for it. libpng takes a profile once its declared length has inflated, whatever the
// stream does after it, so damage counts only where it leaves the profile short.
bool InflateProfile(std::span<const uint8_t> start, ChunkReader& chunks, int colour_type,
                    std::vector<uint8_t>& profile) {
  if (start.size() < 2) return false;
  ProfileInput input(start, chunks);
  Inflater inflater(Inflater::OnDamage::kKeepDecoded);
  uint8_t head[132];
  if (!inflater.Start(input) || !inflater.Inflate(input, head, sizeof head)) return false;
  const uint32_t length = Load32(head);
  if (length < 132 || length > kMaxProfileSize) return false;
  profile.resize(length);
  std::memcpy(profile.data(), head, sizeof head);
  return CheckProfileHeader(profile.data(), length, colour_type) &&
         inflater.Inflate(input, profile.data() + sizeof head, length - sizeof head) &&
         CheckProfileTags(profile);
}

}  // namespace

ColourEncoding ColourChunks::Encoding() const {
  // As libpng settles them: a colour chunk that was broken, out of range or repeated drops the
  // profile and every later gamma, but not a gamma already read.
  ColourEncoding colour;
  if (have_profile_ && !colour_invalid_) colour.icc_profile = profile_;
  if (have_gamma_ && !srgb_chunk_) colour.file_gamma = gamma_ / 100000.0;
  return colour;
}

bool ColourChunks::Palette(ChunkReader& chunks, const Header& header) {
  if (have_palette_) return false;
  have_palette_ = true;
  const uint32_t length = chunks.left();
  const bool used = header.colour_type == kPalette;
  if (header.colour_type == kGrey || header.colour_type == kGreyAlpha) {
    return chunks.FinishCritical();
  }
  if (length > 256 * 3 || length % 3 != 0) return chunks.FinishCritical() && !used;
  const int entries = std::min<int>(length / 3, used ? 1 << header.depth : 256);
  if (entries == 0) return false;
  if (!chunks.Read(samples_.palette.data(), entries * 3) || !chunks.FinishCritical()) {
    return false;
  }
  samples_.palette_size = entries;
  // A tRNS chunk must follow the palette; one that came before it is cancelled.
  samples_.alpha_count = 0;
  samples_.have_key = false;
  return true;
}

bool ColourChunks::Transparency(ChunkReader& chunks, const Header& header) {
  bool intact = false;
  const uint32_t length = chunks.left();
  uint8_t data[256];
  bool fits = false;
  switch (header.colour_type) {
    case kGrey:
      fits = length == 2;
      break;
    case kRgb:
      fits = length == 6;
      break;
    case kPalette:
      fits = have_palette_ && length != 0 && length <= static_cast<uint32_t>(samples_.palette_size);
      break;
  }
  if (have_transparency_ || !fits) return chunks.FinishAncillary(intact);
  if (!chunks.Read(data, length) || !chunks.FinishAncillary(intact)) return false;
  if (!intact) return true;
  have_transparency_ = true;
  if (header.colour_type == kPalette) {
    samples_.alpha_count = static_cast<int>(length);
    std::memcpy(samples_.alpha.data(), data, length);
  } else {
    samples_.have_key = true;
    for (uint32_t c = 0; c < length / 2; ++c) samples_.key[c] = Load16(data + 2 * c);
  }
  return true;
}

bool ColourChunks::Gamma(ChunkReader& chunks) {
  bool intact = false;
  uint8_t data[4];
  if (have_palette_ || chunks.left() != 4) return chunks.FinishAncillary(intact);
  if (!chunks.Read(data, 4) || !chunks.FinishAncillary(intact)) return false;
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

bool ColourChunks::Profile(ChunkReader& chunks, const Header& header) {
  bool intact = false;
  const uint32_t length = chunks.left();
  if (have_palette_ || length < 14 || colour_invalid_) return chunks.FinishAncillary(intact);
  // A name of 1 to 79 characters, a zero, the compression method (0), then the zlib stream of at
  // least 11 bytes; libpng ignores a chunk too short for that. The profile counts whatever the
  // chunk's CRC says.
  static_assert(UsedWhateverItsCrc(kIccp));
  uint8_t head[81];
  const uint32_t head_size = std::min<uint32_t>(sizeof head, length);
  if (!chunks.Read(head, head_size)) return false;
  if (length - head_size < 11) return chunks.FinishAncillary(intact);
  uint32_t name_length = 0;
  while (name_length < 80 && name_length < head_size && head[name_length] != 0) ++name_length;
  std::vector<uint8_t> profile;
  if (name_length < 1 || name_length > 79 || name_length + 1 >= head_size ||
      head[name_length + 1] != 0 ||
      !InflateProfile({head + name_length + 2, head + head_size}, chunks, header.colour_type,
                      profile)) {
    colour_invalid_ = true;
  } else {
    profile_ = std::move(profile);
    have_profile_ = true;
  }
  return chunks.FinishAncillary(intact);
}

bool ColourChunks::StandardRgb(ChunkReader& chunks) {
  // Only its presence counts: it outranks a gamma.
  static_assert(UsedWhateverItsCrc(kSrgb));
  srgb_chunk_ = true;
  bool intact = false;
  return chunks.FinishAncillary(intact);
}

}  // namespace pixnib::png
