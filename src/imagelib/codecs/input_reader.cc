#include "imagelib/codecs/input_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pixnib {

InputReader InputReader::OpenFile(const std::string& path) noexcept {
  InputReader reader;
  // The name may have become a FIFO or a device since the existence test looked (which matched a
  // pattern, perhaps another file): opened without O_NONBLOCK, a FIFO would wait for a writer for
  // ever. Only a regular file is read, and from it in the ordinary, blocking way.
  reader.fd_ = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!reader.fd_.Valid() || fstat(reader.fd_.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return reader;
  }
  const int flags = fcntl(reader.fd_.Get(), F_GETFL);
  if (flags < 0 || fcntl(reader.fd_.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return reader;
  // Decoders read front to back; the hint doubles the kernel's read-ahead.
  posix_fadvise(reader.fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A file smaller than the buffer gets a buffer of its size (in whole pages, and one byte over so
  // that its end shows at the first read): every page that a read fills is a fresh one.
  const size_t file_size = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  reader.size_hint_ = file_size;
  reader.buffer_size_ = std::min(kBufferSize, (file_size + kPageSize) / kPageSize * kPageSize);
  reader.buffer_.reset(new (std::nothrow) uint8_t[reader.buffer_size_]);
  reader.ok_ = reader.buffer_ != nullptr;
  return reader;
}

InputReader InputReader::OverBytes(std::span<const uint8_t> bytes) noexcept {
  InputReader reader;
  reader.bytes_ = bytes;
  reader.size_hint_ = bytes.size();
  reader.ok_ = true;
  return reader;
}

InputReader InputReader::Branch(uint64_t position) const noexcept {
  InputReader reader;
  reader.size_hint_ = size_hint_;
  if (!ok_) return reader;
  if (!fd_.Valid()) {
    reader.bytes_ = bytes_;
    reader.next_ = static_cast<size_t>(std::min<uint64_t>(position, bytes_.size()));
    reader.position_ = reader.next_;
    reader.ok_ = position <= bytes_.size();
    return reader;
  }
  reader.fd_ = UniqueFd(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  reader.positioned_ = true;
  reader.position_ = position;
  reader.buffer_size_ = buffer_size_;
  reader.buffer_.reset(new (std::nothrow) uint8_t[reader.buffer_size_]);
  reader.ok_ = reader.fd_.Valid() && reader.buffer_ != nullptr &&
               position <= static_cast<uint64_t>(INT64_MAX);
  return reader;
}

bool InputReader::Seek(uint64_t position) noexcept {
  if (!ok_ || holding_ || replaying_) return false;
  if (!fd_.Valid()) {
    if (position > bytes_.size()) {
      next_ = bytes_.size();
      position_ = next_;
      return false;
    }
    next_ = static_cast<size_t>(position);
    position_ = position;
    return true;
  }
  bytes_ = {};
  next_ = 0;
  if (position > static_cast<uint64_t>(INT64_MAX) ||
      (!positioned_ && lseek(fd_.Get(), static_cast<off_t>(position), SEEK_SET) < 0)) {
    ok_ = false;
    return false;
  }
  position_ = position;
  return true;
}

bool InputReader::Refill() noexcept {
  if (!ok_ || !fd_.Valid()) return false;
  if (replaying_) {
    replaying_ = false;
    if (!holding_) {
      held_.reset();
      held_size_ = held_capacity_ = 0;
    }
  }
  for (;;) {
    const ssize_t got =
        positioned_ ? pread(fd_.Get(), buffer_.get(), buffer_size_, static_cast<off_t>(position_))
                    : read(fd_.Get(), buffer_.get(), buffer_size_);
    if (got > 0) {
      bytes_ = {buffer_.get(), static_cast<size_t>(got)};
      next_ = 0;
      if (holding_ && !Keep(bytes_)) Release();
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // End of file, or a read error (EIO on a failing disk): both end the input here.
    return false;
  }
}

// Appends to the held bytes; false when they would pass kMaxHeldBytes or memory runs out, and
// nothing is held from then on.
bool InputReader::Keep(std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() > kMaxHeldBytes - held_size_) {
    held_whole_ = false;
    return false;
  }
  if (held_size_ + bytes.size() > held_capacity_) {
    const size_t capacity = std::min(kMaxHeldBytes, std::max(2 * held_capacity_, held_size_ + bytes.size()));
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (grown == nullptr) {
      held_whole_ = false;
      return false;
    }
    if (held_size_ > 0) std::memcpy(grown.get(), held_.get(), held_size_);
    held_ = std::move(grown);
    held_capacity_ = capacity;
  }
  std::memcpy(held_.get() + held_size_, bytes.data(), bytes.size());
  held_size_ += bytes.size();
  return true;
}

std::span<const uint8_t> InputReader::Peek() noexcept {
  if (next_ >= bytes_.size() && !Refill()) return {};
  return bytes_.subspan(next_);
}

void InputReader::Advance(size_t count) noexcept {
  count = std::min(count, bytes_.size() - next_);
  next_ += count;
  position_ += count;
}

size_t InputReader::Read(uint8_t* out, size_t count) noexcept {
  size_t done = 0;
  while (done < count) {
    const std::span<const uint8_t> available = Peek();
    if (available.empty()) break;
    const size_t piece = std::min(count - done, available.size());
    std::memcpy(out + done, available.data(), piece);
    Advance(piece);
    done += piece;
  }
  return done;
}

size_t InputReader::ReadAt(uint64_t position, uint8_t* out, size_t count) const noexcept {
  if (!ok_) return 0;
  if (!fd_.Valid()) {
    if (position >= bytes_.size()) return 0;
    const size_t piece = std::min<uint64_t>(count, bytes_.size() - position);
    std::memcpy(out, bytes_.data() + position, piece);
    return piece;
  }
  size_t done = 0;
  while (done < count && position + done <= static_cast<uint64_t>(INT64_MAX)) {
    const ssize_t got =
        pread(fd_.Get(), out + done, count - done, static_cast<off_t>(position + done));
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

bool InputReader::Skip(uint64_t count) noexcept {
  const size_t buffered = bytes_.size() - next_;
  if (count <= buffered) {
    Advance(static_cast<size_t>(count));
    return true;
  }
  if (!fd_.Valid()) {  // bytes in memory: the end is known
    Advance(buffered);
    return false;
  }
  if (holding_) {  // the skipped bytes are read, so that they can be replayed
    while (count > 0) {
      const std::span<const uint8_t> available = Peek();
      if (available.empty()) return false;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, available.size()));
      Advance(piece);
      count -= piece;
    }
    return true;
  }
  const uint64_t beyond = count - buffered;
  Advance(buffered);
  if (beyond > static_cast<uint64_t>(INT64_MAX) ||
      (!positioned_ && lseek(fd_.Get(), static_cast<off_t>(beyond), SEEK_CUR) < 0)) {
    return false;
  }
  position_ += beyond;
  return true;
}

void InputReader::Hold() noexcept {
  if (!ok_ || position_ != 0) return;
  holding_ = true;
  held_whole_ = true;
  if (!fd_.Valid() || bytes_.empty()) return;  // memory needs no copy; nothing read yet
  if (!Keep(bytes_)) Release();
}

bool InputReader::Replay() noexcept {
  if (!ok_) return false;
  if (!fd_.Valid()) {
    next_ = 0;
    position_ = 0;
    return true;
  }
  if (!held_whole_) return false;
  bytes_ = {held_.get(), held_size_};
  replaying_ = true;
  next_ = 0;
  position_ = 0;
  return true;
}

void InputReader::Release() noexcept {
  holding_ = false;
  held_whole_ = false;
  if (!replaying_) {
    held_.reset();
    held_size_ = held_capacity_ = 0;
  }
}

}  // namespace pixnib
