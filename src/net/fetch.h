// The download: an "http:" address turned into a temporary file holding the body of the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pixnib {

// True when the first five bytes are exactly "http:".
bool IsAddress(std::string_view input_name);

struct HostAndPath {
  std::string host;
  std::string path;
};
// Drops the first seven characters, then splits at the first "/" (path "/" when there is none).
HostAndPath SplitAddress(std::string_view address);

// Everything after the first CR LF CR LF; an answer without one loses its first three bytes.
std::string_view CutHeader(std::string_view answer);

// Downloads the address and writes the body to a temporary file of this run's own, created in the
// executable's directory or else in the system temporary directory. Returns nullopt when the
// answer was empty (nothing is written then). Otherwise returns the file's name, or an empty name
// when no file could be created or the body could not be written whole (the file is removed
// again), so the job's existence test then finds nothing and a partial file is never decoded.
std::optional<std::string> FetchToTempFile(std::string_view address);

}  // namespace pixnib
