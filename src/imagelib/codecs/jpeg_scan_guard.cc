#include "imagelib/codecs/jpeg_scan_guard.h"

#include <jerror.h>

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
  cinfo->progress = &guard.manager;
}

}  // namespace pixnib
