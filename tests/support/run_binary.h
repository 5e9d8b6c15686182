// Running the pixnib binary from a test and capturing what it prints.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pixnib::test {

struct RunResult {
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  int exit_code = -1;  // -1 when the process did not exit normally (a signal)
  int signal = 0;
};

enum class Stdout { kPipe, kClosed, kBrokenPipe, kDevFull };

struct RunOptions {
  Stdout stdout_kind = Stdout::kPipe;
  // The run is ended with SIGKILL after this long, to catch hangs.
  int limit_seconds = 60;
  // Non-zero: caps the child's address space (RLIMIT_AS), so a run that tries to take more memory
  // fails instead.
  uint64_t address_space_bytes = 0;
  std::string binary = PIXNIB_BINARY;
  // Variables set (a value) or removed (nullopt) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Signals the child starts with ignored, as nohup starts its command.
  std::vector<int> ignored_signals;
};

// The binary started with these arguments (argv[1..]), standard input from /dev/null, running in
// the background so that a test can act on it meanwhile. Killed and reaped if never finished.
class PixnibRun {
 public:
  PixnibRun(const std::vector<std::string>& args, const RunOptions& options);
  ~PixnibRun();
  PixnibRun(const PixnibRun&) = delete;
  PixnibRun& operator=(const PixnibRun&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end of the run (at most the options' limit) and collects what it printed.
  RunResult Finish();

 private:
  RunOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Runs the binary to its end: PixnibRun with these options, finished.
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
