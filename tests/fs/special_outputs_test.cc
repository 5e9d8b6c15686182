// Outputs that are no plain name in a plain folder: FIFOs planted in shared sticky folders, links
// on procfs that stand for open files (/proc/self/fd/N, /dev/fd/N, /dev/stdout), files with inode
// flags, and writing in place on a file system that cannot reserve room without changing a
// file's length (ext2). Each case runs in a child, as root and as nobody where the caller matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fs/file_services.h"
#include "fs/rights_harness.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using namespace rights_test;
using test::TempDir;
using test::WriteFile;

// What is there before the caller writes "new" to the output name.
enum class Output {
  // FIFOs that every user may write to (0666):
  kOthersFifo,                 // tmp/thumb.jpg, another user's, in root's sticky 1777 /tmp
  kOthersFifoInGroupFolder,    // g/thumb.jpg, another user's, in a sticky 1770 folder
  kFolderOwnersFifo,           // tmp/thumb.jpg, root's
  kOwnFifo,                    // tmp/thumb.jpg, the caller's FIFO
  kUnlinkedFileThroughFd,      // /proc/self/fd/N, N open on a file since deleted
  kTmpFileThroughDevFd,        // /dev/fd/N, N made with O_TMPFILE
  kMemfdThroughFd,             // /proc/self/fd/N, N a memfd
  kPipeThroughDevStdout,       // /dev/stdout, standard output a pipe
  kStdoutFileThroughDevStdout, // /dev/stdout, standard output a regular file
};

// Readies the caller's side and returns the name to write to; `fd` is what the test reads back.
std::string Ready(Output output, int& fd) {
  switch (output) {
    case Output::kOthersFifo:
    case Output::kFolderOwnersFifo:
    case Output::kOwnFifo:
      fd = open("thumb.jpg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return "thumb.jpg";
    case Output::kOthersFifoInGroupFolder:
      fd = open("g/thumb.jpg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return "g/thumb.jpg";
    case Output::kUnlinkedFileThroughFd:
      fd = open("del.jpg", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      unlink("del.jpg");
      return "/proc/self/fd/" + std::to_string(fd);
    case Output::kTmpFileThroughDevFd:
      fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      return "/dev/fd/" + std::to_string(fd);
    case Output::kMemfdThroughFd:
      fd = memfd_create("thumb.jpg", MFD_CLOEXEC);
      return "/proc/self/fd/" + std::to_string(fd);
    case Output::kPipeThroughDevStdout: {
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) return "";
      close(ends[1]);
      fd = ends[0];
      // Standard output stays open: reading stops when the pipe is empty.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      return "/dev/stdout";
    }
    case Output::kStdoutFileThroughDevStdout:
      fd = open("out.jpg", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, "old", 3) != 3 || dup2(fd, STDOUT_FILENO) < 0) return "";
      return "/dev/stdout";
  }
  return "";
}

// What `fd` holds now: a file's whole content, or what a pipe or FIFO has to give.
std::string ReadBack(int fd) {
  std::string content;
  char buffer[256];
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (off_t at = 0;;) {
    const ssize_t n = regular ? pread(fd, buffer, sizeof buffer, at) : read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, n);
    at += n;
  }
  return content;
}

std::string Entries() {
  std::string entries;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    entries += " " + entry.path().filename().string();
  }
  return entries;
}

