// The run's own temporary files: unique private names, an owner that removes them, and the
// clean-up when SIGINT, SIGTERM or SIGHUP ends the run. The signal cases run in a child process,
// which the signal ends.
#include "fs/temp_file_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace pixnib {
namespace {

namespace fs = std::filesystem;
using test::DirectoryEntries;
using test::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(GuardedTempFile, CreatesNewPrivateFilesUnderUniqueNames) {
  TempDir dir;
  const mode_t old_umask = umask(0);
  const std::string dir_part = dir.path() + "/";
  GuardedTempFile first = GuardedTempFile::Create(dir_part, "pixnib-", ".tmp", 0600);
  GuardedTempFile second = GuardedTempFile::Create(dir_part, "pixnib-", ".tmp", 0600);
  GuardedTempFile sibling = GuardedTempFile::Create(dir_part, ".pixnib-", ".part", 0666);
  const GuardedTempFile missing =
      GuardedTempFile::Create(dir.File("missing/"), "pixnib-", ".tmp", 0600);
  umask(old_umask);

  for (const GuardedTempFile* file : {&first, &second}) {
    ASSERT_TRUE(file->Exists());
    EXPECT_EQ(file->name().size(), dir_part.size() + 17) << file->name();
    EXPECT_TRUE(file->name().starts_with(dir_part + "pixnib-")) << file->name();
    EXPECT_TRUE(file->name().ends_with(".tmp")) << file->name();
    EXPECT_EQ(ModeOf(file->name()), 0600u);
    EXPECT_GE(file->fd(), 0);
  }
  EXPECT_NE(first.name(), second.name());
  EXPECT_EQ(ModeOf(sibling.name()), 0666u);
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.name(), "");
  EXPECT_EQ(DirectoryEntries(dir.path()).size(), 3u);
}

TEST(GuardedTempFile, GoesWithItsOwnerUnlessRenamedIntoPlace) {
  TempDir dir;
  const std::string dir_part = dir.path() + "/";
  const std::string target = dir.File("thumb.jpg");
  {
    GuardedTempFile removed = GuardedTempFile::Create(dir_part, "r-", ".tmp", 0600);
    GuardedTempFile dropped = GuardedTempFile::Create(dir_part, "d-", ".tmp", 0600);
    GuardedTempFile renamed = GuardedTempFile::Create(dir_part, "n-", ".tmp", 0600);
    GuardedTempFile moved = GuardedTempFile::Create(dir_part, "m-", ".tmp", 0600);
    ASSERT_TRUE(removed.Exists() && dropped.Exists() && renamed.Exists() && moved.Exists());
    EXPECT_EQ(DirectoryEntries(dir.path()).size(), 4u);

    removed.Remove();
    EXPECT_FALSE(removed.Exists());
    EXPECT_FALSE(renamed.RenameTo(dir.File("missing/thumb.jpg")));
    EXPECT_TRUE(renamed.Exists());
    EXPECT_TRUE(renamed.RenameTo(target));
    EXPECT_FALSE(renamed.Exists());
    // The moved-from owner removes nothing; the new one removes the file.
    const std::string moved_name = moved.name();
    GuardedTempFile taken = std::move(moved);
    EXPECT_EQ(taken.name(), moved_name);
    EXPECT_FALSE(moved.Exists());
    EXPECT_TRUE(fs::exists(moved_name));
  }
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"thumb.jpg"});
}

enum class Moment {
  kAtRest,          // the files exist, the signals are free
  kWhileBlocked,    // raised inside a blocked stretch: delivered when it ends
  kIgnoredAtStart,  // the signal was ignored before the clean-up was installed (nohup)
  kAfterLongerName  // the download file's slot held a longer name, removed before it was made
};

struct SignalCase {
  const char* label;
  int signal_number;
  Moment moment;
};

// In the child: installs the clean-up, makes a download file and an output sibling, puts one
// more file in place as an output, and raises the signal. Exits 0 when the signal did not end it.
[[noreturn]] void RunUntilSignal(const std::string& dir, const SignalCase& c) {
  if (c.moment == Moment::kIgnoredAtStart) signal(c.signal_number, SIG_IGN);
  RemoveTempFilesOnSignals();
  if (c.moment == Moment::kAfterLongerName) {
    GuardedTempFile::Create(dir + "/", "pixnib-a-much-longer-name-", ".tmp", 0600).Remove();
  }
  GuardedTempFile download = GuardedTempFile::Create(dir + "/", "pixnib-", ".tmp", 0600);
  GuardedTempFile sibling = GuardedTempFile::Create(dir + "/", ".pixnib-", ".part", 0666);
  GuardedTempFile output = GuardedTempFile::Create(dir + "/", ".pixnib-", ".part", 0666);
  if (!download.Exists() || !sibling.Exists() || !output.RenameTo(dir + "/thumb.jpg")) _exit(2);
  if (c.moment == Moment::kWhileBlocked) {
    const TerminationSignalsBlocked blocked;
    raise(c.signal_number);
    // Still here: the signal waits for the end of the block.
    if (!std::filesystem::exists(download.name())) _exit(3);
  } else {
    raise(c.signal_number);
  }
  _exit(0);  // skips the owners' clean-up, so the files show what the signal did
}

TEST(GuardedTempFile, SignalRemovesTheRunsOwnFilesThenEndsTheRun) {
  const SignalCase kCases[] = {
      {"SIGTERM", SIGTERM, Moment::kAtRest},
      {"SIGINT", SIGINT, Moment::kAtRest},
      {"SIGHUP", SIGHUP, Moment::kAtRest},
      {"SIGTERM while blocked", SIGTERM, Moment::kWhileBlocked},
      {"SIGHUP while blocked", SIGHUP, Moment::kWhileBlocked},
      {"SIGTERM ignored at start", SIGTERM, Moment::kIgnoredAtStart},
      {"SIGINT ignored at start", SIGINT, Moment::kIgnoredAtStart},
      {"SIGTERM after a shorter name took a slot", SIGTERM, Moment::kAfterLongerName},
  };
  for (const SignalCase& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Another run's leftovers, which must never be touched.
    ASSERT_TRUE(test::WriteFile(dir.File("pixnib-OTHER1.tmp"), "other"));
    ASSERT_TRUE(test::WriteFile(dir.File(".pixnib-OTHER1.part"), "other"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunUntilSignal(dir.path(), c);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    std::vector<std::string> expected = {".pixnib-OTHER1.part", "pixnib-OTHER1.tmp", "thumb.jpg"};
    if (c.moment == Moment::kIgnoredAtStart) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      // Nothing was removed: the run went on.
      EXPECT_EQ(DirectoryEntries(dir.path()).size(), expected.size() + 2);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.signal_number);
      EXPECT_EQ(DirectoryEntries(dir.path()), expected);
    }
  }
}

}  // namespace
}  // namespace pixnib
