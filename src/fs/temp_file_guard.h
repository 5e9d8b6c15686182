// This run's own temporary files (the download's file, the output's sibling), and the clean-up
// that keeps SIGINT, SIGTERM, SIGHUP and SIGXCPU (the termination signals) from leaving them
// behind.
//
// A run ended by one of those signals first removes the temporary files it still owns, then ends
// by that same signal, so that its caller sees the signal as usual. Each file is created and its
// name recorded with the termination signals blocked, and its name is forgotten in the same
// blocked stretch in which the file is renamed or deleted: a signal therefore never leaves an
// unrecorded file behind, and never removes a name that no longer belongs to this run.
//
// Once the run's result is in place (the output renamed into place, or its first byte written in
// place to a regular file), the termination signals are held to the end of the run, so that it
// still prints its line and ends with status 0; only a wait that may last for ever (a full pipe on
// standard output) lets them in again.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "fs/unique_fd.h"

namespace pixnib {

// Installs the clean-up for each termination signal that was not ignored when the run started:
// under nohup, or in the background of a non-interactive shell, they stay ignored. Called once at
// start-up, before the first temporary file is made.
void RemoveTempFilesOnSignals();

// The termination signals wait while this lives; one that came meanwhile is delivered when it
// goes, unless the stretch was made to last to the end of the run.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

  // From here the run's result is in place: where the run's clean-up is installed
  // (RemoveTempFilesOnSignals), the signals stay blocked in this thread after this object goes, so
  // that the run reports its result and ends with status 0; a signal that came meanwhile is dropped
  // when the process exits.
  void HoldToTheEndOfTheRun();

  // True when a termination signal came while this lives and would end the run when it goes: one
  // that was neither blocked before nor is ignored. The run is then to commit nothing more.
  bool EndingSignalWaiting() const;

 private:
  sigset_t previous_;
  bool hold_ = false;
};

// Every byte of `content` to `fd`, like WriteAll. Wherever the write would have to wait (a full
// pipe, a stopped terminal), the termination signals are let in while it waits, even when they are
// held: a wait that may last for ever never holds them.
bool WriteAllOpenToSignalsWhileWaiting(int fd, std::string_view content);

// A temporary file of this run's own, open for writing. It is deleted when its owner goes, or
// when the run is ended by one of the termination signals, unless it has been renamed into place.
class GuardedTempFile {
 public:
  GuardedTempFile() = default;  // owns no file
  // Creates "<dir_part><prefix>XXXXXX<suffix>", a name that did not exist before, with `mode`
  // less the umask (or the directory's default ACL), as for any new file. `dir_part` is empty or
  // ends in "/". The owner holds no file when it could not be created.
  static GuardedTempFile Create(std::string_view dir_part, std::string_view prefix,
                                std::string_view suffix, mode_t mode);
  ~GuardedTempFile() { Remove(); }
  GuardedTempFile(GuardedTempFile&& other) noexcept;
  GuardedTempFile& operator=(GuardedTempFile&& other) noexcept;
  GuardedTempFile(const GuardedTempFile&) = delete;
  GuardedTempFile& operator=(const GuardedTempFile&) = delete;

  bool Exists() const { return slot_ >= 0; }
  // Empty when the owner holds no file.
  const std::string& name() const { return name_; }
  int fd() const { return fd_.Get(); }
  // Closes the descriptor (the file stays); false when the system reports a failed write there.
  bool CloseFd() { return fd_.Close(); }

  // Renames the file to `target`, which then no longer belongs to this run. False (and the file
  // stays ours) when the rename fails.
  bool RenameTo(const std::string& target);
  // Deletes the file now.
  void Remove();

 private:
  GuardedTempFile(std::string name, UniqueFd fd, int slot)
      : name_(std::move(name)), fd_(std::move(fd)), slot_(slot) {}

  std::string name_;
  UniqueFd fd_;
  int slot_ = -1;  // where the signal handler finds the name; -1: no file
};

}  // namespace pixnib
