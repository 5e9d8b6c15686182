// A libjpeg progress monitor that bounds what a progressive JPEG can make libjpeg do. Each scan
// costs libjpeg a pass over the coefficients of its components, so many scans would cost time out
// of all proportion to the file (JpegWorkBudget counts them before each scan's data); and a scan that sends a coefficient's first bits a
// second time, or refines bits never sent, is a bogus progression. The guard refuses both through
// the error manager's error_exit, as djpeg's scan limit does.
#pragma once

#include <array>
#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

#include "imagelib/codecs/jpeg/jpeg_budget.h"
#include "imagelib/codecs/jpeg/jpeg_progression.h"

namespace pixnib {

struct JpegScanGuard {
  jpeg_progress_mgr manager;  // first member: libjpeg hands the monitor a pointer to it
  int scan = 0;               // the scan the coefficient state below was taken after (0: none)
  // coef_bits as they stood after that scan, for the first four components (libjpeg allows
  // ten; pixnib decodes pictures of one, three or four).
  std::array<std::array<int, DCTSIZE2>, 4> sent;
  JpegWorkBudget budget;  // from the frame header
};

// Installs the guard in `cinfo`, after jpeg_read_header and before jpeg_start_decompress.
void InstallJpegScanGuard(JpegScanGuard& guard, jpeg_decompress_struct* cinfo);

}  // namespace pixnib
