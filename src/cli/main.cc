// pixnib filein.ext fileout.jpg [width height [quality]]
#include <cfenv>
#include <csignal>

#include "cli/command_line.h"
#include "cli/output.h"
#include "fs/temp_file_guard.h"
#include "thumb/thumb_job.h"

int main(int argc, char** argv) {
  // A closed or broken standard output must never end a run.
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C, timeout(1) or a batch runner being stopped must not leave the run's temporary files.
  pixnib::RemoveTempFilesOnSignals();
  // Real-to-integer conversions round to nearest, a half going to the even neighbour.
  std::fesetround(FE_TONEAREST);
  const std::string tail = pixnib::CommandTail(argc, argv);
  const std::optional<pixnib::ThumbJob> job = pixnib::ParseThumbJob(tail);
  if (!job) {
    pixnib::WriteUsage();
    return 0;
  }
  pixnib::WriteLine(pixnib::OutcomeLine(pixnib::MakeThumb(*job)));
  return 0;
}
