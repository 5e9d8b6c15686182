// What the rights tests share: running a case in a child (as root or as nobody, in a mount
// namespace of its own), a shared sticky /tmp on disk, and making files with a given owner.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run_binary.h"

namespace pixnib::rights_test {

// The content of a regular file (symlinks followed); nullopt for anything else. Never waits on a
// FIFO.
inline std::optional<std::string> ReadRegular(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> content;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    content.emplace();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) content->append(buffer, n);
  }
  close(fd);
  return content;
}

inline bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs `body` in a child process and returns the line it reports; the child may change its user
// or mounts without touching the test program.
template <typename Body>
std::string ReportFromChild(Body body) {
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    alarm(60);
    const std::string report = body();
    [[maybe_unused]] const ssize_t ignored = write(report_pipe[1], report.data(), report.size());
    _exit(0);
  }
  close(report_pipe[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = read(report_pipe[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  close(report_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return report + " (the child did not exit)";
  return report;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

inline bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// Another user than the two callers below, who owns neither the folder nor the caller's files.
constexpr uid_t kDaemon = 1;
constexpr gid_t kDaemonGroup = 1;

enum class Caller { kRoot, kNobody };

inline const char* CallerName(Caller caller) { return caller == Caller::kRoot ? "root" : "nobody"; }

// A folder on disk (tmpfs on Debian 12's kernel takes no user.* attributes), beside the test
// program, that each case sees as /tmp: a child process binds it there in a mount namespace of
// its own, so that every user reaches it whatever the rights on the way to the build directory.
class SharedDiskFolder {
 public:
  SharedDiskFolder() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::canonical("/proc/self/exe", error).parent_path() / "rights-XXXXXX").string();
    if (!error && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SharedDiskFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SharedDiskFolder(const SharedDiskFolder&) = delete;
  SharedDiskFolder& operator=(const SharedDiskFolder&) = delete;

  // Empties the folder, then in a child: binds it onto /tmp, makes it root's sticky 1777 folder
  // (as /tmp is) and the current directory, runs `setup` as root, then `act` as the caller.
  // Returns what `act` reports, "skip" when there can be no private /tmp, or what failed.
  template <typename Setup, typename Act>
  std::string Run(Caller caller, Setup setup, Act act) const {
    if (path_.empty()) return "no folder";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) std::filesystem::remove_all(entry, ignored);
    return ReportFromChild([&]() -> std::string {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(path_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        return "skip";
      }
      if (chdir("/tmp") != 0 || chown(".", 0, 0) != 0 || chmod(".", 01777) != 0) {
        return "cannot use /tmp";
      }
      umask(022);
      const std::string failure = setup();
      if (!failure.empty()) return "setup: " + failure;
      if (caller == Caller::kNobody && !BecomeNobody()) return "cannot become nobody";
      return act();
    });
  }

 private:
  std::string path_;
};

// The uid of each caller, and of the other user it must not trust.
inline uid_t UidOf(Caller caller) { return caller == Caller::kRoot ? 0 : kNobody; }
inline gid_t GidOf(Caller caller) { return caller == Caller::kRoot ? 0 : kNogroup; }

// Makes a file and gives it its owner and mode; empty, or what failed.
inline std::string MakeFile(const std::string& name, uid_t uid, gid_t gid, mode_t mode,
                     const std::string& content = "old") {
  if (!test::WriteFile(name, content) || chown(name.c_str(), uid, gid) != 0 ||
      chmod(name.c_str(), mode) != 0) {
    return "cannot make " + name;
  }
  return {};
}

inline std::string MakeLink(const std::string& target, const std::string& name, uid_t owner) {
  if (symlink(target.c_str(), name.c_str()) != 0 || lchown(name.c_str(), owner, owner) != 0) {
    return "cannot make link " + name;
  }
  return {};
}

}  // namespace pixnib::rights_test
