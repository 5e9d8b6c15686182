#include "net/tcp_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pixnib {

timeval TimeoutToTimeval(int32_t timeout_ms) {
  // A negative time-out would make select fail; it is taken as "do not wait".
  const int32_t t = std::max<int32_t>(timeout_ms, 0);
  timeval tv{};
  tv.tv_sec = t >> 10;
  tv.tv_usec = (t % 1024) * 1024;
  return tv;
}

bool TcpStream::Connect(std::string_view host, uint16_t port, int32_t timeout_ms) {
  Close();
  // A zero byte would make the look-up see a shorter name than the one given.
  if (host.find('\0') != std::string_view::npos) return false;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  if (found->ai_family != AF_INET || found->ai_addrlen < sizeof(sockaddr_in)) return false;
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  address.sin_port = htons(port);

  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.Valid()) return false;
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!buffer) return false;

  socket_ = std::move(socket);
  timeout_ms_ = timeout_ms;
  buffer_ = std::move(buffer);
  start_ = 0;
  pending_ = 0;
  short_read_ = false;
  return true;
}

TcpStream::Wait TcpStream::WaitFor(bool for_write) const {
  const int fd = socket_.Get();
  if (fd >= FD_SETSIZE) return Wait::kFailed;  // select cannot watch it
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  // select may change the timeval, so every wait gets a fresh one.
  timeval timeout = TimeoutToTimeval(timeout_ms_);
  const int ready =
      select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &timeout);
  if (ready < 0) return Wait::kFailed;
  return ready == 0 ? Wait::kTimeout : Wait::kReady;
}

bool TcpStream::SendAll(std::string_view text) {
  if (!is_open()) return false;
  while (!text.empty()) {
    if (WaitFor(/*for_write=*/true) != Wait::kReady) return false;
    // MSG_NOSIGNAL: a peer that has reset the connection must not end the process with SIGPIPE.
    const ssize_t sent = send(socket_.Get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0) return false;
    text.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string TcpStream::ReceiveUpTo(uint32_t max_bytes) {
  if (!is_open()) return {};
  short_read_ = false;
  std::string piece;
  size_t wanted = max_bytes;
  for (;;) {
    if (pending_ > 0) {
      const size_t moved = std::min(pending_, wanted);
      piece.append(reinterpret_cast<const char*>(buffer_.get() + start_), moved);
      start_ += moved;
      pending_ -= moved;
      wanted -= moved;
      if (pending_ > 0 || short_read_) return piece;
    }
    if (wanted == 0) return piece;

    switch (WaitFor(/*for_write=*/false)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return piece;
      case Wait::kFailed:
        return {};
    }
    const ssize_t count = recv(socket_.Get(), buffer_.get(), kBufferBytes, 0);
    if (count < 0) return {};  // a reset drops what this call had gathered
    if (count == 0) return piece;
    start_ = 0;
    pending_ = static_cast<size_t>(count);
    if (pending_ < kBufferBytes) short_read_ = true;
  }
}

void TcpStream::Close() {
  if (!is_open()) return;
  // Linux's default graceful close; a zero linger time would reset the connection instead.
  socket_ = UniqueFd();
  buffer_.reset();
  start_ = 0;
  pending_ = 0;
}

}  // namespace pixnib
