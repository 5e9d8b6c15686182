// Preloaded (LD_PRELOAD) into pixnib by the allocation-failure sweep: the allocation numbered
// PIXNIB_TEST_FAIL_ALLOCATION (from 1, counted over malloc, calloc, realloc and the aligned
// forms, for the whole process) gets no memory; every other one is served as usual. When it comes,
// the file PIXNIB_TEST_FAILED_MARK is created, so that the sweep knows the run reached it: a run
// that makes fewer allocations has nothing left to fail. Allocations made directly by a shared
// library whose file name contains PIXNIB_TEST_SPARED_LIBRARY are neither counted nor failed.
//
// Everything here calls glibc's own allocator by its exported names and the kernel directly, so
// that the shim never allocates through itself.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// pixnib runs on one thread, so plain variables do. The settings are read at the first
// allocation: getenv and strtoull allocate nothing.
bool configured = false;
uint64_t target = 0;            // 0: fail none
const char* spared = nullptr;  // part of a library's file name
uint64_t allocations = 0;

bool IsSpared(const void* caller) {
  if (spared == nullptr) return false;
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, spared) != nullptr;
}

// True for the one allocation that must fail; `caller` is the code that asked for it.
bool FailThisOne(const void* caller) {
  if (!configured) {
    configured = true;
    const char* text = std::getenv("PIXNIB_TEST_FAIL_ALLOCATION");
    if (text != nullptr) target = std::strtoull(text, nullptr, 10);
    spared = std::getenv("PIXNIB_TEST_SPARED_LIBRARY");
  }
  if (IsSpared(caller) || ++allocations != target) return false;
  if (const char* mark = std::getenv("PIXNIB_TEST_FAILED_MARK")) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  errno = ENOMEM;
  return true;
}

}  // namespace

// Each entry point passes on its own return address: the code that called the allocator.
#define CALLER __builtin_return_address(0)

extern "C" void* malloc(size_t size) {
  return FailThisOne(CALLER) ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  return FailThisOne(CALLER) ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) {
  return FailThisOne(CALLER) ? nullptr : __libc_realloc(block, size);
}

extern "C" void* memalign(size_t alignment, size_t size) {
  return FailThisOne(CALLER) ? nullptr : __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  return FailThisOne(CALLER) ? nullptr : __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  if (FailThisOne(CALLER)) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
