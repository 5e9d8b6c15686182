// Where a decoder's bytes come from: one open file read front to back through a bounded buffer,
// or bytes already in memory (the fuzz targets). Nothing ever holds or maps the whole file, so a
// file that another program cuts short, grows or rewrites while it is read only ends the input
// early or changes the bytes: the decoder then fails or succeeds the ordinary way.
//
// Every member is noexcept and allocates nothing after the reader is made, so the read callbacks
// of libjpeg, libpng and giflib may call it from code that longjmps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fs/unique_fd.h"

namespace pixnib {

class InputReader {
 public:
  // The buffer between the file and the decoder: this size, or less for a smaller file. Each page
  // of it is a fresh page that the first read faults in; 16 KiB costs four where 64 KiB cost
  // sixteen, for a read call every 16 KiB instead of every 64 KiB.
  static constexpr size_t kBufferSize = 16 * 1024;
  static constexpr size_t kPageSize = 4096;
  // A JPEG's header segments may hold an ICC profile of up to 255 chunks of 64 KiB.
  static constexpr size_t kMaxHeldBytes = 16 << 20;

  // A reader of the regular file `path`; ok() is false when it cannot be opened, is not a
  // regular file, or the buffer cannot be had.
  static InputReader OpenFile(const std::string& path) noexcept;
  // A reader of bytes that stay owned by the caller and outlive the reader.
  static InputReader OverBytes(std::span<const uint8_t> bytes) noexcept;

  InputReader(InputReader&&) noexcept = default;
  InputReader& operator=(InputReader&&) noexcept = default;

  bool ok() const { return ok_; }

  // The bytes available from the current position without reading further: refills the buffer
  // when it is used up. Empty at the end of the input and after a read error.
  std::span<const uint8_t> Peek() noexcept;
  // Moves the position on by `count` bytes, at most Peek().size().
  void Advance(size_t count) noexcept;
  // Copies up to `count` bytes to `out`; fewer only at the end of the input or on a read error.
  size_t Read(uint8_t* out, size_t count) noexcept;
  // Moves the position on by `count` bytes without handing them over. False when the input is
  // known to end first; a file may still turn out to end early at the next read.
  bool Skip(uint64_t count) noexcept;
  // Copies up to `count` bytes from `position` of the input to `out`, without moving the position
  // of the front-to-back reads: for a decoder that reads parts of the file out of order. Fewer
  // only at the end of the input or on a read error.
  size_t ReadAt(uint64_t position, uint8_t* out, size_t count) const noexcept;
  // From the first byte (where the reader must be), keeps a copy of every byte read from the
  // file, so that Replay can go back to the first byte without reading the file again: for a
  // decoder that reads a file's header segments more than once. At most kMaxHeldBytes are kept.
  void Hold() noexcept;
  // Back to the first byte, the held bytes then handed over from memory and the rest read on from
  // the file. False when more than kMaxHeldBytes had to be kept or their memory could not be had.
  bool Replay() noexcept;
  // Keeps nothing more; the held bytes go once they have been handed over.
  void Release() noexcept;
  // Bytes handed over or skipped since the first byte.
  uint64_t position() const { return position_; }
  // The input's size when it was opened (a file may change since), for planning only.
  uint64_t size_hint() const { return size_hint_; }

  // A second reader of the same input from `position`, with a buffer of its own, that reads with
  // positioned reads: neither moves the other. For a decoder that reads two parts of the input at
  // once, each from its own thread. ok() is false when it cannot be had.
  InputReader Branch(uint64_t position) const noexcept;
  // Moves the position to `position`, back or on: the buffered bytes are dropped. False while
  // bytes are held or replayed, or when the position cannot be set; the input then reads nothing
  // more.
  bool Seek(uint64_t position) noexcept;

 private:
  InputReader() = default;
  bool Refill() noexcept;
  bool Keep(std::span<const uint8_t> bytes) noexcept;

  bool ok_ = false;
  UniqueFd fd_;                        // invalid for bytes in memory
  std::unique_ptr<uint8_t[]> buffer_;  // buffer_size_ bytes for a file
  size_t buffer_size_ = 0;
  std::span<const uint8_t> bytes_;     // all of them for memory; the filled buffer for a file
  size_t next_ = 0;                    // first unconsumed byte of bytes_
  uint64_t position_ = 0;
  // Held file bytes (see Hold): held_size_ of them, from the first byte on.
  std::unique_ptr<uint8_t[]> held_;
  size_t held_size_ = 0;
  size_t held_capacity_ = 0;
  bool holding_ = false;
  bool held_whole_ = false;  // every byte read since the first is held
  bool replaying_ = false;   // bytes_ are the held bytes
  bool positioned_ = false;  // a branch: reads with pread from position_
  uint64_t size_hint_ = 0;
};

}  // namespace pixnib
