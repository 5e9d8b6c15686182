// A client TCP connection over IPv4 with one time-out per wait and its own receive buffer.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fs/unique_fd.h"

namespace pixnib {

// T ms waits T >> 10 seconds and (T % 1024) * 1024 microseconds: 5500 ms is 5 s + 389,120 us.
// Kept on purpose: see doc/compatibility.md.
timeval TimeoutToTimeval(int32_t timeout_ms);

// Closed until a Connect succeeds; open from then until Close, through time-outs, failures and
// the peer's close. Every failure shows as bytes not sent or as an empty piece.
class TcpStream {
 public:
  static constexpr size_t kBufferBytes = 65536;

  TcpStream() = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves the host (first IPv4 address) and connects; leaves the stream closed on failure.
  // Neither the look-up nor the connect is bounded by the time-out.
  bool Connect(std::string_view host, uint16_t port, int32_t timeout_ms);
  // Sends every byte or stops at the first time-out or failure. True when all were sent.
  bool SendAll(std::string_view text);
  // The next piece of at most max_bytes; empty when the peer closed and all was handed out,
  // when a wait ran out with nothing, on failure, or when the stream is closed. Each call reads
  // the socket at most once while max_bytes fits in the buffer.
  std::string ReceiveUpTo(uint32_t max_bytes);
  void Close();
  bool is_open() const { return socket_.Valid(); }

 private:
  enum class Wait { kReady, kTimeout, kFailed };
  Wait WaitFor(bool for_write) const;

  UniqueFd socket_;
  int32_t timeout_ms_ = 0;
  // Bytes read from the socket and not yet handed out: pending_ of them, from buffer_[start_].
  std::unique_ptr<uint8_t[]> buffer_;
  size_t start_ = 0;
  size_t pending_ = 0;
  bool short_read_ = false;
};

}  // namespace pixnib
