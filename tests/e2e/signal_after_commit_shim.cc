// Preloaded (LD_PRELOAD) into pixnib by an end-to-end test: the process sends itself the signal
// PIXNIB_TEST_SIGNAL once, at the moment PIXNIB_TEST_SIGNAL_AT names, on the output
// PIXNIB_TEST_SIGNAL_PATH:
// - "after-rename": just after the output's sibling is renamed to that name;
// - "at-reservation": just after room is reserved (fallocate) in a file open on that name, to be
//   written in place, before its first byte is;
// - "after-first-write": just after the first write to a descriptor open on that name (a file
//   written in place, or a FIFO).
// It stands in for a Ctrl-C or a CPU-time limit that lands at that exact moment, which a test
// could otherwise only hit by chance.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsMoment(const char* moment) {
  const char* at = std::getenv("PIXNIB_TEST_SIGNAL_AT");
  return at != nullptr && std::strcmp(at, moment) == 0;
}

bool IsOutput(const char* path) {
  const char* output = std::getenv("PIXNIB_TEST_SIGNAL_PATH");
  return output != nullptr && path != nullptr && std::strcmp(path, output) == 0;
}

bool IsOutputFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return false;
  path[length] = '\0';
  return IsOutput(path);
}

void SendOnce() {
  static bool sent = false;
  const char* number = std::getenv("PIXNIB_TEST_SIGNAL");
  if (sent || number == nullptr) return;
  sent = true;
  kill(getpid(), std::atoi(number));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  if (result == 0 && IsOutput(to) && IsMoment("after-rename")) SendOnce();
  return result;
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  using Fallocate = int (*)(int, int, off_t, off_t);
  static const auto real = reinterpret_cast<Fallocate>(dlsym(RTLD_NEXT, "fallocate"));
  const int result = real(fd, mode, offset, length);
  if (IsMoment("at-reservation") && IsOutputFd(fd)) SendOnce();
  return result;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const ssize_t result = real(fd, buffer, count);
  if (result > 0 && IsMoment("after-first-write") && IsOutputFd(fd)) SendOnce();
  return result;
}
