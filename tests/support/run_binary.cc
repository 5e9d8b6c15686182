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

namespace pixnib::test {
namespace {

void Drain(int fd, std::string* into) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into->append(buffer, static_cast<size_t>(n));
}

}  // namespace

RunResult RunPixnib(const std::vector<std::string>& args, Stdout stdout_kind, int limit_seconds,
                    uint64_t address_space_bytes) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  if (stdout_kind == Stdout::kBrokenPipe) close(out_pipe[0]);

  std::vector<char*> argv;
  std::string binary = PIXNIB_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    switch (stdout_kind) {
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
    signal(SIGPIPE, SIG_DFL);
    if (address_space_bytes > 0) {
      const rlimit limit{address_space_bytes, address_space_bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    if (stdout_kind != Stdout::kBrokenPipe) close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Read both pipes until the child is done or the limit passes.
  const time_t deadline = time(nullptr) + limit_seconds;
  std::vector<pollfd> fds;
  if (stdout_kind != Stdout::kBrokenPipe) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  bool killed = false;
  size_t open_fds = fds.size();
  while (open_fds > 0) {
    const int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds.data(), fds.size(), left * 1000) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == err_pipe[0] ? result.err : result.out).append(buffer, static_cast<size_t>(n));
      } else {
        p.fd = -1;
        --open_fds;
      }
    }
  }
  if (!killed) {
    if (stdout_kind != Stdout::kBrokenPipe) Drain(out_pipe[0], &result.out);
    Drain(err_pipe[0], &result.err);
  }
  if (stdout_kind != Stdout::kBrokenPipe) close(out_pipe[0]);
  close(err_pipe[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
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
  return static_cast<bool>(out);
}

}  // namespace pixnib::test
