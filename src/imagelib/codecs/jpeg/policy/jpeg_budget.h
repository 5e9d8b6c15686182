// What a JPEG may cost the decoders, decided from its frame header and scan headers before the
// work is done: the blocks its scans make the decoder visit, and the memory of libjpeg's
// whole-picture coefficient buffer. Both the libjpeg path (through JpegScanGuard) and the
// reduced-scale reader count with this one class, through JpegProgression, so that a file is refused on both
// alike.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pixnib {

// A scan costs a pass over the blocks it covers: a scan of one component visits that
// component's blocks, an interleaved scan the whole MCUs of its components. The total over all
// scans is held to this many times the picture's blocks (every component's, padded to whole
// MCUs). Measured on samples/photo.jpg (1024 x 640) as blocks visited / blocks:
//   jpegtran -progressive (cjpeg's script too): 4:2:0 5.33, 4:2:2 5.00, 4:4:4 4.67, grey 6.00;
//   spectral selection alone in 15 scans (Y in 8 bands, Cb and Cr in 3): 7.33;
//   successive approximation in three steps, Y in 5 bands, 17 scans: 9.33 (grey alike: 11).
// 32 leaves about three times the heaviest of those. A file of end-of-band scans over every
// block is refused after 32 passes: 0.2 s of CPU for 4096 x 4096 grey, 3.6 s for 16384 x 16384
// (whose 512 MiB of coefficients are at the bound below), where 500 such scans took 2.1 s and
// 36 s.
inline constexpr int64_t kMaxJpegBlockPasses = 32;

// libjpeg's whole-picture coefficient buffer (every component's blocks padded to whole MCUs,
// 64 coefficients of 2 bytes each), needed wherever it decodes a file of more than one scan, is
// refused above this: about 179 megapixels of 4:2:0.
inline constexpr int64_t kMaxJpegCoefficientBytes = int64_t{512} << 20;

// libjpeg's limit on a frame's components.
inline constexpr int kMaxJpegComponents = 10;

struct JpegSampling {
  int h = 1;  // horizontal and vertical sampling factors, 1 to 4
  int v = 1;
};

class JpegWorkBudget {
 public:
  JpegWorkBudget() = default;
  // From the frame header: the picture's size and each component's sampling factors (at most
  // kMaxJpegComponents; factors libjpeg accepts).
  JpegWorkBudget(int64_t width, int64_t height, std::span<const JpegSampling> components);

  // The coefficient buffer libjpeg would allocate for the whole picture.
  int64_t CoefficientBytes() const { return padded_blocks_ * 64 * 2; }
  bool CoefficientsAllowed() const { return CoefficientBytes() <= kMaxJpegCoefficientBytes; }

  // Counts the blocks one scan of these components (indices into the frame's) visits; false once
  // the scans so far visit more than the budget allows.
  bool SpendScan(std::span<const int> components);

 private:
  struct Blocks {
    int64_t across = 0;  // the component's own blocks, as a scan of it alone visits them
    int64_t down = 0;
    int per_mcu = 0;  // h x v
  };
  std::array<Blocks, kMaxJpegComponents> components_{};
  int64_t mcus_ = 0;
  int64_t padded_blocks_ = 0;
  int64_t spent_ = 0;
};

}  // namespace pixnib
