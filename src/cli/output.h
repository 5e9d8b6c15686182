// Everything pixnib prints: whole lines ending in CR LF on standard output.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "thumb/thumb_job.h"

namespace pixnib {

// The bytes of the line, then CR LF, written straight to fd; failures are ignored.
void WriteLine(std::string_view text, int fd = 1);

// The line that reports a job's result. It is made without allocating, so that it can still be
// printed when memory has run out.
class OutcomeLine {
 public:
  explicit OutcomeLine(ThumbResult result);
  std::string_view text() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 48> bytes_{};  // the longest line with room to spare
  size_t size_ = 0;
};

// The ten lines of the usage text (the last one empty).
void WriteUsage(int fd = 1);

}  // namespace pixnib
