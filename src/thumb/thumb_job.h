// One thumbnail job: from an input name (a file, or an "http:" address) to a JPEG file.
#pragma once

#include <cstdint>
#include <string>

namespace pixnib {

// What a job uses when the command line gives no valid value.
inline constexpr int32_t kDefaultThumbSide = 150;
inline constexpr int32_t kDefaultThumbQuality = 80;

struct ThumbJob {
  std::string input_name;   // non-empty
  std::string output_name;  // non-empty
  int32_t width = kDefaultThumbSide;       // 1..2048
  int32_t height = kDefaultThumbSide;      // 1..2048
  int32_t quality = kDefaultThumbQuality;  // 1..100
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
