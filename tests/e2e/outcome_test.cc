// The binary end to end: what it prints for every outcome, and what it leaves on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace pixnib::test {
namespace {

const std::string kPhoto = std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";
constexpr char kSuccess[] = "File successfully thumbed.\r\n";

TEST(Usage, PrintedWhenEitherNameIsMissing) {
  const std::string usage =
      "pixnib " PIXNIB_VERSION
      " - JPEG thumbnails from GIF, JPEG and PNG pictures, by the pixnib authors\r\n"
      "Usage:\r\n"
      "  pixnib filein.ext fileout.jpg [width height [quality]]\r\n"
      "Help:\r\n"
      "  filein.ext  - Full-sized input file (URLs are OK), gif/jpg/png\r\n"
      "  fileout.jpg - Thumbnail filename for output (jpg only)\r\n"
      "  width       - Thumbnail width in pixels (optional; default 150)\r\n"
      "  height      - Thumbnail height in pixels (optional; default 150)\r\n"
      "  quality     - JPG quality setting (optional; default 80)\r\n"
      "\r\n";
  const std::vector<std::vector<std::string>> cases = {
      {}, {"in.jpg"}, {"in.jpg", ""}, {"", "out.jpg"}, {"in.jpg", "", "out.jpg"}};
  for (const auto& args : cases) {
    const RunResult run = RunPixnib(args);
    EXPECT_EQ(run.out, usage) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
  }
}

struct OutcomeCase {
  const char* label;
  std::string input_name;   // created in the work directory from `content`
  std::string content;      // "@photo" copies the sample photograph; "@none" creates nothing
  std::string expected_line;
};

TEST(Outcome, EachResultPrintsItsLineAndExitsZero) {
  const std::string photo = ReadFile(kPhoto);
  ASSERT_FALSE(photo.empty()) << kPhoto;
  const std::string garbage = "this is not a picture at all\n";
  const std::vector<OutcomeCase> cases = {
      {"jpeg by ending", "photo.jpg", "@photo", kSuccess},
      {"capitals fold", "photo.JPG", "@photo", kSuccess},
      {"mixed case", "photo.Jpg", "@photo", kSuccess},
      {"other ending tried as jpeg", "photo.jpeg", "@photo", kSuccess},
      {"three-character name", "a.b", "@photo", kSuccess},
      {"missing file", "missing.jpg", "@none", "ERROR: File not found\r\n"},
      {"hidden file", ".hidden.jpg", "@photo", "ERROR: File not found\r\n"},
      {"other ending, not jpeg", "picture.bmp", garbage, "ERROR: Unknown file type\r\n"},
      {"other ending, empty file", "picture.jpeg", "", "ERROR: Unknown file type\r\n"},
      {"known ending, empty file", "picture.png", "", "ERROR: Damaged/bad file?\r\n"},
      {"known ending, bad png", "picture.png", garbage, "ERROR: Damaged/bad file?\r\n"},
      {"known ending, bad gif", "picture.GIF", garbage, "ERROR: Damaged/bad file?\r\n"},
      {"known ending, bad jpeg", "picture.jpg", garbage, "ERROR: Damaged/bad file?\r\n"},
      {"jpeg cut short", "short.jpg", photo.substr(0, photo.size() / 2),
       "ERROR: Damaged/bad file?\r\n"},
      {"jpeg named png", "photo.png", "@photo", "ERROR: Damaged/bad file?\r\n"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const bool create = c.content != "@none";
    if (create) {
      ASSERT_TRUE(WriteFile(dir.File(c.input_name), c.content == "@photo" ? photo : c.content));
    }
    const RunResult run = RunPixnib({dir.File(c.input_name), dir.File("thumb.jpg")});
    EXPECT_EQ(run.out, c.expected_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    // The input is never touched; the output exists exactly when the job succeeded.
    std::vector<std::string> expected_entries;
    if (create) expected_entries.push_back(c.input_name);
    if (c.expected_line == kSuccess) expected_entries.push_back("thumb.jpg");
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(DirectoryEntries(dir.path()), expected_entries);
  }
}

// A progressive photograph cut inside its last scan (an AC scan, 16 KiB before the end) fails at
// every size, the smallest too, whose thumbnail needs no AC coefficient; without only its EOI it
// succeeds at every size.
TEST(Outcome, AProgressiveJpegCutInItsLastScanFailsAtEverySize) {
  TempDir dir;
  const std::string progressive = dir.File("progressive.jpg");
  const std::string command =
      "jpegtran -copy none -progressive -outfile '" + progressive + "' '" + kPhoto + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string whole = ReadFile(progressive);
  ASSERT_GT(whole.size(), size_t{65536});
  ASSERT_TRUE(WriteFile(dir.File("cut.jpg"), whole.substr(0, whole.size() - 16384)));
  ASSERT_TRUE(WriteFile(dir.File("no_eoi.jpg"), whole.substr(0, whole.size() - 2)));
  for (const char* size : {"40", "150", "300"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(RunPixnib({dir.File("cut.jpg"), dir.File("thumb.jpg"), size, size}).out,
              "ERROR: Damaged/bad file?\r\n");
    EXPECT_EQ(RunPixnib({dir.File("no_eoi.jpg"), dir.File("thumb.jpg"), size, size}).out, kSuccess);
  }
}

TEST(Outcome, OnlyLowerCaseHttpColonIsAnAddress) {
  TempDir dir;
  for (const char* name : {"HTTP://imghost/a.jpg", "https://imghost/a.jpg", "http"}) {
    const RunResult run = RunPixnib({name, dir.File("thumb.jpg")});
    EXPECT_EQ(run.out, "ERROR: File not found\r\n") << name;
  }
}

TEST(Outcome, DirectoryAndFifoInputsAreNotFiles) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("folder.jpg").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere.jpg", dir.File("dangling.jpg").c_str()), 0);
  for (const char* name : {"folder.jpg", "pipe.jpg", "dangling.jpg"}) {
    const RunResult run = RunPixnib({dir.File(name), dir.File("thumb.jpg")}, Stdout::kPipe, 20);
    EXPECT_EQ(run.out, "ERROR: File not found\r\n") << name;
  }
}

// The existence test matches a pattern, so a name with "*" passes on another file; the name itself
// is then opened, and may be a FIFO that no one writes to. It must fail the decode at once, not
// wait for a writer.
TEST(Outcome, FifoBehindAMatchingPatternFailsTheDecodeAtOnce) {
  struct Case {
    const char* pattern;  // also the FIFO's name
    const char* matched;  // the plain file the pattern matches
    const char* line;
  };
  const Case cases[] = {
      {"x*.jpg", "xa.jpg", "ERROR: Damaged/bad file?\r\n"},
      {"x*.jpeg", "xa.jpeg", "ERROR: Unknown file type\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File(c.matched), ReadFile(kPhoto)));
    ASSERT_EQ(mkfifo(dir.File(c.pattern).c_str(), 0644), 0);
    // The limit only catches a run that waits on the FIFO.
    const RunResult run =
        RunPixnib({dir.File(c.pattern), dir.File("thumb.jpg")}, Stdout::kPipe, 20);
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("thumb.jpg")));
  }
}

TEST(Outcome, OutputThatCannotBeWrittenIsReportedAndLeavesNothing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("existing_dir").c_str(), 0755), 0);
  const std::vector<std::string> outputs = {dir.File("missing/thumb.jpg"),
                                            dir.File("existing_dir"), "/dev/full"};
  for (const std::string& output : outputs) {
    const RunResult run = RunPixnib({kPhoto, output});
    EXPECT_EQ(run.out, "ERROR: Cannot write output file\r\n") << output;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"existing_dir"});
  EXPECT_TRUE(DirectoryEntries(dir.File("existing_dir")).empty());
}

