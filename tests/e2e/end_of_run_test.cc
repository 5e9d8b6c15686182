// The last moment of a run: once the thumbnail is in place (renamed, or its first byte written in
// place to a regular file), a termination signal waits and the run ends with its line and status
// 0; before that moment, and across writes to a FIFO, a signal ends the run as at any other time.
// A preloaded shim sends the signal at the exact moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace pixnib::test {
namespace {

const std::string kPhoto = std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";
constexpr char kSuccess[] = "File successfully thumbed.\r\n";
const std::string kOld(100000, 'o');

enum class Output {
  kNew,       // no file yet: renamed into place
  kOldFile,   // one link: renamed over
  kInPlace,   // a second name, other.jpg: written in place
  kFifo,      // a FIFO with a reader: written to
};

TEST(EndOfRun, SignalAfterTheThumbnailIsInPlaceWaitsForTheLine) {
  const struct {
    const char* label;
    Output output;
    const char* moment;
    int signal_number;
    bool run_completes;  // the line and status 0; otherwise ended by the signal, with no line
    bool ignored_at_start = false;  // as under nohup
  } kCases[] = {
      {"SIGINT right after the rename", Output::kNew, "after-rename", SIGINT, true},
      {"SIGXCPU right after the rename over", Output::kOldFile, "after-rename", SIGXCPU, true},
      {"SIGTERM right after the first byte in place", Output::kInPlace, "after-first-write",
       SIGTERM, true},
      {"SIGHUP once the room is reserved, before the first byte", Output::kInPlace,
       "at-reservation", SIGHUP, false},
      {"SIGHUP ignored at start, once the room is reserved", Output::kInPlace, "at-reservation",
       SIGHUP, true, true},
      {"SIGTERM after the first write to a FIFO", Output::kFifo, "after-first-write", SIGTERM,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    const std::string output = folder + "/thumb.jpg";
    int reader = -1;
    switch (c.output) {
      case Output::kNew:
        break;
      case Output::kOldFile:
        ASSERT_TRUE(WriteFile(output, kOld));
        break;
      case Output::kInPlace:
        ASSERT_TRUE(WriteFile(output, kOld));
        ASSERT_EQ(link(output.c_str(), (folder + "/other.jpg").c_str()), 0);
        break;
      case Output::kFifo:
        ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
        // Read and write: the FIFO keeps a reader, and never reports its end.
        reader = open(output.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    }
    RunOptions options;
    options.environment = {{"LD_PRELOAD", PIXNIB_SIGNAL_AFTER_COMMIT_SHIM},
                           {"PIXNIB_TEST_SIGNAL", std::to_string(c.signal_number)},
                           {"PIXNIB_TEST_SIGNAL_AT", c.moment},
                           {"PIXNIB_TEST_SIGNAL_PATH", output}};
    if (c.ignored_at_start) options.ignored_signals = {c.signal_number};
    const RunResult result = PixnibRun({kPhoto, output}, options).Finish();
    if (reader >= 0) close(reader);

    EXPECT_EQ(result.err, "");
    if (c.run_completes) {
      EXPECT_EQ(result.out, kSuccess);
      EXPECT_EQ(result.exit_code, 0);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.signal, c.signal_number);
    }
    std::vector<std::string> entries = {"thumb.jpg"};
    if (c.output == Output::kInPlace) entries.insert(entries.begin(), "other.jpg");
    EXPECT_EQ(DirectoryEntries(folder), entries);  // no sibling left
    if (c.output == Output::kFifo) continue;
    const std::string content = ReadFile(output);
    EXPECT_EQ(content == kOld, !c.run_completes);
    EXPECT_EQ(content.size() > 2 && content[0] == '\xff' && content[1] == '\xd8',
              c.run_completes);
    if (c.output == Output::kInPlace) {
      EXPECT_EQ(ReadFile(folder + "/other.jpg"), content);
    }
  }
}

}  // namespace
}  // namespace pixnib::test
