#include "net/fetch.h"

#include <unistd.h>

#include <string>

#include "fs/file_services.h"
#include "net/http_get.h"

namespace pixnib {
namespace {

constexpr std::string_view kAddressMark = "http:";
constexpr size_t kSchemeLength = 7;  // "http://"
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kTempPrefix = "pixnib-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr char kSystemTempDir[] = "/tmp";

// The directory that holds the running executable, without a trailing "/"; empty when it cannot
// be read.
std::string ExecutableDirectory() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash);
  return path.empty() ? "/" : path;
}

// A new file of this run's own: beside the executable when that directory takes it, else in the
// system temporary directory. Empty when neither does.
std::string CreateRunTempFile() {
  const std::string executable_dir = ExecutableDirectory();
  if (!executable_dir.empty()) {
    std::string name = CreateUniqueFile(executable_dir, kTempPrefix, kTempSuffix);
    if (!name.empty()) return name;
  }
  return CreateUniqueFile(kSystemTempDir, kTempPrefix, kTempSuffix);
}

}  // namespace

bool IsAddress(std::string_view input_name) { return input_name.starts_with(kAddressMark); }

HostAndPath SplitAddress(std::string_view address) {
  const std::string_view rest =
      address.size() > kSchemeLength ? address.substr(kSchemeLength) : std::string_view();
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::string_view CutHeader(std::string_view answer) {
  const size_t header_end = answer.find(kHeaderEnd);
  if (header_end != std::string_view::npos) return answer.substr(header_end + kHeaderEnd.size());
  // No header end: the body starts at the fourth byte, as if the header ended just before it.
  return answer.size() > 3 ? answer.substr(3) : std::string_view();
}

std::optional<std::string> FetchToTempFile(std::string_view address) {
  const HostAndPath parts = SplitAddress(address);
  const std::string answer = HttpGet(parts.host, parts.path);
  if (answer.empty()) return std::nullopt;

  std::string name = CreateRunTempFile();
  if (name.empty()) return name;
  if (!WriteWholeFile(name, CutHeader(answer))) {
    DeleteMatchingFiles(name);
    return std::string();
  }
  return name;
}

}  // namespace pixnib
