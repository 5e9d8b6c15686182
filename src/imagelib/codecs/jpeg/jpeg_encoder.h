// The JPEG encoder of the thumbnails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

// Baseline JPEG with optimised Huffman tables, no metadata; chroma 4:2:0 below quality 90 and
// 4:4:4 from 90 up. A sink of 8-bit RGB rows that encodes each row as it comes: the picture is
// never held whole (the optimised tables take a second pass over libjpeg's own store of the
// quantised blocks). Nothing is thrown.
class JpegRowEncoder final : public RowSink {
 public:
  explicit JpegRowEncoder(int quality);  // 1..100; others are clamped
  ~JpegRowEncoder() override;
  JpegRowEncoder(const JpegRowEncoder&) = delete;
  JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;

  // Starts a rows_width x rows_height picture. Refuses nothing: a failure of the encoder (a size
  // JPEG cannot hold, memory that cannot be had) is kept for Finish, so that it is never taken for
  // a failure of whatever feeds the rows.
  bool Start(const PictureLayout& layout) override;
  void PutRow(const uint8_t* rgb) override;
  // The JPEG file; empty when any step failed or not every row came.
  std::optional<std::string> Finish();

 private:
  struct Compressor;
  int quality_;
  bool failed_ = false;
  std::unique_ptr<Compressor> compressor_;
};

// The whole picture at once. Empty when the picture cannot be written or the memory cannot be
// had.
std::optional<std::string> EncodeJpeg(const RgbImage& image, int quality);

}  // namespace pixnib
