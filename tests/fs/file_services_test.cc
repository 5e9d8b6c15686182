/*
 * Exercises the file services on the real file system: FirstMatchingFile, WriteWholeFile by name
 * and on a descriptor, DeleteMatchingFiles and, most of all, PutFileContent. The PutFileContent
 * cases show it either renames a new sibling over the name or writes the existing file in place.
 * FileServicesTest runs each test in a fresh directory that is also the current one, under umask
 * 022 and a 60-second alarm, and the table-driven tests clear that directory before every case.
 * Root-only tests run the calls in child processes as nobody, daemon or root through the rights
 * harness. They compare one report string per case, so a single mismatch shows every effect at
 * once.
 */
#include "fs/file_services.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/rights_harness.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempDir;
using test::WriteFile;
using namespace rights_test;

// Every path under `dir`, relative to it, sorted; hidden entries included.
std::vector<std::string> Tree(const std::string& dir) {
  // Stops quietly at the first error, so a missing directory yields an empty list. Entries in
  // subfolders appear as "sub/t", and sorting removes any dependence on directory order.
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    paths.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Permission and set-ID bits of what the path leads to, since stat follows links; a failed stat
// leaves the struct zeroed and gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Works in a fresh directory that is also the current directory, so names can be relative; kills
// the test program by SIGALRM if a call hangs (a FIFO opened the blocking way would).
class FileServicesTest : public ::testing::Test {
 protected:
  // The working directory is saved before it is changed so TearDown can return there. Umask 022 is
  // what makes new files 0644 in the expectations below.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    old_umask_ = umask(022);
    alarm(60);
  }
  // Undoes SetUp in reverse order. The directory is left before dir_ is destroyed with the
  // fixture, so the test program never sits in a deleted folder.
  void TearDown() override {
    alarm(0);
    umask(old_umask_);
    fs::current_path(old_cwd_);
  }

  // The name joined to the fixture directory's path, for cases that must reach the same entry by
  // that path rather than by a relative name.
  std::string Path(const std::string& name) const { return dir_.File(name); }

  TempDir dir_;
  fs::path old_cwd_;
  mode_t old_umask_ = 0;
};

