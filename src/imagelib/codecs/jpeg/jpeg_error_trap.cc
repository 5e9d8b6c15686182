#include "imagelib/codecs/jpeg/jpeg_error_trap.h"

#include <type_traits>

#include <jerror.h>

namespace pixnib {
namespace {

static_assert(std::is_standard_layout_v<JpegErrorTrap>);

[[noreturn]] void JumpBack(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->jump, 1);
}

// Warnings about data that end early or cannot be decoded mean the rows are partly made up by
// libjpeg; the others (extraneous bytes before a marker, unknown JFIF revision...) leave the
// picture whole.
bool MeansDamagedData(int message_code) {
  switch (message_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      return true;
    default:
      return false;
  }
}

void EmitMessage(j_common_ptr cinfo, int message_level) {
  if (message_level < 0 && MeansDamagedData(cinfo->err->msg_code)) JumpBack(cinfo);
}

void OutputNothing(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* InstallJpegErrorTrap(JpegErrorTrap& trap) {
  jpeg_error_mgr* manager = jpeg_std_error(&trap.manager);
  manager->error_exit = JumpBack;
  manager->emit_message = EmitMessage;
  manager->output_message = OutputNothing;
  return manager;
}

}  // namespace pixnib
