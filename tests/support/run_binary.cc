/*
 * Starts the binary as a child process with its standard streams rewired, and collects its output
 * through pipes under a time limit; small file helpers for tests sit beside it. The constructor
 * builds argv and the environment, forks, and keeps the pipes' read ends. Finish reads them to end
 * of file or the deadline, reaps the child and clears pid_, so the destructor only kills and reaps
 * a run that was never finished.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace pixnib::test {
namespace {

void Drain(int fd, std::string* into) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into->append(buffer, static_cast<size_t>(n));
}

// The test program's environment with the options' changes, for execve: the child of a program
// with threads may not allocate between fork and exec.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  // An inherited entry is kept only if the options neither set nor remove its name, and set values
  // are appended after. With HOME=/h inherited and options {HOME, nullopt}, {LANG, "C"}, the child
  // gets no HOME and gets LANG=C.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& [changed_name, value] : options.environment) changed |= name == changed_name;
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers aim into `strings`, which must outlive them and must not grow; the final nullptr
// ends the array as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

PixnibRun::PixnibRun(const std::vector<std::string>& args, const RunOptions& options)
    : options_(options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed binary, while dup2 below gives descriptors
  // 1 and 2 copies without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  // For kBrokenPipe the read end is closed before the fork, so no process holds it and the child's
  // writes to standard output fail with a broken pipe.
  if (options.stdout_kind == Stdout::kBrokenPipe) close(out_pipe[0]);

  std::vector<std::string> argv_strings = {options.binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<std::string> env_strings = ChildEnvironment(options);
  std::vector<char*> envp = Pointers(env_strings);

  pid_ = fork();
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    switch (options.stdout_kind) {
      case Stdout::kPipe:
      case Stdout::kBrokenPipe:
        dup2(out_pipe[1], 1);
        break;
      case Stdout::kClosed:
        close(1);
        break;
      case Stdout::kDevFull:
        dup2(open("/dev/full", O_WRONLY), 1);
        break;
    }
    dup2(err_pipe[1], 2);
    // SIGPIPE goes back to its default so that a broken pipe ends the child, unless
    // ignored_signals, applied next, ignores it again.
    signal(SIGPIPE, SIG_DFL);
    for (const int signal_number : options.ignored_signals) signal(signal_number, SIG_IGN);
    if (options.address_space_bytes > 0) {
      const rlimit limit{options.address_space_bytes, options.address_space_bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the exit handlers and the buffered output copied
    // from the test program.
    _exit(127);
  }
  // The parent drops its write ends so that each read end reports end of file once the child has
  // closed its copies.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid_ < 0) {
    if (options.stdout_kind != Stdout::kBrokenPipe) close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  if (options.stdout_kind != Stdout::kBrokenPipe) out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

PixnibRun::~PixnibRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

RunResult PixnibRun::Finish() {
  RunResult result;
  if (pid_ <= 0) return result;
  // Read both pipes until the child is done or the limit passes.
  const time_t deadline = time(nullptr) + options_.limit_seconds;
  std::vector<pollfd> fds;
  if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
  bool killed = false;
  size_t open_fds = fds.size();
  while (open_fds > 0) {
    // Seconds left, passed to poll in milliseconds; with limit_seconds 60 the first poll waits at
    // most 60000 ms.
    const int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) {
      kill(pid_, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds.data(), fds.size(), left * 1000) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == err_fd_ ? result.err : result.out).append(buffer, static_cast<size_t>(n));
      } else {
        // End of file or an error retires the slot, since poll ignores a negative fd; the loop
        // ends when every slot is retired.
        p.fd = -1;
        --open_fds;
      }
    }
  }
  if (!killed) {
    if (out_fd_ >= 0) Drain(out_fd_, &result.out);
    if (err_fd_ >= 0) Drain(err_fd_, &result.err);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Clearing pid_ after reaping keeps the destructor from signalling a process id that may have
  // been reused.
  pid_ = -1;
  // A child ended by a signal, the deadline's SIGKILL included, keeps exit_code -1 and reports the
  // signal instead.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult RunPixnib(const std::vector<std::string>& args, Stdout stdout_kind, int limit_seconds,
                    uint64_t address_space_bytes) {
  RunOptions options;
  options.stdout_kind = stdout_kind;
  options.limit_seconds = limit_seconds;
  options.address_space_bytes = address_space_bytes;
  return PixnibRun(args, options).Finish();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pixnib-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // False when the file could not be opened or the write failed; an existing file is truncated
  // first.
  return static_cast<bool>(out);
}

}  // namespace pixnib::test
