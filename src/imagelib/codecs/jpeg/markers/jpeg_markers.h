// The JPEG marker codes (the byte after 0xFF) that the header walk and the reduced-scale reader tell
// apart.
#pragma once

namespace pixnib::jpeg_marker {

inline constexpr int kSof0 = 0xC0;  // baseline
inline constexpr int kSof1 = 0xC1;  // extended sequential, Huffman-coded
inline constexpr int kSof2 = 0xC2;  // progressive, Huffman-coded
inline constexpr int kDht = 0xC4;
inline constexpr int kDac = 0xCC;
inline constexpr int kRst0 = 0xD0;
inline constexpr int kRst7 = 0xD7;
inline constexpr int kSoi = 0xD8;
inline constexpr int kEoi = 0xD9;
inline constexpr int kSos = 0xDA;
inline constexpr int kDqt = 0xDB;
inline constexpr int kDnl = 0xDC;
inline constexpr int kDri = 0xDD;
inline constexpr int kApp0 = 0xE0;
inline constexpr int kApp1 = 0xE1;  // EXIF
inline constexpr int kApp2 = 0xE2;  // ICC profile chunks
inline constexpr int kApp14 = 0xEE;
inline constexpr int kApp15 = 0xEF;
inline constexpr int kCom = 0xFE;
inline constexpr int kTem = 0x01;

}  // namespace pixnib::jpeg_marker
