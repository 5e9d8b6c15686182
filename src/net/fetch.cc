#include "net/fetch.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// The directories where the download's file may go, in the order they are tried, each ending in
// "/": beside the executable, then $TMPDIR when it is an absolute path, then /tmp.
std::vector<std::string> TempDirectories() {
  std::vector<std::string> dirs;
  std::string executable_dir = ExecutableDirectory();
  if (!executable_dir.empty()) dirs.push_back(std::move(executable_dir));
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') dirs.emplace_back(tmpdir);
  dirs.emplace_back(kSystemTempDir);
  for (std::string& dir : dirs) {
    if (dir.back() != '/') dir += '/';
  }
  return dirs;
}

// A file of this run's own holding exactly `body`, in the first directory where it can be both
// created and written whole; creating it is not enough, since a full disk refuses only the write.
// A place that fails is cleaned before the next is tried. Owns no file when none took it.
GuardedTempFile StoreBody(std::string_view body) {
  for (const std::string& dir : TempDirectories()) {
    GuardedTempFile file = GuardedTempFile::Create(dir, kTempPrefix, kTempSuffix, 0600);
    if (!file.Exists()) continue;
    // Through the descriptor that created the file, so that the name is never opened again; the
    // close tells of a write that failed late.
    if (WriteWholeFile(file.fd(), body) && file.CloseFd()) return file;
  }
  return {};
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

FetchedFile FetchToTempFile(std::string_view address) {
  const HostAndPath parts = SplitAddress(address);
  const std::string answer = HttpGet(parts.host, parts.path);
  if (answer.empty()) return {FetchStatus::kEmptyAnswer, {}};
  GuardedTempFile file = StoreBody(CutHeader(answer));
  const FetchStatus status = file.Exists() ? FetchStatus::kStored : FetchStatus::kNotStored;
  return {status, std::move(file)};
}

}  // namespace pixnib
