// A network and temporary directories of the test's own, so that download tests can use port 80,
// see name look-ups fail at once, and count the temporary files they leave, whatever else runs on
// the machine. Each is entered once per process, from the thread that first asks (the main
// thread, before it starts any other); threads and processes started afterwards share it, and it
// ends with the test process. Both need root; the fixtures skip their tests without it.
#pragma once

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/run_binary.h"

namespace pixnib::test {

inline std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// A fresh network namespace holding only the loopback interface, up. Returns why it could not be
// entered, or empty.
inline const std::string& EnterPrivateNetwork() {
  static const std::string failure = []() -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return Failure("cannot make a network namespace");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      error = Failure("reading the flags of lo");
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = Failure("bringing lo up");
    }
    close(fd);
    return error;
  }();
  return failure;
}

// The directory of the running test program: the pixnib binary lives there too.
inline std::string ExecutableDirectory() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  return path.substr(0, path.rfind('/'));
}

// The download's temporary files left beside the executable and in /tmp.
inline std::vector<std::string> LeftoverTempFiles() {
  std::vector<std::string> names;
  for (const std::string& dir : {ExecutableDirectory(), std::string("/tmp")}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      const std::string name = entry.path().filename().string();
      if (fnmatch("pixnib*.tmp", name.c_str(), 0) == 0) names.push_back(entry.path().string());
    }
  }
  return names;
}

// A mount namespace in which /tmp and the directory of the running test program are fresh, empty
// file systems; the pixnib binary is copied into the latter when it lives there. Returns why it
// could not be entered, or empty.
inline const std::string& EnterPrivateFiles() {
  static const std::string failure = []() -> std::string {
    const std::string dir = ExecutableDirectory();
    if (dir.empty()) return "cannot read /proc/self/exe";
    std::error_code ignored;
    // An in-source build would hide the sources (and the sample pictures) from the tests.
    if (std::filesystem::equivalent(PIXNIB_SOURCE_DIR, dir, ignored)) {
      return "the build directory is the source directory";
    }
    const std::string binary = PIXNIB_BINARY;
    const bool keep_binary =
        std::filesystem::equivalent(std::filesystem::path(binary).parent_path(), dir, ignored);
    const std::string binary_bytes = keep_binary ? ReadFile(binary) : std::string();
    if (unshare(CLONE_NEWNS) != 0) return Failure("cannot make a mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failure("making mounts private");
    }
    // A checkout or build under /tmp must stay visible once /tmp is a fresh file system: the old
    // /tmp stays reachable through a descriptor, and the tree is bound back into the new one.
    const std::string source = std::filesystem::weakly_canonical(PIXNIB_SOURCE_DIR, ignored);
    const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0) return Failure("opening /tmp");
    const bool tmpfs_mounted = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    std::string bind_failure;
    if (!tmpfs_mounted) {
      bind_failure = Failure("tmpfs on /tmp");
    } else {
      for (const std::string& path : {source, dir}) {
        if (path.rfind("/tmp/", 0) != 0 || std::filesystem::exists(path, ignored)) continue;
        std::filesystem::create_directories(path, ignored);
        const std::string old_path = "/proc/self/fd/" + std::to_string(old_tmp) + path.substr(4);
        if (mount(old_path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          bind_failure = Failure("binding " + path + " back into /tmp");
          break;
        }
      }
    }
    close(old_tmp);
    if (!bind_failure.empty()) return bind_failure;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=755") != 0) {
      return Failure("tmpfs on " + dir);
    }
    if (keep_binary && !binary_bytes.empty()) {
      if (!WriteFile(binary, binary_bytes) || chmod(binary.c_str(), 0755) != 0) {
        return "cannot copy " + binary;
      }
    }
    return {};
  }();
  return failure;
}

// Makes the test program's (private) directory read-only or writable again.
inline bool SetExecutableDirectoryReadOnly(bool read_only) {
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mount(nullptr, ExecutableDirectory().c_str(), nullptr, flags, nullptr) == 0;
}

// Tests that need port 80 or failing look-ups.
class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& failure = EnterPrivateNetwork();
    if (!failure.empty()) GTEST_SKIP() << failure;
  }
};

// Tests that also count the temporary files in /tmp and beside the executable.
class PrivateNetworkAndFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string* failure : {&EnterPrivateNetwork(), &EnterPrivateFiles()}) {
      if (!failure->empty()) GTEST_SKIP() << *failure;
    }
  }
};

}  // namespace pixnib::test
