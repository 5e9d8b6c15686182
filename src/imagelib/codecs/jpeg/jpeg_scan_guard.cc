#include "imagelib/codecs/jpeg/jpeg_scan_guard.h"

#include <jerror.h>

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>

namespace pixnib {
namespace {

static_assert(std::is_standard_layout_v<JpegScanGuard>);

[[noreturn]] void Refuse(jpeg_decompress_struct* cinfo) {
  cinfo->err->msg_code = JERR_BAD_PROGRESSION;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  __builtin_unreachable();
}

// libjpeg calls the monitor before each step of its input; a new scan number means the last step
// read a scan header (and set coef_bits for it). libjpeg itself only warns about coefficients
// sent out of order, and lets a repeated first scan by.
void WatchScans(j_common_ptr common) {
  if (!common->is_decompressor) return;
  auto* cinfo = reinterpret_cast<jpeg_decompress_struct*>(common);
  auto* guard = reinterpret_cast<JpegScanGuard*>(cinfo->progress);
  if (cinfo->input_scan_number == guard->scan) return;
  if (cinfo->input_scan_number > kMaxJpegScans) Refuse(cinfo);
  std::array<int, MAX_COMPS_IN_SCAN> in_scan{};
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    in_scan[static_cast<size_t>(i)] = cinfo->cur_comp_info[i]->component_index;
  }
  if (!guard->budget.SpendScan(
          std::span<const int>(in_scan.data(), static_cast<size_t>(cinfo->comps_in_scan)))) {
    Refuse(cinfo);
  }
  if (cinfo->progressive_mode && cinfo->coef_bits != nullptr) {
    for (int i = 0; i < cinfo->comps_in_scan; ++i) {
      const int c = cinfo->cur_comp_info[i]->component_index;
      if (c >= 4) continue;
      // AC coefficients before the DC value, first bits sent twice, refinements of bits not sent.
      if (cinfo->Ss > 0 && guard->sent[c][0] < 0) Refuse(cinfo);
      for (int k = cinfo->Ss; k <= cinfo->Se && k < DCTSIZE2; ++k) {
        const int sent = guard->sent[c][k];
        if (cinfo->Ah == 0 ? sent >= 0 : sent != cinfo->Ah) Refuse(cinfo);
      }
    }
    for (int c = 0; c < cinfo->num_components && c < 4; ++c) {
      for (int k = 0; k < DCTSIZE2; ++k) guard->sent[c][k] = cinfo->coef_bits[c][k];
    }
  }
  guard->scan = cinfo->input_scan_number;
}

}  // namespace

void InstallJpegScanGuard(JpegScanGuard& guard, jpeg_decompress_struct* cinfo) {
  guard.manager = {};
  guard.manager.progress_monitor = WatchScans;
  guard.scan = 0;
  for (auto& component : guard.sent) component.fill(-1);
  std::array<JpegSampling, kMaxJpegComponents> sampling{};
  const int components = std::min(cinfo->num_components, kMaxJpegComponents);
  for (int c = 0; c < components; ++c) {
    sampling[static_cast<size_t>(c)] = {cinfo->comp_info[c].h_samp_factor,
                                        cinfo->comp_info[c].v_samp_factor};
  }
  guard.budget = JpegWorkBudget(cinfo->image_width, cinfo->image_height,
                                std::span<const JpegSampling>(sampling.data(),
                                                              static_cast<size_t>(components)));
  cinfo->progress = &guard.manager;
}

}  // namespace pixnib
