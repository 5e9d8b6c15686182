/*
 * Counts each scan against kMaxJpegScans and the work budget. In a progressive file it also checks
 * each scan's fields and bit order, keeping the point transform last sent for each component and
 * coefficient.
 */
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"

#include <algorithm>

namespace pixnib {
namespace {

constexpr int kMaxAl = 13;  // libjpeg's bound on a point transform

}  // namespace

JpegProgression::JpegProgression(bool progressive, int64_t width, int64_t height,
                                 std::span<const JpegSampling> components)
    : progressive_(progressive), budget_(width, height, components) {
  for (auto& component : sent_) component.fill(-1);
}

bool JpegProgression::TakeScan(std::span<const int> components, int ss, int se, int ah, int al) {
  // The count rises before the checks, so a refused scan still counts, and a sequential file's
  // scans spend the budget too.
  if (++scans_ > kMaxJpegScans || !budget_.SpendScan(components)) return false;
  return !progressive_ || ProgressionAllowed(components, ss, se, ah, al);
}

// libjpeg's checks of a progressive scan's fields, then the order of the bits.
bool JpegProgression::ProgressionAllowed(std::span<const int> components, int ss, int se, int ah,
                                         int al) {
  if (ss == 0) {
    if (se != 0) return false;
  } else if (se < ss || se > 63 || components.size() != 1) {
    return false;
  }
  // A refinement must lower the point transform by exactly one: ah 2 needs al 1.
  if ((ah != 0 && al != ah - 1) || al > kMaxAl) return false;
  for (const int index : components) {
    if (index < 0 || static_cast<size_t>(index) >= sent_.size()) continue;
    std::array<int8_t, 64>& sent = sent_[static_cast<size_t>(index)];
    // AC bits need the component's DC value to have been sent first.
    if (ss != 0 && sent[0] < 0) return false;
    for (int k = ss; k <= se; ++k) {
      int8_t& bits = sent[static_cast<size_t>(k)];
      // A first scan (ah 0) needs coefficients still at -1; a refinement needs them last sent with
      // al equal to its ah. Example: after al 2, a scan with ah 2 and al 1 passes and leaves 1.
      if (ah == 0 ? bits >= 0 : bits != ah) return false;
      bits = static_cast<int8_t>(al);
    }
  }
  return true;
}

bool JpegProgression::AllBitsSent(size_t components) const {
  for (size_t c = 0; c < components && c < sent_.size(); ++c) {
    if (std::any_of(sent_[c].begin(), sent_[c].end(), [](int8_t bits) { return bits != 0; })) {
      return false;
    }
  }
  return true;
}

}  // namespace pixnib
