// Everything pixnib prints: whole lines ending in CR LF on standard output.
#pragma once

#include <string>
#include <string_view>

#include "thumb/thumb_job.h"

namespace pixnib {

// The bytes of the line, then CR LF, written straight to fd; failures are ignored.
void WriteLine(std::string_view text, int fd = 1);

// The line that reports a job's result.
std::string OutcomeLine(ThumbResult result);

// The ten lines of the usage text (the last one empty).
void WriteUsage(int fd = 1);

}  // namespace pixnib
