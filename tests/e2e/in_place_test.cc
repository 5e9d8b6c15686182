// The binary writing over an existing thumbnail: a file that must be written in place (it has a
// second name) waits for another writer's lock, writes once it is let go, and gives up after 5.5 s;
// the file-size limit is refused before anything is changed, on both ways of replacing a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace pixnib::test {
namespace {

const std::string kPhoto = std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";
constexpr char kSuccess[] = "File successfully thumbed.\r\n";
constexpr char kCannotWrite[] = "ERROR: Cannot write output file\r\n";
const std::string kOld(100000, 'o');  // longer than the thumbnail, so a partial write shows

// What a file holds, in a word, so that a failure does not print 100 kB.
std::string Holds(const std::string& path, const std::string& thumbnail = {}) {
  const std::string content = ReadFile(path);
  if (content == kOld) return "old";
  if (!thumbnail.empty() && content == thumbnail) return "thumbnail";
  return std::to_string(content.size()) + " other bytes";
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

// thumb.jpg holding kOld, and when `in_place` also named other.jpg, which keeps it from being
// renamed over.
bool MakeOldThumbnail(const TempDir& dir, bool in_place) {
  return WriteFile(dir.File("thumb.jpg"), kOld) &&
         (!in_place || link(dir.File("thumb.jpg").c_str(), dir.File("other.jpg").c_str()) == 0);
}

// An open of `path` that holds the exclusive lock of the whole file, as a run writing it in place
// holds it; -1 when the open or the lock fails.
int LockWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(InPlace, WriterWaitsForAnotherWritersLockThenGivesUp) {
  const struct {
    const char* label;
    bool in_place;
    std::string out;
  } kCases[] = {
      {"in place: waits, then fails with the file untouched", true, kCannotWrite},
      {"renamed over: needs no lock", false, kSuccess},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(MakeOldThumbnail(dir, c.in_place));
    // Held for the whole run, as another run writing in place would hold it.
    const int holder = LockWholeFile(dir.File("thumb.jpg"));
    ASSERT_GE(holder, 0);

    const RunResult run = RunPixnib({kPhoto, dir.File("thumb.jpg")});
    close(holder);
    EXPECT_EQ(run.out, c.out);
    if (c.in_place) {
      EXPECT_EQ(Holds(dir.File("thumb.jpg")), "old");
      EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"other.jpg", "thumb.jpg"}));
    } else {
      EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"thumb.jpg"});
    }
  }
}

TEST(InPlace, WriterWaitsForALockLetGoWithinItsPatience) {
  TempDir dir;
  ASSERT_TRUE(MakeOldThumbnail(dir, true));
  const int holder = LockWholeFile(dir.File("thumb.jpg"));
  ASSERT_GE(holder, 0);
  // Let go after about a second, well within the 5.5 s the writer waits.
  std::thread letting_go([holder] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    close(holder);
  });
  const RunResult run = RunPixnib({kPhoto, dir.File("thumb.jpg")});
  letting_go.join();
  EXPECT_EQ(run.out, kSuccess);
  // Written in place: both names show the thumbnail.
  EXPECT_NE(Holds(dir.File("thumb.jpg")), "old");
  EXPECT_EQ(ReadFile(dir.File("other.jpg")), ReadFile(dir.File("thumb.jpg")));
}

// Run under prlimit, which sets the limit and then starts pixnib.
RunResult RunWithFileSizeLimit(const std::string& output, size_t limit_bytes) {
  RunOptions options;
  options.binary = "/usr/bin/prlimit";
  PixnibRun run({"--fsize=" + std::to_string(limit_bytes), PIXNIB_BINARY, kPhoto, output}, options);
  return run.Finish();
}

TEST(InPlace, FileSizeLimitIsRefusedBeforeTheFirstByte) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir reference_dir;
  ASSERT_EQ(RunPixnib({kPhoto, reference_dir.File("thumb.jpg")}).out, kSuccess);
  const std::string thumbnail = ReadFile(reference_dir.File("thumb.jpg"));
  ASSERT_FALSE(thumbnail.empty());

  enum class Before { kNothing, kRenamedOver, kInPlace };
  const struct {
    const char* label;
    Before before;
    size_t limit;
  } kCases[] = {
      {"new file, limit one byte short", Before::kNothing, thumbnail.size() - 1},
      {"new file, limit exactly the thumbnail", Before::kNothing, thumbnail.size()},
      {"renamed over, limit one byte short", Before::kRenamedOver, thumbnail.size() - 1},
      {"renamed over, limit exactly the thumbnail", Before::kRenamedOver, thumbnail.size()},
      {"in place, limit one byte short", Before::kInPlace, thumbnail.size() - 1},
      {"in place, limit exactly the thumbnail", Before::kInPlace, thumbnail.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.before != Before::kNothing) {
      ASSERT_TRUE(MakeOldThumbnail(dir, c.before == Before::kInPlace));
    }
    const ino_t old_inode = InodeOf(dir.File("thumb.jpg"));
    const RunResult run = RunWithFileSizeLimit(dir.File("thumb.jpg"), c.limit);
    EXPECT_EQ(run.err, "");
    const bool fits = c.limit >= thumbnail.size();
    EXPECT_EQ(run.out, fits ? kSuccess : kCannotWrite);

    std::vector<std::string> entries = {"thumb.jpg"};
    if (c.before == Before::kInPlace) entries.insert(entries.begin(), "other.jpg");
    if (c.before == Before::kNothing && !fits) entries.clear();
    EXPECT_EQ(DirectoryEntries(dir.path()), entries);  // no sibling left
    if (c.before != Before::kNothing) {
      EXPECT_EQ(Holds(dir.File("thumb.jpg"), thumbnail), fits ? "thumbnail" : "old");
      EXPECT_EQ(InodeOf(dir.File("thumb.jpg")) == old_inode, c.before == Before::kInPlace || !fits);
    }
    if (c.before == Before::kInPlace) {
      EXPECT_EQ(Holds(dir.File("other.jpg"), thumbnail), fits ? "thumbnail" : "old");
    }
  }
}

}  // namespace
}  // namespace pixnib::test
