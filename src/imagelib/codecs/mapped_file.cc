/*
 * Maps a regular file read-only into memory. Open checks the file, maps its whole length and
 * records the address and size; the destructor unmaps them. The descriptor closes when Open
 * returns, because a mapping stays valid after its descriptor is closed.
 */
#include "imagelib/codecs/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace pixnib {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

bool MappedFile::Open(const std::string& path) {
  // A second Open on a mapped file fails and leaves the first mapping in place.
  if (data_ != nullptr) return false;
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info;
  // An empty file is refused, since a zero-length mapping cannot be made.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
  // Where size_t is 32 bits, a file of 4 GiB or more would be truncated by the narrowing below.
  if (static_cast<uint64_t>(info.st_size) > std::numeric_limits<size_t>::max()) return false;
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapping == MAP_FAILED) return false;
  // Decoders read front to back; the hint doubles the kernel's read-ahead.
  madvise(mapping, size, MADV_SEQUENTIAL);
  data_ = static_cast<const uint8_t*>(mapping);
  size_ = size;
  return true;
}

}  // namespace pixnib
