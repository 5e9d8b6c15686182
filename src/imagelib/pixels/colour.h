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
  // profile, else its gamma when that differs noticeably from sRGB's, else none. `sample_bits`
  // 16 makes a conversion for 16-bit samples (ConvertWide); 8 one for bytes (Convert).
  static SrgbConversion ForRgb(const ColourEncoding& encoding, int sample_bits = 8);
  // For CMYK pixels (4 bytes, inks stored inverted when `inverted`, as Adobe software writes
  // them) with an ICC profile; none when that is not a usable CMYK profile.
  static SrgbConversion ForCmyk(std::span<const uint8_t> icc_profile, bool inverted);

  bool active() const { return curves_ != nullptr || transform_ != nullptr; }
  bool wide() const { return wide_; }
  // The exponent that takes the encoding's values to linear light: 1 for linear light, about 1.8
  // to 2.6 for the perceptual encodings (ProPhoto, sRGB, Adobe RGB), from the value its tone
  // curves give for a half (for RGB the lowest of the three channels'), or from the file gamma.
  // 0 when there is nothing to convert from (untagged, an sRGB chunk, a gamma near sRGB's), or the
  // profile has no tone curves (lookup tables only).
  double tone_gamma() const { return tone_gamma_; }
  // `count` pixels from `in` (in the form the conversion was made for, bytes) to RGB at `out`.
  // Not for a wide conversion.
  void Convert(const uint8_t* in, uint8_t* out, size_t count) const;
  // `count` RGB pixels of 16-bit samples to 8-bit RGB at `out`. Only for a wide conversion.
  void ConvertWide(const uint16_t* in, uint8_t* out, size_t count) const;
  // The whole picture, in place. False (and the picture as it was) when it has an impossible size.
  bool Apply(RgbImage& image) const;

 private:
  struct CurvesAndMatrix;
  struct TransformDeleter {
    void operator()(void* transform) const;
  };
  std::unique_ptr<const CurvesAndMatrix> curves_;
  std::unique_ptr<void, TransformDeleter> transform_;
  bool wide_ = false;
  double tone_gamma_ = 0;
};

}  // namespace pixnib
