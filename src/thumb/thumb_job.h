// One thumbnail job: from an input name (a file, or an "http:" address) to a JPEG file.
#pragma once

#include <cstdint>
#include <string>

namespace pixnib {

struct ThumbJob {
  std::string input_name;   // non-empty
  std::string output_name;  // non-empty
  int32_t width = 150;      // 1..2048
  int32_t height = 150;     // 1..2048
  int32_t quality = 80;     // 1..100
};

using ThumbResult = int32_t;
inline constexpr ThumbResult kThumbMade = 1;
inline constexpr ThumbResult kFileNotFound = -1;
inline constexpr ThumbResult kUnknownFileType = -2;
inline constexpr ThumbResult kDamagedFile = -3;
inline constexpr ThumbResult kHttpGetError = -4;
inline constexpr ThumbResult kCannotWriteOutput = -5;

ThumbResult MakeThumb(const ThumbJob& job);

}  // namespace pixnib
