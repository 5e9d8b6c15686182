#include "fs/temp_file_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pixnib {
namespace {

// SIGXCPU too: a run that outlives its CPU-time limit (ulimit -t, a batch system's) is ended by it,
// and must not leave its files behind either.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};

// The names of this run's temporary files, for the signal handler. This is pixnib's one piece of
// global state: a signal handler can reach nothing else. The names are fixed-size char arrays, so
// that the handler reads them without allocating or locking, and they are changed only with the
// termination signals blocked, so that the handler never sees one half-written. A run owns at
// most two temporary files at once (the download's file and the output's sibling). A name that
// does not fit is one the system would refuse anyway (PATH_MAX counts the terminating zero).
constexpr int kSlotCount = 4;
char registered_names[kSlotCount][PATH_MAX];

sigset_t TerminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kTerminationSignals) sigaddset(&set, signal_number);
  return set;
}

// Only async-signal-safe calls: unlink, sigaction, raise, sigprocmask.
extern "C" void RemoveTempFilesAndEnd(int signal_number) {
  for (const char* name : registered_names) {
    if (name[0] != '\0') unlink(name);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // The signal is blocked inside its own handler: raised now, it waits until the unblock below,
  // where its default action ends the run.
  raise(signal_number);
  sigset_t only_this;
  sigemptyset(&only_this);
  sigaddset(&only_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
}

uint64_t MixBits(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  const ssize_t got = getrandom(&bits, sizeof bits, GRND_NONBLOCK);
  if (got == static_cast<ssize_t>(sizeof bits)) return bits;
  // The entropy pool may not be ready early in boot; the clock still spreads the names, and the
  // exclusive creation makes a collision harmless.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return MixBits(static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                 static_cast<uint64_t>(now.tv_nsec) + (static_cast<uint64_t>(getpid()) << 40));
}

std::string RandomTag() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr uint64_t kAlphabetSize = sizeof kAlphabet - 1;
  uint64_t bits = RandomBits();
  std::string tag(6, ' ');
  for (char& c : tag) {
    c = kAlphabet[bits % kAlphabetSize];
    bits /= kAlphabetSize;
  }
  return tag;
}

int FreeSlot() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (registered_names[slot][0] == '\0') return slot;
  }
  return -1;
}

}  // namespace

void RemoveTempFilesOnSignals() {
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction cleanup {};
    cleanup.sa_handler = RemoveTempFilesAndEnd;
    // One clean-up at a time: the other termination signals wait while it runs.
    cleanup.sa_mask = TerminationSignalSet();
    sigaction(signal_number, &cleanup, nullptr);
  }
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  const sigset_t set = TerminationSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  if (!hold_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void TerminationSignalsBlocked::HoldToTheEndOfTheRun() {
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler == RemoveTempFilesAndEnd) {
      hold_ = true;
    }
  }
}

bool TerminationSignalsBlocked::EndingSignalWaiting() const {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (const int signal_number : kTerminationSignals) {
    struct sigaction current {};
    if (sigismember(&pending, signal_number) == 1 && sigismember(&previous_, signal_number) == 0 &&
        sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      return true;
    }
  }
  return false;
}

bool WriteAllOpenToSignalsWhileWaiting(int fd, std::string_view content) {
  sigset_t open_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &open_mask);
  for (const int signal_number : kTerminationSignals) sigdelset(&open_mask, signal_number);
  while (!content.empty()) {
    pollfd room{fd, POLLOUT, 0};
    // Looked at first without waiting, so that a signal held since the result was put in place is
    // let in only when the write really has to wait.
    if (poll(&room, 1, 0) == 0 && ppoll(&room, 1, nullptr, &open_mask) < 0 && errno != EINTR) {
      return false;
    }
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

GuardedTempFile GuardedTempFile::Create(std::string_view dir_part, std::string_view prefix,
                                        std::string_view suffix, mode_t mode) {
  constexpr int kAttempts = 100;
  const TerminationSignalsBlocked blocked;
  const int slot = FreeSlot();
  if (slot < 0) return {};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name =
        std::string(dir_part) + std::string(prefix) + RandomTag() + std::string(suffix);
    // A zero byte would cut the name short at the system call, which would then act on another
    // file.
    if (name.size() >= PATH_MAX || name.find('\0') != std::string::npos) break;
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.Valid()) {
      std::memcpy(registered_names[slot], name.c_str(), name.size() + 1);
      return GuardedTempFile(std::move(name), std::move(fd), slot);
    }
    if (errno != EEXIST) break;
  }
  return {};
}

GuardedTempFile::GuardedTempFile(GuardedTempFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      slot_(std::exchange(other.slot_, -1)) {
  other.name_.clear();
}

GuardedTempFile& GuardedTempFile::operator=(GuardedTempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    name_ = std::move(other.name_);
    other.name_.clear();
    fd_ = std::move(other.fd_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

bool GuardedTempFile::RenameTo(const std::string& target) {
  if (!Exists()) return false;
  const TerminationSignalsBlocked blocked;
  if (rename(name_.c_str(), target.c_str()) != 0) return false;
  registered_names[slot_][0] = '\0';
  slot_ = -1;
  name_.clear();
  fd_.Close();
  return true;
}

void GuardedTempFile::Remove() {
  if (!Exists()) return;
  const TerminationSignalsBlocked blocked;
  unlink(name_.c_str());
  registered_names[slot_][0] = '\0';
  slot_ = -1;
  name_.clear();
  fd_.Close();
}

}  // namespace pixnib