// Sets the immutable attribute, which even root cannot delete through or create entries under;
// clears it again when the object goes.
class Immutable {
 public:
  // set_ records whether the flag was really set; the destructor clears it only then, so a failed
  // set never touches the file again.
  explicit Immutable(const std::string& path) : path_(path) { set_ = SetFlag(true); }
  ~Immutable() {
    if (set_) SetFlag(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  bool SetFlag(bool on) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; a read-only open is enough for the flag
    // ioctls and also works on directories.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the current flags and changes only the immutable bit, so other attributes survive.
    // Setting it needs the capability to change immutable files, and any failed step makes the
    // result false.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  bool set_ = false;
};

// The expectations show the following rules. Only a plain file or a link to one is found, and the
// result is the bare file name without its folder. Hidden entries, FIFOs, directories and dangling
// links are never found. A trailing slash lists the folder, and an empty pattern or one with an
// embedded NUL finds nothing.
TEST_F(FileServicesTest, ExistenceTestFindsOnlyPlainFiles) {
  ASSERT_TRUE(WriteFile("a.jpg", "a"));
  ASSERT_TRUE(WriteFile("ro.jpg", "r"));
  chmod("ro.jpg", 0444);
  ASSERT_TRUE(WriteFile(".hidden.jpg", "h"));
  ASSERT_TRUE(WriteFile("b[1].png", "b"));
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  ASSERT_EQ(symlink("a.jpg", "link.jpg"), 0);
  // A link whose target is missing, never reported.
  ASSERT_EQ(symlink("nowhere", "dead.jpg"), 0);
  fs::create_directories("sub");
  ASSERT_TRUE(WriteFile("sub/f.jpg", "f"));
  // A folder with a literal star in its name, for the case showing that only the last component is
  // matched as a pattern.
  fs::create_directories("w*d");
  ASSERT_TRUE(WriteFile("w*d/x.jpg", "x"));
  // A folder holding nothing findable: a subfolder, a hidden file and a FIFO.
  fs::create_directories("onlydirs/d");
  ASSERT_TRUE(WriteFile("onlydirs/.h", "h"));
  ASSERT_EQ(mkfifo("onlydirs/pipe", 0644), 0);
  fs::create_directories("one/d.jpg");
  ASSERT_TRUE(WriteFile("one/.h.jpg", "h"));
  ASSERT_TRUE(WriteFile("one/f.jpg", "f"));

  const struct {
    std::string pattern;
    std::string found;
  } kCases[] = {
      {"", ""},
      {"a.jpg", "a.jpg"},
      {"ro.jpg", "ro.jpg"},
      {"sub", ""},
      {"sub/", "f.jpg"},
      {".hidden.jpg", ""},
      {"pipe", ""},
      {"link.jpg", "link.jpg"},
      {"dead.jpg", ""},
      {"missing/a.jpg", ""},
      {"missing/*", ""},
      {"a.jpg\0x"s, ""},
      {"a.*", "a.jpg"},
      {"lin?.jpg", "link.jpg"},
      {"*.nomatch", ""},
      {"su?", ""},
      {".hid*", ""},
      {"pip*", ""},
      {"dea*", ""},
      {"b[1].*", "b[1].png"},  // only "*" and "?" are wildcards
      {"w*d/x.jpg", "x.jpg"},  // a "*" before the last "/" is an ordinary character
      {"su*/f.jpg", ""},
      {"onlydirs/", ""},
      {"one/", "f.jpg"},
      {"one/*", "f.jpg"},
      {Path("one") + "/", "f.jpg"},
      {Path("w*d/x.jpg"), "x.jpg"},
  };
  // The tree is built once and the loop itself alters nothing, so the order of the cases does not
  // matter.
  for (const auto& c : kCases) EXPECT_EQ(FirstMatchingFile(c.pattern), c.found) << c.pattern;
}

// The table shows WriteWholeFile writes on the name itself. It refuses a locked file, a symlink, a
// directory, a FIFO with no reader, a missing folder, an empty name and names with * or ?, and it
// accepts a device. On refusal the old 1000 bytes stay as they were.
TEST_F(FileServicesTest, WriteWholeFileReplacesContentOrChangesNothing) {
  const std::string kOld(1000, 'o');
  enum Before { kNothing, kOldFile, kLockedFile, kLinkToOldFile, kDirectory, kFifo };
  const struct {
    const char* label;
    Before before;
    std::string name;
    std::string content;
    bool written;
    std::optional<std::string> after;  // content of the regular file the name leads to
  } kCases[] = {
      {"10 bytes over 1000", kOldFile, "f", "0123456789", true, "0123456789"},
      {"empty content", kOldFile, "f", "", true, ""},
      {"new file", kNothing, "f", "new", true, "new"},
      {"bytes of any value", kNothing, "f", "a\0\r\n\xff"s, true, "a\0\r\n\xff"s},
      {"held by another open", kLockedFile, "f", "new", false, kOld},
      {"symlink", kLinkToOldFile, "f", "new", false, kOld},
      {"directory", kDirectory, "f", "new", false, std::nullopt},
      {"FIFO without reader", kFifo, "f", "new", false, std::nullopt},
      {"missing directory", kNothing, "missing/f", "new", false, std::nullopt},
      {"empty name", kNothing, "", "new", false, std::nullopt},
      {"star", kNothing, "f*", "new", false, std::nullopt},
      {"question mark", kNothing, "f?", "new", false, std::nullopt},
      {"device", kNothing, "/dev/null", "new", true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Both the name and the link target are removed, so no case sees the previous one's file.
    fs::remove_all("f");
    fs::remove_all("t");
    int holder = -1;
    switch (c.before) {
      case kNothing:
        break;
      case kOldFile:
        ASSERT_TRUE(WriteFile("f", kOld));
        break;
      case kLockedFile:
        ASSERT_TRUE(WriteFile("f", kOld));
        // Another open file holds an exclusive flock, and the write is expected to fail rather
        // than wait for it.
        holder = open("f", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        break;
      case kLinkToOldFile:
        ASSERT_TRUE(WriteFile("t", kOld));
        ASSERT_EQ(symlink("t", "f"), 0);
        break;
      case kDirectory:
        fs::create_directory("f");
        break;
      case kFifo:
        ASSERT_EQ(mkfifo("f", 0644), 0);
        break;
    }
    EXPECT_EQ(WriteWholeFile(c.name, c.content), c.written);
    // Closed only after the call, so the lock is held throughout it.
    if (holder >= 0) close(holder);
    // nullopt expects that no regular file is reachable by the name, as for a directory, a FIFO or
    // a device.
    EXPECT_EQ(ReadRegular(c.name), c.after);
  }
  // Failed cases must not create the missing folder or a file literally named f*.
  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_FALSE(fs::exists("f*"));
}

// A descriptor positioned at byte 500 must end up holding exactly "new": the file is emptied and
// written from offset 0, never from the current position.
TEST_F(FileServicesTest, WriteWholeFileOnAnOpenDescriptorEmptiesItAndWritesFromTheStart) {
  ASSERT_TRUE(WriteFile("f", std::string(1000, 'o')));
  const int fd = open("f", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 500, SEEK_SET), 500);  // where a write at the offset would leave a hole
  EXPECT_TRUE(WriteWholeFile(fd, "new"));
  EXPECT_EQ(ReadRegular("f"), "new");
  close(fd);  // and its lock with it

  // Held by another open file: nothing changes.
  const int other = open("f", O_RDONLY | O_CLOEXEC);
  // An exclusive flock through a different open file, which conflicts with any lock taken through
  // second.
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const int second = open("f", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(WriteWholeFile(second, "newer"));
  EXPECT_EQ(ReadRegular("f"), "new");
  // An invalid descriptor is reported as a failure.
  EXPECT_FALSE(WriteWholeFile(-1, "new"));
  close(other);
  close(second);
}

// Only entries the pattern names directly are removed, and * does not match hidden names. A
// directory (d.jpg) is kept. A symlink is removed itself while its target stays. "d.jpg/" matches
// inside that folder, and an empty pattern or a missing folder removes nothing.
TEST_F(FileServicesTest, DeleteMatchingFilesRemovesPlainFilesOnly) {
  const std::vector<std::string> kAll = {".h.jpg", "a.jpg",    "b.jpg",    "c.jpg",
                                         "d.jpg",  "d.jpg/in", "keep.png", "ln.gif"};
  const struct {
    std::string pattern;
    std::vector<std::string> left;
  } kCases[] = {
      {"*.jpg", {".h.jpg", "d.jpg", "d.jpg/in", "keep.png", "ln.gif"}},
      {"*.bmp", kAll},
      {"", kAll},
      {"a.jpg", {".h.jpg", "b.jpg", "c.jpg", "d.jpg", "d.jpg/in", "keep.png", "ln.gif"}},
      {"d.jpg", kAll},
      {"d.jpg/", {".h.jpg", "a.jpg", "b.jpg", "c.jpg", "d.jpg", "keep.png", "ln.gif"}},
      {"ln.gif", {".h.jpg", "a.jpg", "b.jpg", "c.jpg", "d.jpg", "d.jpg/in", "keep.png"}},
      {"missing/*", kAll},
      {Path("?.jpg"), {".h.jpg", "d.jpg", "d.jpg/in", "keep.png", "ln.gif"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    // Clears everything, hidden names included, and rebuilds the same tree for each case.
    for (const std::string& path : Tree(".")) fs::remove_all(path);
    for (const char* name : {".h.jpg", "a.jpg", "b.jpg", "c.jpg", "keep.png"}) {
      ASSERT_TRUE(WriteFile(name, name));
    }
    fs::create_directory("d.jpg");
    ASSERT_TRUE(WriteFile("d.jpg/in", "in"));
    // ln.gif leads to keep.png, to show which of the two a deletion by the link's name removes.
    ASSERT_EQ(symlink("keep.png", "ln.gif"), 0);

    DeleteMatchingFiles(c.pattern);
    EXPECT_EQ(Tree("."), c.left);
  }
}

// Entries are removed in directory order, and the walk stops at the first failed removal. With the
// second entry immutable, only the first one is gone.
TEST_F(FileServicesTest, DeleteMatchingFilesStopsAtFirstFailure) {
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(WriteFile(name, name));
  std::vector<std::string> order;  // directory order, the order of the walk
  for (const auto& entry : fs::directory_iterator(".")) {
    order.push_back(entry.path().filename());
  }
  ASSERT_EQ(order.size(), 4u);
  // The second entry in walk order is made undeletable.
  Immutable stuck(order[1]);
  if (!stuck.set()) GTEST_SKIP() << "cannot set the immutable attribute here";

  DeleteMatchingFiles("*");
  // Everything from the stuck entry on remains, sorted to match Tree.
  std::vector<std::string> left(order.begin() + 1, order.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Tree("."), left);
}

// Links are followed and the link itself kept, with the target's mode. A dangling link creates its
// target with the umask's mode, unless the target's folder is missing. Loops, FIFOs without
// readers, directories, names ending in "/" and missing folders fail, while a device is written.
// No case leaves a sibling in the tree.
TEST_F(FileServicesTest, PutFileContentByWhatTheNameIs) {
  enum Before {
    kNothing,
    kFile0640,
    kFile0444,                       // root may still write it: replaced, mode kept
    kImmutableFile,                  // not even root may open it for writing: kept
    kLinkToFile0600,                 // f -> t
    kLinkChain,                      // f -> l -> sub/t
    kDanglingLink,                   // f -> t
    kDanglingLinkIntoMissingFolder,  // f -> missing/t
    kLinkLoop,                       // f -> l -> f
    kLinkToDevice,                   // f -> /dev/null
    kLinkToFifo,                     // f -> p, a FIFO without reader
    kFifo,
    kDirectory,
  };
  const struct {
    const char* label;
    Before before;
    std::string name;
    bool stored;
    std::vector<std::string> tree;       // the directory afterwards: no sibling left behind
    std::optional<std::string> content;  // of the regular file the name leads to
    mode_t mode;                         // of that file; 0: not checked
  } kCases[] = {
      {"new file", kNothing, "f", true, {"f"}, "new", 0644},
      {"replaced file keeps its mode", kFile0640, "f", true, {"f"}, "new", 0640},
      {"read-only file, written by root", kFile0444, "f", true, {"f"}, "new", 0444},
      {"immutable file", kImmutableFile, "f", false, {"f"}, std::string(1000, 'o'), 0},
      {"symlink", kLinkToFile0600, "f", true, {"f", "t"}, "new", 0600},
      {"chain of symlinks into another folder",
       kLinkChain,
       "f",
       true,
       {"f", "l", "sub", "sub/t"},
       "new",
       0600},
      {"dangling symlink", kDanglingLink, "f", true, {"f", "t"}, "new", 0644},
      {"dangling symlink into a missing folder",
       kDanglingLinkIntoMissingFolder,
       "f",
       false,
       {"f"},
       std::nullopt,
       0},
      {"symlink loop", kLinkLoop, "f", false, {"f", "l"}, std::nullopt, 0},
      {"symlink to a device", kLinkToDevice, "f", true, {"f"}, std::nullopt, 0},
      {"symlink to a FIFO without reader", kLinkToFifo, "f", false, {"f", "p"}, std::nullopt, 0},
      {"FIFO without reader", kFifo, "f", false, {"f"}, std::nullopt, 0},
      {"directory", kDirectory, "f", false, {"f"}, std::nullopt, 0},
      {"name ending in a slash", kNothing, "f/", false, {}, std::nullopt, 0},
      {"missing directory", kNothing, "missing/f", false, {}, std::nullopt, 0},
      {"device", kNothing, "/dev/null", true, {}, std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop, so a set flag is cleared at the end of each case and the next case
    // can delete f.
    std::optional<Immutable> immutable;
    // Clears the previous case's entries, hidden ones included.
    for (const std::string& path : Tree(".")) fs::remove_all(path);
    switch (c.before) {
      case kNothing:
        break;
      case kFile0640:
        ASSERT_TRUE(WriteFile("f", std::string(1000, 'o')));
        chmod("f", 0640);
        break;
      case kLinkToFile0600:
        ASSERT_TRUE(WriteFile("t", std::string(1000, 'o')));
        chmod("t", 0600);
        ASSERT_EQ(symlink("t", "f"), 0);
        break;
      case kFile0444:
        ASSERT_TRUE(WriteFile("f", std::string(1000, 'o')));
        chmod("f", 0444);
        break;
      case kImmutableFile:
        ASSERT_TRUE(WriteFile("f", std::string(1000, 'o')));
        immutable.emplace("f");
        if (!immutable->set()) {
          immutable.reset();
          // The case is skipped; reset has already dropped the object, whose flag was never set.
          continue;  // the file system has no immutable attribute
        }
        break;
      case kLinkChain:
        fs::create_directory("sub");
        ASSERT_TRUE(WriteFile("sub/t", std::string(1000, 'o')));
        chmod("sub/t", 0600);
        ASSERT_EQ(symlink("sub/t", "l"), 0);
        ASSERT_EQ(symlink("l", "f"), 0);
        break;
      case kDanglingLink:
        ASSERT_EQ(symlink("t", "f"), 0);
        break;
      case kDanglingLinkIntoMissingFolder:
        ASSERT_EQ(symlink("missing/t", "f"), 0);
        break;
      case kLinkLoop:
        ASSERT_EQ(symlink("l", "f"), 0);
        ASSERT_EQ(symlink("f", "l"), 0);
        break;
      case kLinkToDevice:
        ASSERT_EQ(symlink("/dev/null", "f"), 0);
        break;
      case kLinkToFifo:
        ASSERT_EQ(mkfifo("p", 0644), 0);
        ASSERT_EQ(symlink("p", "f"), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo("f", 0644), 0);
        break;
      case kDirectory:
        fs::create_directory("f");
        break;
    }
    EXPECT_EQ(PutFileContent(c.name, "new"), c.stored);
    EXPECT_EQ(Tree("."), c.tree);
    // Read through the name, so in the link cases this is the target's content.
    EXPECT_EQ(ReadRegular(c.name), c.content);
    // A mode of 0 in a case means it is not checked, as where no regular file is reached.
    if (c.mode != 0) {
      EXPECT_EQ(ModeOf(c.name), c.mode);
    }
    // Relies on the enum order: exactly the values from kLinkToFile0600 to kLinkToFifo plant a
    // link. So a new Before value must be placed inside or outside that range to match.
    EXPECT_EQ(IsSymlink("f"), c.before >= kLinkToFile0600 && c.before <= kLinkToFifo);
  }
}

// A chain of 40 links is followed to t and written; 41 is refused, the same bound as the kernel's
// path lookup, and t keeps its content.
TEST_F(FileServicesTest, PutFileContentFollowsAtMostFortyLinks) {
  const struct {
    int links;
    bool stored;
  } kCases[] = {{40, true}, {41, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.links);
    for (const std::string& path : Tree(".")) fs::remove_all(path);
    ASSERT_TRUE(WriteFile("t", "old"));
    // l1 -> l2 -> ... -> l<links> -> t
    for (int i = 1; i <= c.links; ++i) {
      // For links = 3: l1 -> l2, l2 -> l3, l3 -> t.
      const std::string target = i == c.links ? "t" : "l" + std::to_string(i + 1);
      ASSERT_EQ(symlink(target.c_str(), ("l" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(PutFileContent("l1", "new"), c.stored);
    EXPECT_EQ(ReadRegular("t"), c.stored ? "new" : "old");
    // The chain plus t and nothing else: no sibling is left in either case.
    EXPECT_EQ(Tree(".").size(), static_cast<size_t>(c.links) + 1);
  }
}

// A new file's mode is 0666 without the umask's bits, for example 0666 & ~027 = 0640.
TEST_F(FileServicesTest, PutFileContentGivesNewFilesTheModeTheUmaskAllows) {
  const struct {
    mode_t umask;
    mode_t mode;
  } kCases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
  for (const auto& c : kCases) {
    // to_string prints the umask in decimal, so 022 names the file out18 and 077 names it out63.
    const std::string name = "out" + std::to_string(c.umask);
    // Each case's umask stays in force for the next call; TearDown restores the earlier one.
    umask(c.umask);
    EXPECT_TRUE(PutFileContent(name, "new"));
    EXPECT_EQ(ModeOf(name), c.mode) << name;
  }
}

// A FIFO with a reader takes the content through the pipe instead of failing.
TEST_F(FileServicesTest, PutFileContentWritesToAFifoWithAReader) {
  ASSERT_EQ(mkfifo("f", 0644), 0);
  // Opening the read end first, without blocking, gives the FIFO a reader, so the write has
  // somewhere to go.
  const int reader = open("f", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(PutFileContent("f", "through the pipe"));
  // Zeroed so that the 16 bytes read form a terminated string for EXPECT_STREQ.
  char buffer[64] = {};
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 16);
  EXPECT_STREQ(buffer, "through the pipe");
  close(reader);
}

// An existing file in a folder that refuses new entries is written in place. A new name there
// fails, and no sibling appears.
TEST_F(FileServicesTest, PutFileContentWritesInPlaceWhenTheDirectoryRefusesNewEntries) {
  fs::create_directory("locked");
  ASSERT_TRUE(WriteFile("locked/f", std::string(1000, 'o')));
  Immutable locked("locked");
  if (!locked.set()) GTEST_SKIP() << "cannot set the immutable attribute here";
  EXPECT_TRUE(PutFileContent("locked/f", "new"));
  EXPECT_FALSE(PutFileContent("locked/g", "new"));
  EXPECT_EQ(ReadRegular("locked/f"), "new");
  EXPECT_EQ(Tree("locked"), std::vector<std::string>{"f"});
}

// uid:gid and four octal mode digits of what the path leads to, such as "65534:65534 0444";
// "(none)" if stat fails.
std::string Ownership(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "(none)";
  char text[64];
  snprintf(text, sizeof text, "%u:%u %04o", st.st_uid, st.st_gid, st.st_mode & 07777);
  return text;
}

// Root replaces a file of another owner, through the name or through a link. The target keeps its
// uid, gid and mode, set-ID bits included.
TEST_F(FileServicesTest, ReplacedFileKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const struct {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool through_link;
  } kCases[] = {
      {kNobody, kNogroup, 0640, false},
      {kNobody, kNogroup, 0640, true},
      {kNobody, kNogroup, 06755, false},  // chown clears set-id bits: the mode comes after it
      {0, kNogroup, 02750, false},
      {kNobody, 0, 04600, true},
  };
  for (const auto& c : kCases) {
    for (const std::string& path : Tree(".")) fs::remove_all(path);
    ASSERT_TRUE(WriteFile("t", std::string(1000, 'o')));
    ASSERT_EQ(chown("t", c.uid, c.gid), 0);
    ASSERT_EQ(chmod("t", c.mode), 0);
    const std::string name = c.through_link ? "f" : "t";
    if (c.through_link) {
      ASSERT_EQ(symlink("t", "f"), 0);
    }
    // The baseline is taken from the prepared file, and the replaced one must match it exactly.
    const std::string before = Ownership("t");
    EXPECT_TRUE(PutFileContent(name, "new")) << before;
    EXPECT_EQ(ReadRegular("t"), "new") << before;
    EXPECT_EQ(Ownership("t"), before);
    // The link, where one is used, stays a link.
    EXPECT_EQ(IsSymlink("f"), c.through_link);
  }
}

// What a user who is not root gets: a file they cannot open for writing is never replaced, even in
// a folder they may write to, as with cp or a shell redirection; one they can write to is replaced,
// and another owner's file, which they cannot give its owner again, keeps owner, group and mode.
TEST_F(FileServicesTest, FileTheCallerCannotWriteIsNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Makes the fixture directory writable for nobody, so a refused write is due to the file, not
  // the folder.
  ASSERT_EQ(chmod(".", 0777), 0);
  // root:daemon's world-writable file, of which nobody can keep neither the owner nor the group.
  ASSERT_TRUE(WriteFile("roots", "old"));
  // Group 1 with mode 0666: nobody may write it, but a replacement made by nobody could keep
  // neither owner nor group.
  ASSERT_EQ(chown("roots", 0, 1), 0);
  ASSERT_EQ(chmod("roots", 0666), 0);
  const std::string report = ReportFromChild([]() -> std::string {
    if (!BecomeNobody()) return "cannot become nobody";
    std::string report;
    // The names take the mode in decimal: 0444 is own292, 0400 is own256 and 0644 is own420, as in
    // the expected report.
    for (const mode_t mode : {0444, 0400, 0644}) {
      const std::string name = "own" + std::to_string(mode);
      if (!WriteFile(name, "old") || chmod(name.c_str(), mode) != 0) return "setup failed";
      const bool stored = PutFileContent(name, "new");
      report += name + "=" + std::to_string(stored) + " " + ReadRegular(name).value_or("?") + " " +
                Ownership(name) + "; ";
    }
    if (symlink("own292", "link") != 0) return "setup failed";  // to the 0444 file
    const bool link_stored = PutFileContent("link", "new");
    report += "link=" + std::to_string(link_stored) + " " + ReadRegular("own292").value_or("?");
    // Expected to succeed with owner 0, group 1 and mode 0666 unchanged: the content changes but
    // the file is still root's.
    const bool roots_stored = PutFileContent("roots", "new");
    report += "; root's=" + std::to_string(roots_stored) + " " + ReadRegular("roots").value_or("?") +
              " " + Ownership("roots") + ";";
    return report;
  });
  // Only nobody's own 0644 file and root's writable file are stored; the read-only files and the
  // link to one keep "old".
  EXPECT_EQ(report,
            "own292=0 old 65534:65534 0444; own256=0 old 65534:65534 0400; "
            "own420=1 new 65534:65534 0644; link=0 old; root's=1 new 0:1 0666;");
  // No sibling or other new entry is left in the folder.
  EXPECT_EQ(Tree("."), (std::vector<std::string>{"link", "own256", "own292", "own420", "roots"}));
}

// In a child with its own mount namespace, so that the small file system vanishes with it whatever
// happens, and as nobody, for whom a 0444 file is read-only and a 0555 folder refuses new entries.
// Returns a line that tells what the writes gave, or "skip".
std::string WriteOnFullDisk(const std::string& dir) {
  // A private mount namespace, with / made recursively private, keeps the 64 KiB tmpfs from
  // showing outside the child. Any failed step means the setup cannot be made here.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
    return "skip";
  }
  // Mounting needs root, so the switch to nobody comes only after it.
  if (!BecomeNobody() || chdir(dir.c_str()) != 0) return "cannot become nobody";
  // All files are made by nobody through PutFileContent before the disk fills. locked is then
  // closed to new entries and ro is made read-only.
  if (!PutFileContent("old", "old content") || !PutFileContent("keep", "kept content") ||
      symlink("keep", "link") != 0 || mkdir("locked", 0755) != 0 ||
      !PutFileContent("locked/f", "locked content") || chmod("locked", 0555) != 0 ||
      !PutFileContent("ro", "read-only content") || chmod("ro", 0444) != 0) {
    return "setup failed";
  }
  // Fill every page, then free one: the next writes are short, then fail.
  const int filler = open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string page(4096, 'x');
  off_t size = 0;
  while (write(filler, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    size += static_cast<off_t>(page.size());
  }
  // Frees the last whole page. If none was written, size - 4096 is negative, ftruncate fails and
  // the report starts with "no page freed".
  const bool freed = ftruncate(filler, size - 4096) == 0;
  close(filler);

  // Three pages, more than the one page freed, so every write of it must fail.
  const std::string big(3 * 4096, 'n');
  std::string report = freed ? "" : "no page freed ";
  report += "new=" + std::to_string(PutFileContent("new", big));
  report += " old=" + std::to_string(PutFileContent("old", big));
  report += " link=" + std::to_string(PutFileContent("link", big));
  report += " in place=" + std::to_string(PutFileContent("locked/f", big));
  // The in-place target must still hold its old content after the failed write.
  report += " (" + ReadRegular("locked/f").value_or("(none)") + ")";
  report += " read-only=" + std::to_string(PutFileContent("ro", "new"));
  // Four bytes fit in the freed page, so this in-place write succeeds.
  report += " in place, fits=" + std::to_string(PutFileContent("locked/f", "fits"));
  // Last: it leaves a partial file that takes the free page.
  report += " whole=" + std::to_string(WriteWholeFile("whole", big));
  report += " | ";
  // Each earlier file's content after the failures, to show that none was cut short.
  for (const char* name : {"old", "keep", "locked/f", "ro"}) {
    report += std::string(name) + ":" + ReadRegular(name).value_or("(none)") + " ";
  }
  report += IsSymlink("link") ? "link is a link | left=" : "link replaced | left=";
  // The final listing exposes any sibling a failed write left behind.
  for (const std::string& path : Tree(".")) report += path + ",";
  return report;
}

// Every refused write keeps the old content whole and leaves no sibling. Only the small in-place
// write succeeds, and the partial whole file is the only new entry besides filler.
TEST(PutFileContentFullDiskTest, FailsWithTheOldContentWholeAndLeavesNothingBehind) {
  TempDir dir;
  const std::string report = ReportFromChild([&] { return WriteOnFullDisk(dir.path()); });
  if (report == "skip") GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(report,
            "new=0 old=0 link=0 in place=0 (locked content) read-only=0 in place, fits=1 "
            "whole=0 | "
            "old:old content keep:kept content locked/f:fits ro:read-only content "
            "link is a link | left=filler,keep,link,locked,locked/f,old,ro,whole,");
}

}  // namespace
}  // namespace pixnib

namespace pixnib {
namespace {

using namespace rights_test;
using test::WriteFile;

// A link or a file that another user (or the folder's owner) planted in the shared sticky folder,
// leading to safe/victim, a 0666 file that every caller may write to, in a folder that every
// caller may write to but nobody else can plant in.
enum class Planted {
  // A link owned by daemon, leading to safe/victim.
  kOthersLinkToFile,
  kOthersDanglingLink,  // to safe/created
  // A link owned by the calling user.
  kOwnLinkToFile,
  // A link owned by uid 0.
  kFolderOwnersLinkToFile,
  kOthersFileHardLinked,  // safe/victim, owned by the other user, also named thumb.jpg
  kOthersFile,            // thumb.jpg itself, owned by the other user, one link
};

// Builds one planted case in the current folder and returns "" on success or a text naming what
// failed. safe is given its mode by chmod after mkdir because the umask strips bits from mkdir's
// mode.
std::string Plant(Planted planted, Caller caller) {
  if (mkdir("safe", 0777) != 0 || chmod("safe", 0777) != 0) return "cannot make safe";
  // safe/victim is root's, except in the hard-link case, where it belongs to daemon so that
  // thumb.jpg names another user's file.
  const uid_t victim_owner = planted == Planted::kOthersFileHardLinked ? kDaemon : 0;
  if (planted != Planted::kOthersFile) {
    const std::string failure = MakeFile("safe/victim", victim_owner, victim_owner, 0666);
    if (!failure.empty()) return failure;
  }
  switch (planted) {
    case Planted::kOthersLinkToFile:
      return MakeLink("safe/victim", "thumb.jpg", kDaemon);
    case Planted::kOthersDanglingLink:
      return MakeLink("safe/created", "thumb.jpg", kDaemon);
    case Planted::kOwnLinkToFile:
      return MakeLink("safe/victim", "thumb.jpg", UidOf(caller));
    case Planted::kFolderOwnersLinkToFile:
      return MakeLink("safe/victim", "thumb.jpg", 0);
    case Planted::kOthersFileHardLinked:
      // A second name for safe/victim, made by whichever user runs Plant.
      return link("safe/victim", "thumb.jpg") == 0 ? "" : "cannot link";
    case Planted::kOthersFile:
      return MakeFile("thumb.jpg", kDaemon, kDaemonGroup, 0666);
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown case";
}

// Another user's link, dangling or not, is neither followed nor replaced, while the caller's own
// link and uid 0's link are followed to safe/victim. Another user's hard-linked file is left
// alone. Another user's plain file is renamed over by root and refused to nobody.
TEST(PutFileContentRightsTest, SharedStickyFolderFollowsAndWritesOnlyTrustedNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const struct {
    const char* label;
    Planted planted;
    Caller caller;
    std::string report;  // stored, then safe/victim, safe/created and thumb.jpg as files
  } kCases[] = {
      {"another user's link", Planted::kOthersLinkToFile, Caller::kRoot, "0 old - link"},
      {"another user's link", Planted::kOthersLinkToFile, Caller::kNobody, "0 old - link"},
      {"another user's dangling link", Planted::kOthersDanglingLink, Caller::kRoot, "0 old - link"},
      {"another user's dangling link", Planted::kOthersDanglingLink, Caller::kNobody,
       "0 old - link"},
      {"the caller's own link", Planted::kOwnLinkToFile, Caller::kRoot, "1 new - link"},
      {"the caller's own link", Planted::kOwnLinkToFile, Caller::kNobody, "1 new - link"},
      {"the folder owner's link", Planted::kFolderOwnersLinkToFile, Caller::kNobody,
       "1 new - link"},
      {"another user's file, hard-linked", Planted::kOthersFileHardLinked, Caller::kRoot,
       "0 old - old"},
      {"another user's file, hard-linked", Planted::kOthersFileHardLinked, Caller::kNobody,
       "0 old - old"},
      // Renamed over by root, who can give the new file its owner; never written in place.
      {"another user's file", Planted::kOthersFile, Caller::kRoot, "1 - - new"},
      {"another user's file", Planted::kOthersFile, Caller::kNobody, "0 - - old"},
  };
  SharedDiskFolder folder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " as " + CallerName(c.caller));
    const std::string report = folder.Run(
        c.caller, [&] { return Plant(c.planted, c.caller); },
        [] {
          // The action, run as the case's caller: the same 3-byte write every time.
          const bool stored = PutFileContent("thumb.jpg", "new");
          std::string report = std::to_string(stored);
          for (const char* name : {"safe/victim", "safe/created"}) {
            report += " " + ReadRegular(name).value_or("-");
          }
          // thumb.jpg reports "link" while it is still a link, otherwise its content, so a link
          // that was replaced shows up as its new content.
          return report + " " +
                 (IsSymlink("thumb.jpg") ? "link" : ReadRegular("thumb.jpg").value_or("-"));
        });
    if (report == "skip") GTEST_SKIP() << "cannot make a private /tmp here";
    EXPECT_EQ(report, c.report);
  }
}

// The raw value of an access or default ACL: a version, then (tag, permissions, id) entries in
// the kernel's order.
std::string RawAcl(std::initializer_list<std::array<uint32_t, 3>> entries) {
  // Each value is appended in host byte order: a 4-byte version 2, then 8 bytes per entry (16-bit
  // tag, 16-bit permissions, 32-bit id). So five entries make 4 + 5 * 8 = 44 bytes.
  std::string raw;
  const auto append = [&raw](auto value) {
    raw.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  append(uint32_t{2});
  for (const auto& [tag, permissions, id] : entries) {
    append(static_cast<uint16_t>(tag));
    append(static_cast<uint16_t>(permissions));
    append(id);
  }
  return raw;
}

// Id for entries that name no user or group.
constexpr uint32_t kNoId = UINT32_MAX;
// Tag values of the POSIX ACL extended-attribute format.
constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
// user::rw- user:daemon:rw- group::r-- mask::rw- other::---: the mode shows 0660.
const std::string kDaemonMayWrite = RawAcl({{kUserObj, 6, kNoId},
                                            {kUser, 6, kDaemon},
                                            {kGroupObj, 4, kNoId},
                                            {kMask, 6, kNoId},
                                            {kOther, 0, kNoId}});

// Every extended attribute of the file, by name.
std::map<std::string, std::string> Attributes(const std::string& path) {
  // Names come back NUL-separated. A failed list, including one longer than 4096 bytes, gives an
  // empty map, and a value that cannot be read is stored as "?".
  std::map<std::string, std::string> attributes;
  char names[4096];
  const ssize_t length = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t start = 0; start < length; start += std::strlen(names + start) + 1) {
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), names + start, value, sizeof value);
    attributes[names + start] = size < 0 ? "?" : std::string(value, size);
  }
  return attributes;
}

// What the caller's thumb.jpg has before pixnib replaces it.
enum class Before {
  kAclAndUserAttribute,       // the caller's 0640 file, given an ACL (so 0660) and user.comment
  kOthersFile,                // root:daemon 0666 (nobody:daemon for root)
  kSetGroupIdOfAnotherGroup,  // the caller's, group root, 02774, in a set-group-ID folder
  kHardLinked,                // the caller's 0644 file, also named other.jpg
  kInFolderWithDefaultAcl,    // the caller's 0644 file, no ACL, in a folder with a default ACL
};

// failure is empty on success, "skip" when the file system lacks the needed attributes, and a
// description otherwise.
struct Prepared {
  std::string folder;  // holding thumb.jpg, made by root
  std::string failure;
};

Prepared Prepare(Before before, Caller caller) {
  const uid_t uid = UidOf(caller);
  const gid_t gid = GidOf(caller);
  Prepared setup{"w", {}};
  // Each case starts in a new world-writable folder w, given its mode by chmod for the same umask
  // reason as in Plant.
  if (mkdir("w", 0777) != 0 || chmod("w", 0777) != 0) return {"", "cannot make w"};
  switch (before) {
    case Before::kAclAndUserAttribute:
      setup.failure = MakeFile("w/thumb.jpg", uid, gid, 0640);
      if (setup.failure.empty() &&
          (setxattr("w/thumb.jpg", "system.posix_acl_access", kDaemonMayWrite.data(),
                    kDaemonMayWrite.size(), 0) != 0 ||
           setxattr("w/thumb.jpg", "user.comment", "x", 1, 0) != 0)) {
        setup.failure = "skip";  // the file system keeps no such attributes
      }
      break;
    case Before::kOthersFile:
      // Always a user other than the caller: nobody when root calls, root otherwise.
      setup.failure =
          MakeFile("w/thumb.jpg", caller == Caller::kRoot ? kNobody : 0, kDaemonGroup, 0666);
      break;
    case Before::kSetGroupIdOfAnotherGroup:
      // A new file here takes the folder's group, so the sibling can be given it; but only a
      // member of the group may set the bit, and fchmod drops it without a word.
      if (chmod("w", 02777) != 0) return {"", "cannot make w set-group-ID"};
      // The caller's file with group 0 and mode 02774.
      setup.failure = MakeFile("w/thumb.jpg", uid, 0, 02774);
      break;
    case Before::kHardLinked:
      setup.failure = MakeFile("w/thumb.jpg", uid, gid, 0644);
      if (setup.failure.empty() && link("w/thumb.jpg", "w/other.jpg") != 0) {
        setup.failure = "cannot link";
      }
      break;
    case Before::kInFolderWithDefaultAcl: {
      // Unlike kDaemonMayWrite, this ACL lets others read.
      const std::string everyone_reads = RawAcl({{kUserObj, 6, kNoId},
                                                 {kUser, 6, kDaemon},
                                                 {kGroupObj, 4, kNoId},
                                                 {kMask, 6, kNoId},
                                                 {kOther, 4, kNoId}});
      setup.failure = MakeFile("w/thumb.jpg", uid, gid, 0644);
      // Set after thumb.jpg exists, so only files created later in w inherit it; the expected
      // report still shows no change to the replaced file.
      if (setup.failure.empty() && setxattr("w", "system.posix_acl_default", everyone_reads.data(),
                                            everyone_reads.size(), 0) != 0) {
        setup.failure = "skip";
      }
      break;
    }
  }
  return setup;
}

// Every case stores the content. The report says whether thumb.jpg is a new inode (renamed) or the
// same one (in place), and it lists any change of owner, group, mode, link count or extended
// attributes.
TEST(PutFileContentRightsTest, ReplacedFileKeepsOwnerModeLinksAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const struct {
    const char* label;
    Before before;
    Caller caller;
    // "renamed" (a new inode) or "in place", then what changed besides the content
    std::string report;
  } kCases[] = {
      {"ACL and user attribute", Before::kAclAndUserAttribute, Caller::kRoot, "renamed"},
      {"ACL and user attribute", Before::kAclAndUserAttribute, Caller::kNobody, "renamed"},
      {"another owner", Before::kOthersFile, Caller::kRoot, "renamed"},
      {"another owner", Before::kOthersFile, Caller::kNobody, "in place"},
      {"set-group-ID of another group", Before::kSetGroupIdOfAnotherGroup, Caller::kRoot,
       "renamed"},
      // The kernel drops the bit at the first write of a caller outside the group, as for any
      // writer: only the bit is lost.
      {"set-group-ID of another group", Before::kSetGroupIdOfAnotherGroup, Caller::kNobody,
       "in place changed 65534:0 102774 1 to 65534:0 100774 1"},
      {"two links", Before::kHardLinked, Caller::kRoot, "in place"},
      {"two links", Before::kHardLinked, Caller::kNobody, "in place"},
      {"folder with a default ACL", Before::kInFolderWithDefaultAcl, Caller::kRoot, "renamed"},
      {"folder with a default ACL", Before::kInFolderWithDefaultAcl, Caller::kNobody, "renamed"},
  };
  SharedDiskFolder folder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + " as " + CallerName(c.caller));
    // Filled by the setup step and read by the action, so both lambdas capture by reference.
    struct stat before {};
    std::map<std::string, std::string> attributes_before;
    const std::string report = folder.Run(
        c.caller,
        [&]() -> std::string {
          const Prepared setup = Prepare(c.before, c.caller);
          if (setup.failure.empty()) {
            // Taken only after a successful setup.
            stat("w/thumb.jpg", &before);
            attributes_before = Attributes("w/thumb.jpg");
          }
          return setup.failure;
        },
        [&]() -> std::string {
          const bool stored = PutFileContent("w/thumb.jpg", "new");
          struct stat after {};
          stat("w/thumb.jpg", &after);
          std::string report = std::to_string(stored) + " " +
                               ReadRegular("w/thumb.jpg").value_or("-") + " " +
                               (after.st_ino == before.st_ino ? "in place" : "renamed");
          if (after.st_uid != before.st_uid || after.st_gid != before.st_gid ||
              after.st_mode != before.st_mode || after.st_nlink != before.st_nlink) {
            char changed[128];
            // st_mode includes the file-type bits, so a regular file with mode 02774 prints as
            // 102774.
            snprintf(changed, sizeof changed, " changed %u:%u %o %ju to %u:%u %o %ju",
                     before.st_uid, before.st_gid, before.st_mode, uintmax_t{before.st_nlink},
                     after.st_uid, after.st_gid, after.st_mode, uintmax_t{after.st_nlink});
            report += changed;
          }
          if (Attributes("w/thumb.jpg") != attributes_before) report += " attributes changed";
          // With more than one link, the other name must show the new content too.
          if (after.st_nlink > 1) {
            report += " other.jpg:" + ReadRegular("w/other.jpg").value_or("-");
          }
          return report;
        });
    // GTEST_SKIP returns from the whole test, so the later cases, which need the same support, are
    // not run either.
    if (report == "skip" || report == "setup: skip") {
      GTEST_SKIP() << "no private /tmp, or a file system without ACLs and user attributes";
    }
    std::string expected = "1 new " + c.report;
    // Both names of a hard-linked file lead to the same content.
    if (c.before == Before::kHardLinked) expected += " other.jpg:new";
    EXPECT_EQ(report, expected);
  }
}

}  // namespace
}  // namespace pixnib
