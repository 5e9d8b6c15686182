// libjpeg's error manager for pixnib: nothing is printed, and instead of ending the process a
// fatal error, or a warning that means the compressed data are damaged or cut short, jumps back to
// the setjmp of the running decode or encode. Functions that call setjmp on `jump` keep only
// trivially destructible locals, so the jump never skips a destructor.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

namespace pixnib {

struct JpegErrorTrap {
  jpeg_error_mgr manager;  // first member: libjpeg hands callbacks a pointer to it
  std::jmp_buf jump;
};

// Fills the trap and returns the manager to store in cinfo.err.
jpeg_error_mgr* InstallJpegErrorTrap(JpegErrorTrap& trap);

}  // namespace pixnib
