// Preloaded (LD_PRELOAD) into pixnib by an end-to-end test: the first time the process reads or
// maps the file named by PIXNIB_TEST_CUT_PATH, that file is cut to PIXNIB_TEST_CUT_SIZE bytes.
// It stands in for another program that cuts the file short right after pixnib opened it, at a
// moment a test could otherwise only hit by chance.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void CutIfTarget(int fd) {
  static bool cut = false;
  const char* target = std::getenv("PIXNIB_TEST_CUT_PATH");
  const char* size = std::getenv("PIXNIB_TEST_CUT_SIZE");
  if (cut || fd < 0 || target == nullptr || size == nullptr) return;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return;
  path[length] = '\0';
  if (std::strcmp(path, target) != 0) return;
  cut = true;
  if (truncate(target, std::atoll(size)) != 0) std::abort();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  CutIfTarget(fd);
  return real(fd, buffer, count);
}

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  using Map = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "mmap"));
  void* mapping = real(address, length, protection, flags, fd, offset);
  if (mapping != MAP_FAILED) CutIfTarget(fd);
  return mapping;
}
