// The TCP stream: time-out conversion, the receive buffer's piece rules against a real peer on
// loopback, and the closed state.
#include "net/tcp_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "net/scripted_peer.h"

namespace pixnib {
namespace {

using test::CloseConnection;
using test::PatternBytes;
using test::PeerStep;
using test::Reset;
using test::ScriptedPeer;
using test::Send;
using test::Stall;

// Short waits keep the time-out cases quick; the piece rules do not depend on the length.
constexpr int32_t kTestTimeoutMs = 200;

TEST(TimeoutToTimeval, WholeSecondsByShiftAndTheRestTimes1024Microseconds) {
  struct Case {
    int32_t ms;
    time_t seconds;
    suseconds_t microseconds;
  };
  const Case cases[] = {
      {5500, 5, 389120},
      {0, 0, 0},
      {1, 0, 1024},
      {1000, 0, 1024000},
      {1023, 0, 1047552},
      {1024, 1, 0},
      {INT32_MAX, 2097151, 1047552},
      {-1, 0, 0},
  };
  for (const Case& c : cases) {
    const timeval tv = TimeoutToTimeval(c.ms);
    EXPECT_EQ(tv.tv_sec, c.seconds) << c.ms;
    EXPECT_EQ(tv.tv_usec, c.microseconds) << c.ms;
  }
}

TEST(TcpStream, ReceiveUpToHandsOutPiecesAsThePeerBehaves) {
  struct Call {
    uint32_t max_bytes;
    size_t expected_bytes;
  };
  struct Case {
    const char* label;
    std::vector<PeerStep> script;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"10,000 bytes, then close",
       {Send(PatternBytes(10000)), CloseConnection()},
       {{4096, 4096}, {4096, 4096}, {4096, 1808}, {4096, 0}, {4096, 0}}},
      // The third piece comes after one wait that runs out, the empty one after another.
      {"10,000 bytes, then stall",
       {Send(PatternBytes(10000)), Stall()},
       {{4096, 4096}, {4096, 4096}, {4096, 1808}, {4096, 0}}},
      {"silence", {Stall()}, {{4096, 0}}},
      {"reset after data", {Send(PatternBytes(100)), Reset()}, {{4096, 100}, {4096, 0}}},
      // The read fills the whole buffer, so the call reads again, meets the reset and drops the
      // 65,536 bytes it had gathered.
      {"reset while a piece is gathered",
       {Send(PatternBytes(65536)), Reset()},
       {{65537, 0}, {4096, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(c.script);
    ASSERT_TRUE(peer.listening());
    TcpStream stream;
    ASSERT_TRUE(stream.Connect("127.0.0.1", peer.port(), kTestTimeoutMs));
    peer.WaitUntilScriptRan();

    std::string received;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const std::string piece = stream.ReceiveUpTo(c.calls[i].max_bytes);
      EXPECT_EQ(piece.size(), c.calls[i].expected_bytes) << "call " << i + 1;
      received += piece;
    }
    EXPECT_EQ(received, PatternBytes(received.size()));
    EXPECT_TRUE(stream.is_open());
    stream.Close();
    EXPECT_FALSE(stream.is_open());
  }
}

TEST(TcpStream, SendAllToAResetPeerFailsWithoutASignal) {
  ScriptedPeer peer({Reset()});
  ASSERT_TRUE(peer.listening());
  TcpStream stream;
  ASSERT_TRUE(stream.Connect("127.0.0.1", peer.port(), kTestTimeoutMs));
  peer.WaitUntilScriptRan();
  // The first send may still be taken before the reset is seen; a later one must fail, and the
  // process lives on.
  const std::string text(1 << 16, 'x');
  bool all_sent = true;
  for (int i = 0; i < 4 && all_sent; ++i) all_sent = stream.SendAll(text);
  EXPECT_FALSE(all_sent);
  EXPECT_EQ(stream.ReceiveUpTo(4096), "");
}

// A port where nothing listens: bound, never listening, so connecting is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(TcpStream, FailedConnectLeavesAClosedStreamThatDoesNothing) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  ScriptedPeer listening({});
  ASSERT_TRUE(listening.listening());
  struct Case {
    const char* label;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", refusing.port()},
      // Cut at its zero byte, the name would reach the listening peer.
      {"zero byte in the name", std::string("127.0.0.1\0.example", 18), listening.port()},
      {"empty name", "", refusing.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TcpStream stream;
    EXPECT_FALSE(stream.Connect(c.host, c.port, kTestTimeoutMs));
    EXPECT_FALSE(stream.is_open());
    EXPECT_FALSE(stream.SendAll("GET / HTTP/1.0\r\n"));
    EXPECT_EQ(stream.ReceiveUpTo(4096), "");
    stream.Close();
    EXPECT_FALSE(stream.is_open());
  }
}

}  // namespace
}  // namespace pixnib
