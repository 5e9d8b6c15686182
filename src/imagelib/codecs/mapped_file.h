// A regular file mapped read-only into memory, so that a decoder reads it in one piece without
// copying it and without committing memory for its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pixnib {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file cannot be opened, is not a regular file, is empty or cannot be mapped.
  bool Open(const std::string& path);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pixnib
