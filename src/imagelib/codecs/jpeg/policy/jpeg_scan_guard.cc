/*
 * Connects JpegProgression to libjpeg through its progress monitor. InstallJpegScanGuard builds
 * the progression from the frame header and points cinfo->progress at the guard's manager.
 * WatchScans then runs before each input step and feeds each new scan header to the progression.
 * When the progression refuses a scan, it leaves through error_exit. JpegScansAheadAllowed works
 * on a copy of the progression.
 */
#include "imagelib/codecs/jpeg/policy/jpeg_scan_guard.h"

#include <jerror.h>

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>

#include "imagelib/codecs/jpeg/policy/jpeg_scans_ahead.h"

namespace pixnib {
namespace {

// WatchScans casts the manager pointer back to the whole guard, which needs standard layout with
// manager at the guard's address.
static_assert(std::is_standard_layout_v<JpegScanGuard>);

// Treats error_exit as never returning, so the monitor does not go on with a refused scan.
[[noreturn]] void Refuse(jpeg_decompress_struct* cinfo) {
  cinfo->err->msg_code = JERR_BAD_PROGRESSION;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  __builtin_unreachable();
}

// libjpeg calls the monitor before each step of its input; a new scan number means the last step
// read a scan header, which libjpeg has checked as far as it checks one.
void WatchScans(j_common_ptr common) {
  if (!common->is_decompressor) return;
  auto* cinfo = reinterpret_cast<jpeg_decompress_struct*>(common);
  auto* guard = reinterpret_cast<JpegScanGuard*>(cinfo->progress);
  // The monitor runs before every input step, so an unchanged scan number means this scan was
  // already taken.
  if (cinfo->input_scan_number == guard->scan) return;
  std::array<int, MAX_COMPS_IN_SCAN> in_scan{};
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    in_scan[static_cast<size_t>(i)] = cinfo->cur_comp_info[i]->component_index;
  }
  if (!guard->progression.TakeScan(
          std::span<const int>(in_scan.data(), static_cast<size_t>(cinfo->comps_in_scan)),
          cinfo->Ss, cinfo->Se, cinfo->Ah, cinfo->Al)) {
    Refuse(cinfo);
  }
  // Recorded only once the scan is accepted, since Refuse does not return.
  guard->scan = cinfo->input_scan_number;
}

}  // namespace

void InstallJpegScanGuard(JpegScanGuard& guard, jpeg_decompress_struct* cinfo) {
  guard.manager = {};
  guard.manager.progress_monitor = WatchScans;
  guard.scan = 0;
  std::array<JpegSampling, kMaxJpegComponents> sampling{};
  // Frames with more components are cut to kMaxJpegComponents, the size of the budget's arrays.
  const int components = std::min(cinfo->num_components, kMaxJpegComponents);
  for (int c = 0; c < components; ++c) {
    sampling[static_cast<size_t>(c)] = {cinfo->comp_info[c].h_samp_factor,
                                        cinfo->comp_info[c].v_samp_factor};
  }
  guard.progression = JpegProgression(
      cinfo->progressive_mode, cinfo->image_width, cinfo->image_height,
      std::span<const JpegSampling>(sampling.data(), static_cast<size_t>(components)));
  cinfo->progress = &guard.manager;
}

bool JpegScansAheadAllowed(const JpegScanGuard& guard, const jpeg_decompress_struct* cinfo,
                           InputReader& reader, uint64_t scan_data) {
  std::array<int, kMaxJpegComponents> ids{};
  const int components = std::min(cinfo->num_components, kMaxJpegComponents);
  for (int c = 0; c < components; ++c) {
    ids[static_cast<size_t>(c)] = cinfo->comp_info[c].component_id;
  }
  // jpeg_read_header has read the first scan's header.
  std::array<int, MAX_COMPS_IN_SCAN> first_scan{};
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    first_scan[static_cast<size_t>(i)] = cinfo->cur_comp_info[i]->component_index;
  }
  // A copy: the scans taken here charge only it, so the installed guard still counts each scan
  // once as libjpeg reaches it.
  JpegProgression progression = guard.progression;
  return progression.TakeScan(
             std::span<const int>(first_scan.data(), static_cast<size_t>(cinfo->comps_in_scan)),
             cinfo->Ss, cinfo->Se, cinfo->Ah, cinfo->Al) &&
         LaterScansAllowed(reader, scan_data,
                           std::span<const int>(ids.data(), static_cast<size_t>(components)),
                           progression);
}

}  // namespace pixnib
