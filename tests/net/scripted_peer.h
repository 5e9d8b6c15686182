// A scripted TCP server on 127.0.0.1 for the download tests: it serves one connection on a thread
// of its own, step by step (read the request, send, send byte by byte, close, reset, stall, send
// without end), records the request and is ended by its owner.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pixnib::test {

struct PeerStep {
  enum class Kind {
    kReadRequest,     // read until the empty line that ends a request (or the client's close)
    kSend,            // send `bytes`
    kSendByteByByte,  // send `bytes` one byte per segment
    // The next three first wait until the client has acknowledged everything sent.
    kClose,          // graceful close
    kReset,          // reset (zero linger)
    kStall,          // keep the connection open, silent, until the peer is ended
    kSendEndlessly,  // send until the client goes away
  };
  Kind kind;
  std::string bytes;
};

inline PeerStep ReadRequest() { return {PeerStep::Kind::kReadRequest, {}}; }
inline PeerStep Send(std::string bytes) { return {PeerStep::Kind::kSend, std::move(bytes)}; }
inline PeerStep SendByteByByte(std::string bytes) {
  return {PeerStep::Kind::kSendByteByByte, std::move(bytes)};
}
inline PeerStep CloseConnection() { return {PeerStep::Kind::kClose, {}}; }
inline PeerStep Reset() { return {PeerStep::Kind::kReset, {}}; }
inline PeerStep Stall() { return {PeerStep::Kind::kStall, {}}; }
inline PeerStep SendEndlessly() { return {PeerStep::Kind::kSendEndlessly, {}}; }

// n bytes in a pattern that shows a lost, doubled or reordered byte.
inline std::string PatternBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1:port (0: a free port) and serves the first connection with the script.
  ScriptedPeer(std::vector<PeerStep> script, uint16_t port = 0) : script_(std::move(script)) {
    listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    wake_ = Fd(eventfd(0, EFD_CLOEXEC));
    if (listener_.get() < 0 || wake_.get() < 0) {
      ran_ = true;  // nothing will run
      return;
    }
    const int on = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 4) != 0) {
      ran_ = true;  // nothing will run
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // Ends a stall or an endless send, and waits for the thread.
  ~ScriptedPeer() {
    if (wake_.get() >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t ignored = write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool listening() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  // Waits until the script has run to its end or to its stall.
  void WaitUntilScriptRan() {
    std::unique_lock lock(mutex_);
    ran_changed_.wait(lock, [this] { return ran_; });
  }

  // The bytes read by kReadRequest, once the script has run.
  std::string Request() {
    WaitUntilScriptRan();
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
      if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
      }
      return *this;
    }
    int get() const { return fd_; }
    void Reset() {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }

   private:
    int fd_ = -1;
  };

  // Waits until fd has `events`; false when the peer is being ended first.
  bool WaitFor(int fd, short events, int timeout_ms = -1) {
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      const int ready = poll(fds, 2, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return false;
      return true;  // ready, or timed out (callers that give a time-out check again)
    }
  }

  bool SendBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (!WaitFor(fd, POLLOUT)) return false;
      // Never blocks inside send, so that ending the peer always ends a send.
      const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  void Serve() {
    Fd connection;
    if (WaitFor(listener_.get(), POLLIN)) {
      connection = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    bool stalled = false;
    for (const PeerStep& step : script_) {
      const int fd = connection.get();
      if (fd < 0) break;
      bool go_on = true;
      switch (step.kind) {
        case PeerStep::Kind::kReadRequest:
          go_on = ReadRequestFrom(fd);
          break;
        case PeerStep::Kind::kSend:
          go_on = SendBytes(fd, step.bytes);
          break;
        case PeerStep::Kind::kSendByteByByte: {
          const int on = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          for (size_t i = 0; go_on && i < step.bytes.size(); ++i) {
            go_on = SendBytes(fd, std::string_view(step.bytes).substr(i, 1));
          }
          break;
        }
        case PeerStep::Kind::kClose:
          WaitUntilAcknowledged(fd);
          connection.Reset();
          break;
        case PeerStep::Kind::kReset:
          WaitUntilAcknowledged(fd);
          {
            const linger zero{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
          }
          connection.Reset();
          break;
        case PeerStep::Kind::kStall:
          WaitUntilAcknowledged(fd);
          MarkRan();
          stalled = true;
          WaitFor(wake_.get(), POLLIN);
          go_on = false;
          break;
        case PeerStep::Kind::kSendEndlessly: {
          const std::string chunk = PatternBytes(1 << 16);
          while (SendBytes(fd, chunk)) {
          }
          go_on = false;
          break;
        }
      }
      if (!go_on) break;
    }
    if (!stalled) MarkRan();
  }

  bool ReadRequestFrom(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!WaitFor(fd, POLLIN)) return false;
      char buffer[4096];
      const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      request.append(buffer, static_cast<size_t>(count));
    }
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
    return true;
  }

  // Waits until the client has acknowledged every byte sent: everything is then in its receive
  // queue, so what it reads next does not depend on timing (and a reset throws nothing away).
  void WaitUntilAcknowledged(int fd) {
    int unacknowledged = 0;
    while (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
      if (!WaitFor(wake_.get(), POLLIN, /*timeout_ms=*/1)) return;
    }
  }

  void MarkRan() {
    std::lock_guard lock(mutex_);
    ran_ = true;
    ran_changed_.notify_all();
  }

  std::vector<PeerStep> script_;
  Fd listener_;
  Fd wake_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ran_changed_;
  bool ran_ = false;
  std::string request_;
  std::thread thread_;
};

}  // namespace pixnib::test
