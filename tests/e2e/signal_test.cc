// A run ended by SIGINT, SIGTERM, SIGHUP or SIGXCPU (a CPU-time limit) removes its own temporary
// files (the download's file, the output's sibling) and ends by that signal; a run that started
// with the signal ignored (as under nohup) goes on. Each run is caught at the chosen point by
// holding its open of the file there (fanotify), so the signal always arrives at that point: no
// sleeping, no retries.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/sandbox.h"
#include "net/scripted_peer.h"
#include "support/held_opens.h"
#include "support/run_binary.h"

namespace pixnib::test {
namespace {

constexpr char kMade[] = "File successfully thumbed.\r\n";
constexpr char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr int kHangMilliseconds = 30'000;

enum class Moment {
  kDecodingDownload,  // the decoder opens the downloaded file, which holds the whole body
  kCreatingSibling,   // the output's temporary sibling is being created
  kReplacingEarlier,  // the same, beside an earlier thumbnail that must stay as it was
};

struct SignalCase {
  const char* label;
  Moment moment;
  int signal_number;
  bool ignored_at_start = false;
};

class SignalEndToEnd : public PrivateNetworkAndFilesTest {};

TEST_F(SignalEndToEnd, SignalRemovesTheRunsTemporaryFilesAndEndsTheRun) {
  const std::string photo = ReadFile(std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg");
  ASSERT_FALSE(photo.empty());
  const SignalCase kCases[] = {
      {"SIGTERM while a download is decoded", Moment::kDecodingDownload, SIGTERM},
      {"SIGINT while a download is decoded", Moment::kDecodingDownload, SIGINT},
      {"SIGHUP while a download is decoded", Moment::kDecodingDownload, SIGHUP},
      {"SIGXCPU while a download is decoded", Moment::kDecodingDownload, SIGXCPU},
      {"SIGTERM ignored at start, download", Moment::kDecodingDownload, SIGTERM, true},
      {"SIGTERM as the sibling is created", Moment::kCreatingSibling, SIGTERM},
      {"SIGINT as the sibling is created", Moment::kCreatingSibling, SIGINT},
      {"SIGHUP as the sibling of an earlier thumbnail is created", Moment::kReplacingEarlier,
       SIGHUP},
      {"SIGHUP ignored at start, sibling", Moment::kCreatingSibling, SIGHUP, true},
  };
  for (const SignalCase& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    const std::string earlier = "earlier thumbnail";
    if (c.moment == Moment::kReplacingEarlier) {
      ASSERT_TRUE(WriteFile(out.File("thumb.jpg"), earlier));
    }
    const bool download = c.moment == Moment::kDecodingDownload;
    const std::string input = download ? "http://127.0.0.1/photo.jpg"
                                       : std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg";
    const char* const held_name = download ? "pixnib-??????.tmp" : ".pixnib-??????.part";

    std::optional<HeldOpens> held(std::in_place, download ? ExecutableDirectory() : out.path());
    if (!held->failure().empty()) GTEST_SKIP() << held->failure();
    ScriptedPeer peer({ReadRequest(), Send(kHeader + photo), CloseConnection()}, 80);
    ASSERT_TRUE(peer.listening());
    RunOptions options;
    if (c.ignored_at_start) options.ignored_signals = {c.signal_number};
    PixnibRun run({input, out.File("thumb.jpg")}, options);

    // Every other open there goes on (the start of the binary itself among them).
    bool caught = false;
    while (!caught) {
      std::optional<HeldOpens::Open> open = held->Next(kHangMilliseconds);
      if (!open) break;
      const std::string name = std::filesystem::path(open->path).filename().string();
      caught = open->pid == run.pid() && fnmatch(held_name, name.c_str(), 0) == 0 &&
               (!download || open->size == static_cast<off_t>(photo.size()));
      if (caught) kill(run.pid(), c.signal_number);
      held->Release(*open);
    }
    held.reset();
    const RunResult result = run.Finish();

    EXPECT_TRUE(caught);
    if (c.ignored_at_start) {
      EXPECT_EQ(result.out, kMade);
      EXPECT_EQ(result.exit_code, 0);
    } else {
      EXPECT_EQ(result.signal, c.signal_number);
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
    // No sibling left; the earlier thumbnail is as it was, unless the run went on.
    const bool has_thumbnail = c.ignored_at_start || c.moment == Moment::kReplacingEarlier;
    EXPECT_EQ(DirectoryEntries(out.path()),
              has_thumbnail ? std::vector<std::string>{"thumb.jpg"} : std::vector<std::string>{});
    if (c.moment == Moment::kReplacingEarlier) {
      EXPECT_EQ(ReadFile(out.File("thumb.jpg")), earlier);
    }
  }
}

}  // namespace
}  // namespace pixnib::test
