// A libjpeg progress monitor that holds libjpeg to the scan order the reduced-scale reader holds to
// (jpeg_progression.h): a bound on the scans and on the blocks they make libjpeg visit, counted
// before each scan's data, and a progression that sends each coefficient's bits once each. Each
// scan costs libjpeg a pass over the coefficients of its components, so many scans would cost time
// out of all proportion to the file; and a scan that sends a coefficient's first bits a second
// time, or refines bits never sent, is a bogus progression. The guard refuses both through the
// error manager's error_exit, as djpeg's scan limit does.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/policy/jpeg_progression.h"

namespace pixnib {

struct JpegScanGuard {
  jpeg_progress_mgr manager;  // first member: libjpeg hands the monitor a pointer to it
  int scan = 0;               // the last scan taken into `progression` (0: none)
  JpegProgression progression;  // from the frame header
};

// Installs the guard in `cinfo`, after jpeg_read_header and before jpeg_start_decompress.
void InstallJpegScanGuard(JpegScanGuard& guard, jpeg_decompress_struct* cinfo);

// What the guard will say of the scans of a file of several, read ahead of libjpeg
// (jpeg_scans_ahead.h): false when it will refuse one. Called with the guard installed, before
// jpeg_start_decompress; `scan_data` is where the first scan's data begin in `reader`'s input.
bool JpegScansAheadAllowed(const JpegScanGuard& guard, const jpeg_decompress_struct* cinfo,
                           InputReader& reader, uint64_t scan_data);

}  // namespace pixnib
