// pixnib filein.ext fileout.jpg [width height [quality]]
#include <cfenv>
#include <csignal>

#include <new>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/output.h"
#include "fs/temp_file_guard.h"
#include "net/fetch.h"
#include "thumb/thumb_job.h"

namespace {

// The result reported when an exception reaches main. Nothing should: the job turns memory that
// cannot be had into the outcome of the step that asked, so this is the last resort only.
constexpr pixnib::ThumbResult kEscapedException = -9;

// The job's result, or nothing when the command line asks for the usage text.
std::optional<pixnib::ThumbResult> RunCommandLine(int argc, char** argv) {
  std::optional<pixnib::ThumbJob> job;
  try {
    job = pixnib::ParseThumbJob(pixnib::CommandTail(argc, argv));
  } catch (const std::bad_alloc&) {
    // Reading the command line is where the job starts: memory that cannot be had there fails
    // it as its first step would, the download of an address or the finding of a file.
    const bool address = argc > 1 && pixnib::IsAddress(argv[1]);
    return pixnib::ResultCode(address ? pixnib::ThumbOutcome::kHttpGetError
                                      : pixnib::ThumbOutcome::kFileNotFound);
  }
  if (!job) return std::nullopt;
  return pixnib::MakeThumb(*job);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed or broken standard output must never end a run.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) then fails like any other, and the run reports
  // it, instead of ending with no line.
  std::signal(SIGXFSZ, SIG_IGN);
  // Ctrl-C, timeout(1) or a batch runner being stopped must not leave the run's temporary files.
  pixnib::RemoveTempFilesOnSignals();
  // Real-to-integer conversions round to nearest, a half going to the even neighbour.
  std::fesetround(FE_TONEAREST);
  // One guard for the whole run: whatever happens, it ends with its one line and status 0.
  std::optional<pixnib::ThumbResult> result;
  try {
    result = RunCommandLine(argc, argv);
  } catch (...) {
    result = kEscapedException;
  }
  if (result) {
    pixnib::WriteLine(pixnib::OutcomeLine(*result).text());
  } else {
    pixnib::WriteUsage();
  }
  return 0;
}
