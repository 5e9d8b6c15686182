// pixnib filein.ext fileout.jpg [width height [quality]]
#include <cfenv>
#include <csignal>
#include <cstdlib>

#include <memory>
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

// Memory the run must be able to get before it starts: an exception needs some to be thrown, and
// without it the first failed allocation would end the run with no line. The C++ runtime's own
// reserve for exceptions is made before main, and is empty when that failed. The probe asks malloc
// itself: the runtime's nothrow new is built on a throwing one.
constexpr size_t kMemoryToStart = 64 * 1024;

bool MemoryToStart() {
  const std::unique_ptr<void, decltype(&std::free)> probe(std::malloc(kMemoryToStart), &std::free);
  return probe != nullptr;
}

// Reading the command line is where the job starts: memory that cannot be had there fails it as
// its first step would, the download of an address or the finding of a file.
pixnib::ThumbResult FirstStepFailed(int argc, char** argv) {
  const bool address = argc > 1 && pixnib::IsAddress(argv[1]);
  return pixnib::ResultCode(address ? pixnib::ThumbOutcome::kHttpGetError
                                    : pixnib::ThumbOutcome::kFileNotFound);
}

// The job's result, or nothing when the command line asks for the usage text.
std::optional<pixnib::ThumbResult> RunCommandLine(int argc, char** argv) {
  if (!MemoryToStart()) {
    if (!pixnib::NamesBothGiven(argc, argv)) return std::nullopt;
    return FirstStepFailed(argc, argv);
  }
  std::optional<pixnib::ThumbJob> job;
  try {
    job = pixnib::ParseThumbJob(pixnib::CommandTail(argc, argv));
  } catch (const std::bad_alloc&) {
    return FirstStepFailed(argc, argv);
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
  // One guard for the whole run: whatever happens, it ends with its one line and status 0. Once
  // the thumbnail is in place, the termination signals are held (see PutFileContent) and the
  // process ends with them held, so that one that came meanwhile is dropped.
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
