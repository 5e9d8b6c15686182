#include "cli/output.h"

#include <charconv>
#include <cstdint>

#include "fs/temp_file_guard.h"

namespace pixnib {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

constexpr std::string_view kUsage[] = {
    // The version comes from the build (CMake's project version).
    "pixnib " PIXNIB_VERSION
    " - JPEG thumbnails from GIF, JPEG and PNG pictures, by the pixnib authors",
    "Usage:",
    "  pixnib filein.ext fileout.jpg [width height [quality]]",
    "Help:",
    "  filein.ext  - Full-sized input file (URLs are OK), gif/jpg/png",
    "  fileout.jpg - Thumbnail filename for output (jpg only)",
    "  width       - Thumbnail width in pixels (optional; default 150)",
    "  height      - Thumbnail height in pixels (optional; default 150)",
    "  quality     - JPG quality setting (optional; default 80)",
    "",
};

std::string_view KnownOutcomeLine(ThumbResult result) {
  // Keyed by the outcomes whose numbers MakeThumb returns, which scripts already know.
  if (result >= 0) return "File successfully thumbed.";
  struct Line {
    ThumbOutcome outcome;
    std::string_view text;
  };
  static constexpr Line kErrorLines[] = {
      {ThumbOutcome::kFileNotFound, "ERROR: File not found"},
      {ThumbOutcome::kUnknownFileType, "ERROR: Unknown file type"},
      {ThumbOutcome::kDamagedFile, "ERROR: Damaged/bad file?"},
      {ThumbOutcome::kHttpGetError, "ERROR: http get error"},
      {ThumbOutcome::kCannotWriteOutput, "ERROR: Cannot write output file"},
  };
  for (const Line& line : kErrorLines) {
    if (ResultCode(line.outcome) == result) return line.text;
  }
  return {};
}

}  // namespace

// Output that cannot be written must never stop a run: a failed write simply ends the attempt. A
// reader that takes nothing must not hold the run for ever with its signals held either.
void WriteLine(std::string_view text, int fd) {
  WriteAllOpenToSignalsWhileWaiting(fd, text);
  WriteAllOpenToSignalsWhileWaiting(fd, kLineEnd);
}

OutcomeLine::OutcomeLine(ThumbResult result) {
  std::string_view known = KnownOutcomeLine(result);
  char* out = bytes_.data();
  if (!known.empty()) {
    size_ = known.copy(out, bytes_.size());
    return;
  }
  constexpr std::string_view kHead = "ERROR: Unknown error [";
  char* end = out + kHead.copy(out, kHead.size());
  // Widened first: the most negative result has no 32-bit negation.
  end = std::to_chars(end, bytes_.data() + bytes_.size() - 1, -static_cast<int64_t>(result)).ptr;
  *end++ = ']';
  size_ = static_cast<size_t>(end - out);
}

void WriteUsage(int fd) {
  for (std::string_view line : kUsage) WriteLine(line, fd);
}

}  // namespace pixnib
