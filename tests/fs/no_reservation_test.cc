// Writing in place on a file system where fallocate cannot reserve room without changing a file's
// length (ext2: EOPNOTSUPP for FALLOC_FL_KEEP_SIZE). Room past the old end is taken by appending
// zeros, and a file with holes is not written: a failure still leaves the old content whole.
// A small ext2 image is mounted on a loop device in a child's own mount namespace, so that the
// mount goes with the child whatever happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_services.h"
#include "fs/rights_harness.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using namespace rights_test;
using test::TempDir;

// Runs a command line through /bin/sh, quietly; true when it exits 0.
bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file of `size` bytes, each `fill`, with a second name `name`.2 so that it is written in
// place; with `hole`, its first 8 KiB are a hole.
bool MakeTwoNamedFile(const std::string& name, size_t size, char fill, bool hole = false) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string content(size, fill);
  const off_t start = hole ? 8192 : 0;
  const bool written = pwrite(fd, content.data() + start, size - start, start) ==
                       static_cast<ssize_t>(size - start);
  close(fd);
  return written && link(name.c_str(), (name + ".2").c_str()) == 0;
}

// What a file holds, in brief: its length and its bytes if they are all one.
std::string Brief(const std::string& name) {
  const std::optional<std::string> content = ReadRegular(name);
  if (!content) return "(none)";
  if (content->empty()) return "0";
  const bool uniform = content->find_first_not_of(content->front()) == std::string::npos;
  return std::to_string(content->size()) + (uniform ? std::string(1, content->front()) : "mixed");
}

// In a child: mounts a 1 MiB ext2 image at `dir` and writes there. Returns the report, or "skip".
std::string WriteOnExt2(const std::string& dir) {
  const std::string image = dir + "/ext2.img";
  const std::string mount_point = dir + "/mnt";
  if (mkdir(mount_point.c_str(), 0755) != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !Quietly("truncate -s 1M " + image + " && mkfs.ext2 -q -F -b 1024 -m 0 " + image) ||
      !Quietly("mount -o loop " + image + " " + mount_point) || chdir(mount_point.c_str()) != 0) {
    return "skip";
  }
  std::string report;
  const int probe = open("probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (probe < 0 || fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0) report += "reserves? ";
  close(probe);
  unlink("probe");

  const std::string longer(50000, 'n');
  if (!MakeTwoNamedFile("shorter", 20000, 'o') || !MakeTwoNamedFile("longer", 80000, 'o') ||
      !MakeTwoNamedFile("holes", 20000, 'o', true) || !MakeTwoNamedFile("full", 20000, 'o')) {
    return "setup failed";
  }
  report += "longer than the old=" + std::to_string(PutFileContent("shorter", longer));
  report += " shorter=" + std::to_string(PutFileContent("longer", longer));
  report += " with holes=" + std::to_string(PutFileContent("holes", longer));
  // Fill every block but a few, then ask for more than those few past the old end.
  const int filler = open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(1024, 'x');
  while (write(filler, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
  }
  struct stat filled {};
  const bool freed = fstat(filler, &filled) == 0 && ftruncate(filler, filled.st_size - 8192) == 0;
  close(filler);
  report += freed ? "" : " (nothing freed)";
  report += " disk full=" + std::to_string(PutFileContent("full", longer));
  report += " |";
  for (const char* name : {"shorter", "shorter.2", "longer", "holes", "full", "full.2"}) {
    report += std::string(" ") + name + ":" + Brief(name);
  }
  // Every entry but the second names, the filler and lost+found: no sibling is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name != "lost+found" && name != "filler" && !name.ends_with(".2")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  report += " |";
  for (const std::string& name : names) report += " " + name;
  return report;
}

TEST(NoReservationTest, InPlaceWritesKeepTheOldContentWholeOnFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  if (!Quietly("command -v mkfs.ext2")) GTEST_SKIP() << "no mkfs.ext2 (e2fsprogs)";
  TempDir dir;
  const std::string report = ReportFromChild([&] { return WriteOnExt2(dir.path()); });
  if (report == "skip") GTEST_SKIP() << "cannot make and mount an ext2 image on a loop device here";
  EXPECT_EQ(report,
            "longer than the old=1 shorter=1 with holes=0 disk full=0 |"
            " shorter:50000n shorter.2:50000n longer:50000n holes:20000mixed full:20000o"
            " full.2:20000o | full holes longer shorter");
}

}  // namespace
}  // namespace pixnib
