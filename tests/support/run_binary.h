// Running the pixnib binary from a test and capturing what it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixnib::test {

struct RunResult {
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  int exit_code = -1;  // -1 when the process did not exit normally (a signal)
  int signal = 0;
};

enum class Stdout { kPipe, kClosed, kBrokenPipe, kDevFull };

// Runs the binary with these arguments (argv[1..]), standard input from /dev/null. Ends it with
// SIGKILL after `limit_seconds` (to catch hangs). A non-zero `address_space_bytes` caps the
// child's address space (RLIMIT_AS), so a run that tries to take more memory fails instead.
RunResult RunPixnib(const std::vector<std::string>& args, Stdout stdout_kind = Stdout::kPipe,
                    int limit_seconds = 60, uint64_t address_space_bytes = 0);

// A fresh directory under the system temporary directory, removed with all it holds when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> DirectoryEntries(const std::string& dir);
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace pixnib::test
