// The rules the PNG decoder keeps so that it accepts, refuses and reads exactly what libpng does
// when asked for 8-bit RGB with alpha on white: libpng is the reference PNG reader, and a
// thumbnail service must not refuse files that libpng takes, or show them otherwise. Each rule is
// libpng's own behaviour (libpng 1.6, as Debian ships it; the oracle tests and the PNG fuzz target
// hold the decoder to it), with what it is for.
//
// Rules that decide what is used:
//   - A damaged ancillary chunk (bad CRC) is dropped, not fatal: it only describes the pixels, and
//     libpng's default for ancillary chunks is to warn and go on. A damaged critical chunk fails.
//     UsedWhateverItsCrc names the exceptions.
//   - The colour chunks settle as libpng settles them (ColourChunks): the last iCCP profile that
//     passes libpng's checks, an sRGB chunk, the first gAMA value; a broken profile, a second
//     gamma or one out of range marks the colour information invalid, which drops the profile and
//     every later gamma, not a gamma already read. gAMA and iCCP after PLTE are ignored, as the
//     format orders them before it.
//   - A tRNS chunk before PLTE is cancelled by the palette, since its entries would index a
//     palette not yet known; palette entries past the palette's end are black, as libpng leaves
//     its expanded table zeroed there.
//   - A grey colour key of up to 8 bits is compared with the samples in their own depth, its
//     higher bits ignored, as libpng masks it.
//   - No ICC profile above kMaxProfileSize bytes is taken: libpng's default chunk memory limit.
//   - An ICC profile counts once the length its header declares has inflated: damage in the
//     stream past that is let be, as libpng inflates no further than the profile.
//
// Rules that decide how the compressed data is read:
//   - The zlib stream's declared window is not enforced: distances up to 32 KiB are taken, as with
//     libpng's PNG_MAXIMUM_INFLATE_WINDOW option (encoders that declare too small a window exist).
//   - The stream's Adler-32 checksum is not checked: the chunk CRCs already cover every compressed
//     byte, and libpng leaves it unchecked for image data too.
//   - After the picture's last row the data is read on as StreamTail says, so that damage or
//     extra data there fails or decodes as with libpng.
//
// Two differences kept:
//   - Compressed data damaged only past the picture's own data fails here, where libpng decodes
//     the picture, since ISA-L reports damage late and cannot say where it lies.
//   - Compressed data that zlib refuses for its codes is decoded here as ISA-L reads it: a dynamic
//     block whose code set is incomplete (its codes leave part of the code space unused), which
//     zlib refuses at the block's header, and codes zlib finds invalid inside a block (one an
//     incomplete set leaves out, or a distance code that deflate reserves). Image data and
//     profiles alike. Checking each block header as zlib does would mean finding every block,
//     which ISA-L does not report, by decoding the data a second time: about a third more work
//     on a large PNG.
#pragma once

#include <cstdint>

namespace pixnib::png {

constexpr uint32_t ChunkType(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 |
         uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

inline constexpr uint32_t kMaxProfileSize = 8000000;

// An sRGB chunk and an ICC profile count whatever their CRC says, where libpng drops every other
// damaged ancillary chunk: it notes both while it reads them, before their CRC is compared. Kept so
// that such a file shows the same colours as before.
constexpr bool UsedWhateverItsCrc(uint32_t type) {
  return type == ChunkType("sRGB") || type == ChunkType("iCCP");
}

// The header comes first: a picture that starts with another chunk is refused, as libpng refuses
// it. An sRGB chunk alone is let through there, as libpng lets through the chunks it hands to a
// reader's own callback, which is how it noted that chunk.
constexpr bool AllowedBeforeHeader(uint32_t type) {
  return type == ChunkType("IHDR") || type == ChunkType("sRGB");
}

// How far the image data is read after the picture's last row. libpng reads on while the stream
// gives more data than the picture needs, up to the stream's end (its final block and the 4 bytes
// of its checksum), and lets damage there be; otherwise it looks no further than the chunk after
// the one the last row ended in. Every chunk it reads into must be image data, and the last one's
// CRC is checked.
enum class StreamTail {
  kLastRowsChunk,  // in the chunk that held the last row, no data past the picture yet
  kNextChunk,      // one chunk further, no data past the picture yet
  kExtraData,      // the stream gave data past the picture: read on to its end
  kDone,           // read no further
};

// Where the reading stands when the current chunk is used up and the stream has not ended.
constexpr StreamTail AtChunkEnd(StreamTail tail) {
  switch (tail) {
    case StreamTail::kLastRowsChunk:
      return StreamTail::kNextChunk;
    case StreamTail::kExtraData:
      return StreamTail::kExtraData;
    default:
      return StreamTail::kDone;
  }
}

}  // namespace pixnib::png
