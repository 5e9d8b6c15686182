// One thumbnail job: from an input name (a file, or an "http:" address) to a JPEG file.
#pragma once

#include <cstdint>
#include <string>

namespace pixnib {

// What a job uses when the command line gives no valid value, and the largest side it makes.
inline constexpr int32_t kDefaultThumbSide = 150;
inline constexpr int32_t kDefaultThumbQuality = 80;
inline constexpr int32_t kMaxThumbSide = 2048;

struct ThumbJob {
  std::string input_name;   // non-empty
  std::string output_name;  // non-empty
  int32_t width = kDefaultThumbSide;       // 1..2048
  int32_t height = kDefaultThumbSide;      // 1..2048
  int32_t quality = kDefaultThumbQuality;  // 1..100
};

// What a job came to. Inside the program an outcome is this type; callers of MakeThumb get the
// 32-bit number that ResultCode gives, the interface scripts and the front end rely on.
enum class ThumbOutcome : int32_t {
  kThumbMade = 1,
  kFileNotFound = -1,      // no plain file to decode, or a download that could be stored nowhere
  kUnknownFileType = -2,   // no known ending, and the file is not a JPEG picture
  kDamagedFile = -3,       // a known ending, but the picture could not be decoded
  kHttpGetError = -4,      // the download brought back nothing
  kCannotWriteOutput = -5  // the thumbnail could not be made or stored
};

using ThumbResult = int32_t;

// The one place an outcome becomes its number.
constexpr ThumbResult ResultCode(ThumbOutcome outcome) { return static_cast<ThumbResult>(outcome); }

// Every outcome is a result, and nothing is thrown: memory that cannot be had fails the step that
// asked for it (a download -4, a decode -3, or -2 for an unknown ending, anything after the
// decode -5).
ThumbResult MakeThumb(const ThumbJob& job);

}  // namespace pixnib
