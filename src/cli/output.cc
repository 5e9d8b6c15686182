#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// Output that cannot be written must never stop a run, so every failure simply ends the attempt.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void WriteLine(std::string_view text, int fd) {
  WriteAll(fd, text);
  WriteAll(fd, kLineEnd);
}

std::string OutcomeLine(ThumbResult result) {
  if (result >= 0) return "File successfully thumbed.";
  switch (result) {
    case kFileNotFound: return "ERROR: File not found";
    case kUnknownFileType: return "ERROR: Unknown file type";
    case kDamagedFile: return "ERROR: Damaged/bad file?";
    case kHttpGetError: return "ERROR: http get error";
    case kCannotWriteOutput: return "ERROR: Cannot write output file";
    default: break;
  }
  // Widened first: the most negative result has no 32-bit negation.
  return "ERROR: Unknown error [" + std::to_string(-static_cast<int64_t>(result)) + "]";
}

void WriteUsage(int fd) {
  for (std::string_view line : kUsage) WriteLine(line, fd);
}

}  // namespace pixnib
