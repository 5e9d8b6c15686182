// Conversion of decoded pixels to sRGB. A profile that cannot be read, or does not describe the
// pixels it comes with, is ignored: colour never makes a decode fail.
//
// Profiles made of three curves and a matrix (nearly every RGB camera and editing profile: Adobe
// RGB, Display P3, ProPhoto, sRGB itself) and grey profiles made of a curve are converted by
// tables built here, in a fraction of the time Little CMS needs to prepare its transform; a
// profile that is sRGB already leaves the pixels alone. Every other profile (lookup tables, CMYK)
// goes through Little CMS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "imagelib/rgb_image.h"
#include "imagelib/row_sink.h"

namespace pixnib {

class SrgbConversion {
 public:
  // None: the pixels are sRGB already.
  SrgbConversion();
  ~SrgbConversion();
  SrgbConversion(SrgbConversion&&) noexcept;
  SrgbConversion& operator=(SrgbConversion&&) noexcept;

  // For RGB pixels encoded as `encoding` says: its ICC profile when that is a usable RGB or grey
  // profile, else its gamma when that differs noticeably from sRGB's, else none.
  static SrgbConversion ForRgb(const ColourEncoding& encoding);
  // For CMYK pixels (4 bytes, inks stored inverted when `inverted`, as Adobe software writes
  // them) with an ICC profile; none when that is not a usable CMYK profile.
  static SrgbConversion ForCmyk(std::span<const uint8_t> icc_profile, bool inverted);

  bool active() const { return curves_ != nullptr || transform_ != nullptr; }
  // `count` pixels from `in` (in the form the conversion was made for) to RGB at `out`.
  void Convert(const uint8_t* in, uint8_t* out, size_t count) const;
  // The whole picture, in place. False (and the picture as it was) when the memory for the
  // conversion cannot be had.
  bool Apply(RgbImage& image) const;

 private:
  struct CurvesAndMatrix;
  struct TransformDeleter {
    void operator()(void* transform) const;
  };
  std::unique_ptr<const CurvesAndMatrix> curves_;
  std::unique_ptr<void, TransformDeleter> transform_;
};

}  // namespace pixnib