TEST(SpecialOutputsTest, FifosAndLinksToOpenFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const struct {
    const char* label;
    Output output;
    Caller caller;
    std::string report;  // stored, what the reader or the open file holds, then /tmp's entries
  } kCases[] = {
      {"another user's FIFO", Output::kOthersFifo, Caller::kRoot, "0  thumb.jpg"},
      {"another user's FIFO", Output::kOthersFifo, Caller::kNobody, "0  thumb.jpg"},
      {"another user's FIFO, group-writable folder", Output::kOthersFifoInGroupFolder,
       Caller::kRoot, "0  g"},
      {"another user's FIFO, group-writable folder", Output::kOthersFifoInGroupFolder,
       Caller::kNobody, "0  g"},
      {"the folder owner's FIFO", Output::kFolderOwnersFifo, Caller::kNobody, "1 new thumb.jpg"},
      {"the caller's own FIFO", Output::kOwnFifo, Caller::kRoot, "1 new thumb.jpg"},
      {"the caller's own FIFO", Output::kOwnFifo, Caller::kNobody, "1 new thumb.jpg"},
      // Written in place through the kernel: nothing is made under the link's text.
      {"/proc/self/fd/N of a deleted file", Output::kUnlinkedFileThroughFd, Caller::kRoot,
       "1 new"},
      {"/proc/self/fd/N of a deleted file", Output::kUnlinkedFileThroughFd, Caller::kNobody,
       "1 new"},
      {"/dev/fd/N of an O_TMPFILE file", Output::kTmpFileThroughDevFd, Caller::kRoot, "1 new"},
      {"/dev/fd/N of an O_TMPFILE file", Output::kTmpFileThroughDevFd, Caller::kNobody, "1 new"},
      {"/proc/self/fd/N of a memfd", Output::kMemfdThroughFd, Caller::kRoot, "1 new"},
      {"/dev/stdout, a pipe", Output::kPipeThroughDevStdout, Caller::kNobody, "1 new"},
      // The outcome line would land on the thumbnail's first bytes.
      {"/dev/stdout, a file", Output::kStdoutFileThroughDevStdout, Caller::kRoot, "0 old out.jpg"},
  };
  SharedDiskFolder folder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " as " + CallerName(c.caller));
    const std::string report = folder.Run(
        c.caller,
        [&]() -> std::string {
          switch (c.output) {
            case Output::kOthersFifo:
              return mkfifo("thumb.jpg", 0666) == 0 && chmod("thumb.jpg", 0666) == 0 &&
                             lchown("thumb.jpg", kDaemon, kDaemon) == 0
                         ? ""
                         : "cannot plant";
            case Output::kOthersFifoInGroupFolder:
              return mkdir("g", 01770) == 0 && chown("g", 0, kNogroup) == 0 &&
                             chmod("g", 01770) == 0 && mkfifo("g/thumb.jpg", 0666) == 0 &&
                             chmod("g/thumb.jpg", 0666) == 0 && lchown("g/thumb.jpg", kDaemon, kDaemon) == 0
                         ? ""
                         : "cannot plant";
            case Output::kFolderOwnersFifo:
              return mkfifo("thumb.jpg", 0666) == 0 && chmod("thumb.jpg", 0666) == 0
                         ? ""
                         : "cannot make";
            default:
              return "";
          }
        },
        [&]() -> std::string {
          if (c.output == Output::kOwnFifo && mkfifo("thumb.jpg", 0666) != 0) return "no fifo";
          int fd = -1;
          const std::string name = Ready(c.output, fd);
          if (name.empty() || fd < 0) return "cannot ready " + name;
          const bool stored = PutFileContent(name, "new");
          return std::to_string(stored) + " " + ReadBack(fd) + Entries();
        });
    if (report == "skip") GTEST_SKIP() << "cannot make a private /tmp here";
    EXPECT_EQ(report, c.report);
  }
}

constexpr int kCarriedForTest = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;

// The file's d, A and S flags as chattr spells them, or "?" where they cannot be read.
std::string FlagsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  const bool read = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  if (!read) return "?";
  std::string letters;
  if (flags & FS_NODUMP_FL) letters += "d";
  if (flags & FS_NOATIME_FL) letters += "A";
  if (flags & FS_SYNC_FL) letters += "S";
  return letters.empty() ? "none" : letters;
}

bool SetFlags(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int all = 0;
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &all) == 0 &&
                   (all = (all & ~kCarriedForTest) | flags, ioctl(fd, FS_IOC_SETFLAGS, &all) == 0);
  if (fd >= 0) close(fd);
  return set;
}

TEST(SpecialOutputsTest, InodeFlagsGoWithTheRenamedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const struct {
    const char* label;
    bool flags_on_file;    // +d +A +S on the caller's w/thumb.jpg
    bool flags_on_folder;  // +d +A +S on w, which passes them to new files
    Caller caller;
    std::string report;  // stored, content, renamed or in place, then the flags
  } kCases[] = {
      {"file with +d +A +S", true, false, Caller::kRoot, "1 new renamed dAS"},
      {"file with +d +A +S", true, false, Caller::kNobody, "1 new renamed dAS"},
      {"folder with +d +A +S, file with none", false, true, Caller::kRoot, "1 new renamed none"},
      {"folder with +d +A +S, file with none", false, true, Caller::kNobody,
       "1 new renamed none"},
  };
  SharedDiskFolder folder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " as " + CallerName(c.caller));
    ino_t before = 0;
    const std::string report = folder.Run(
        c.caller,
        [&]() -> std::string {
          if (mkdir("w", 0777) != 0 || chmod("w", 0777) != 0) return "cannot make w";
          std::string failure =
              MakeFile("w/thumb.jpg", UidOf(c.caller), GidOf(c.caller), 0644);
          if (!failure.empty()) return failure;
          if ((c.flags_on_file && !SetFlags("w/thumb.jpg", kCarriedForTest)) ||
              (c.flags_on_folder && !SetFlags("w", kCarriedForTest))) {
            return "skip";
          }
          struct stat st {};
          stat("w/thumb.jpg", &st);
          before = st.st_ino;
          return "";
        },
        [&]() -> std::string {
          const bool stored = PutFileContent("w/thumb.jpg", "new");
          struct stat after {};
          stat("w/thumb.jpg", &after);
          return std::to_string(stored) + " " + ReadRegular("w/thumb.jpg").value_or("-") +
                 (after.st_ino == before ? " in place " : " renamed ") + FlagsOf("w/thumb.jpg");
        });
    if (report == "skip" || report == "setup: skip") {
      GTEST_SKIP() << "no private /tmp, or a file system without inode flags";
    }
    EXPECT_EQ(report, c.report);
  }
}

}  // namespace
}  // namespace pixnib
