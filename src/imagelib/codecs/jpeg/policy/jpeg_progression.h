// The order of a JPEG file's scans, as both decoders hold it: the reduced-scale reader as it reads each
// scan header, and the guard on libjpeg's path (jpeg_scan_guard.h) as libjpeg reads it. A file is
// refused on both alike:
// - beyond kMaxJpegScans scans, or beyond the blocks the work budget allows (jpeg_budget.h);
// - in a progressive file, for a scan whose fields libjpeg refuses, and for coefficients sent out
//   of order, which libjpeg only warns about: AC coefficients before the DC value, first bits
//   sent twice (which libjpeg lets by), refinements of bits not sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "imagelib/codecs/jpeg/policy/jpeg_budget.h"

namespace pixnib {

// More scans than any encoder writes (libjpeg's own progression for colour pictures has 10).
inline constexpr int kMaxJpegScans = 500;

class JpegProgression {
 public:
  JpegProgression() = default;
  // From the frame header: whether it is progressive, the picture's size and each component's
  // sampling factors (as JpegWorkBudget takes them).
  JpegProgression(bool progressive, int64_t width, int64_t height,
                  std::span<const JpegSampling> components);

  // The next scan, of these components (indices into the frame's, each once) with its spectral
  // selection (ss to se) and successive approximation (ah, al) fields; false where it is refused.
  // A sequential file's scans are counted only: libjpeg decodes them whole whatever those fields
  // say.
  bool TakeScan(std::span<const int> components, int ss, int se, int ah, int al);

  int scans() const { return scans_; }
  const JpegWorkBudget& budget() const { return budget_; }

  // In a progressive file: every coefficient of the first `components` components got its last
  // bit.
  bool AllBitsSent(size_t components) const;

 private:
  bool ProgressionAllowed(std::span<const int> components, int ss, int se, int ah, int al);

  bool progressive_ = false;
  int scans_ = 0;
  JpegWorkBudget budget_;
  // The point transform each coefficient's bits were last sent with, -1 before its first bits;
  // for the first four components (libjpeg allows ten; pixnib decodes pictures of one, three or
  // four).
  std::array<std::array<int8_t, 64>, 4> sent_;
};

}  // namespace pixnib