TEST(Outcome, ExistingOutputIsReplacedWhole) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("thumb.jpg"), std::string(1 << 20, 'x')));
  ASSERT_EQ(chmod(dir.File("thumb.jpg").c_str(), 0640), 0);
  // Root replacing another user's thumbnail gives it back to them, so that they can still read it.
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  if (root) {
    ASSERT_EQ(chown(dir.File("thumb.jpg").c_str(), kNobody, kNogroup), 0);
  }
  EXPECT_EQ(RunPixnib({kPhoto, dir.File("thumb.jpg")}).out, kSuccess);
  const std::string thumb = ReadFile(dir.File("thumb.jpg"));
  ASSERT_GE(thumb.size(), 4u);
  EXPECT_EQ(thumb.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(thumb.substr(thumb.size() - 2), "\xFF\xD9");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("thumb.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
  }
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"thumb.jpg"});
}

TEST(Outcome, BrokenStandardOutputStillMakesTheThumbnail) {
  for (Stdout kind : {Stdout::kClosed, Stdout::kBrokenPipe, Stdout::kDevFull}) {
    TempDir dir;
    const RunResult run = RunPixnib({kPhoto, dir.File("thumb.jpg")}, kind);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(ReadFile(dir.File("thumb.jpg")).empty());
  }
}

}  // namespace
}  // namespace pixnib::test
