// The download: an "http:" address turned into a temporary file holding the body of the answer.
#pragma once

#include <string>
#include <string_view>

#include "fs/temp_file_guard.h"

namespace pixnib {

// True when the first five bytes are exactly "http:".
bool IsAddress(std::string_view input_name);

struct HostAndPath {
  std::string host;
  std::string path;
};
// Drops the first seven characters, then splits at the first "/" (path "/" when there is none).
// Kept on purpose, as is the cut below: see doc/compatibility.md.
HostAndPath SplitAddress(std::string_view address);

// Everything after the first CR LF CR LF; an answer without one loses its first three bytes.
std::string_view CutHeader(std::string_view answer);

// What a download came to. Like the rest of the download, it reports failure as data (memory that
// cannot be had aside: that leaves as std::bad_alloc): an empty answer, or a body that no place
// would take whole.
enum class FetchStatus { kStored, kEmptyAnswer, kNotStored };

struct FetchedFile {
  FetchStatus status = FetchStatus::kEmptyAnswer;
  GuardedTempFile file;  // holds the body when kStored
};

// Downloads the address and writes the body to a temporary file of this run's own, which goes
// when the returned owner goes (or when a signal ends the run). No file is made for an empty
// answer. The file is made beside the executable, else in $TMPDIR when that is an absolute path,
// else in /tmp: the first of these where it can be created and written whole, so a partial file
// is never decoded.
FetchedFile FetchToTempFile(std::string_view address);

}  // namespace pixnib
