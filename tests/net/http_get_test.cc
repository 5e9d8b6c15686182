// The HTTP GET exchange: the calls it makes on its stream, the answer cap, and real exchanges with
// a scripted peer on port 80 of a private loopback network.
#include "net/http_get.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/sandbox.h"
#include "net/scripted_peer.h"

namespace pixnib {
namespace {

using test::CloseConnection;
using test::PatternBytes;
using test::PeerStep;
using test::ReadRequest;
using test::Reset;
using test::ScriptedPeer;
using test::Send;
using test::SendByteByByte;
using test::SendEndlessly;

// Records every call as a line and answers from a list of pieces.
class RecordingStream {
 public:
  // Pieces are handed out front to back, one per ReceiveUpTo call.
  explicit RecordingStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  bool Connect(std::string_view host, uint16_t port, int32_t timeout_ms) {
    calls.push_back("connect " + std::string(host) + " " + std::to_string(port) + " " +
                    std::to_string(timeout_ms));
    return true;
  }
  bool SendAll(std::string_view text) {
    calls.push_back("send " + std::string(text));
    return true;
  }
  // Once the pieces run out, each call returns an empty string, which HttpGetOver takes as the end
  // of the answer.
  std::string ReceiveUpTo(uint32_t max_bytes) {
    calls.push_back("receive " + std::to_string(max_bytes));
    return next_ < pieces_.size() ? pieces_[next_++] : std::string();
  }
  void Close() { calls.push_back("close"); }

  std::vector<std::string> calls;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// The answer is the pieces joined. The third receive gets the empty string that ends reading, and
// then the stream is closed once.
TEST(HttpGetOver, SendsFourRequestLinesThenGathersPiecesUntilAnEmptyOne) {
  RecordingStream stream({"HTTP/1.0 200 OK\r\n\r\n", std::string("\xFF\xD8\0x", 4)});
  const std::string answer = HttpGetOver(stream, "imghost", "/a/b.jpg");

  // 23 bytes: the 19 of the status line and blank line, plus the 4 of the second piece with its
  // zero byte.
  EXPECT_EQ(answer, std::string("HTTP/1.0 200 OK\r\n\r\n\xFF\xD8\0x", 23));
  const std::vector<std::string> expected = {
      "connect imghost 80 5500",
      "send GET /a/b.jpg HTTP/1.0\r\n",
      "send Host: imghost\r\n",
      "send User-Agent: Velmora Scraper\r\n",
      "send \r\n",
      "receive 4096",
      "receive 4096",
      "receive 4096",
      "close",
  };
  EXPECT_EQ(stream.calls, expected);
  std::vector<size_t> send_sizes;
  // Calls 1 to 4 are the sends. Subtracting 5 drops the recorded prefix, leaving the length of the
  // text given to SendAll.
  for (size_t i = 1; i <= 4; ++i) send_sizes.push_back(stream.calls[i].size() - 5);  // "send "
  // 23 for the request line with /a/b.jpg, 15 for the Host line, 29 for the User-Agent line and 2
  // for the blank line. Each line goes out whole, in its own SendAll.
  EXPECT_EQ(send_sizes, (std::vector<size_t>{23, 15, 29, 2}));
}

// A rejected host or path stops the exchange before Connect. The stream then records no call at
// all, not even close, and the answer is empty.
TEST(HttpGetOver, HostOrPathThatCouldBreakTheRequestIsNeverSent) {
  struct Case {
    std::string host;
    std::string path;
    bool sent;
  };
  // Space, CR, LF, tab, 127, a zero byte and 0x1F are each tried in host or path. The empty host
  // still goes out.
  const Case cases[] = {
      {"imghost", "/a b.jpg", false},
      {"imghost", "/a.jpg\r\nX-Injected: 1", false},
      {"img\nhost", "/a.jpg", false},
      {"imghost", "/a\t.jpg", false},
      {"imghost", "/a\x7F.jpg", false},
      {"imghost", std::string("/a\0.jpg", 7), false},
      {"imghost\x1F", "/a.jpg", false},
      // From "!" up, 127 aside, every byte goes as it is.
      {"img!host", "/caf\xC3\xA9~.jpg?s=1#top", true},
      {"", "/", true},
  };
  for (const Case& c : cases) {
    RecordingStream stream({"HTTP/1.0 200 OK\r\n\r\nbody"});
    const std::string answer = HttpGetOver(stream, c.host, c.path);
    SCOPED_TRACE(::testing::PrintToString(c.host) + " " + ::testing::PrintToString(c.path));
    if (c.sent) {
      EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\nbody");
      ASSERT_GE(stream.calls.size(), 3u);
      EXPECT_EQ(stream.calls[1], "send GET " + c.path + " HTTP/1.0\r\n");
      EXPECT_EQ(stream.calls[2], "send Host: " + c.host + "\r\n");
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(stream.calls.empty());
    }
  }
}

// Serves `total` bytes in pieces of at most `max_bytes` and counts the receives.
class CountingStream {
 public:
  explicit CountingStream(size_t total) : left_(total) {}
  bool Connect(std::string_view, uint16_t, int32_t) { return true; }
  bool SendAll(std::string_view) { return true; }
  // Serves min(left_, max_bytes) bytes, so once left_ reaches zero each call returns an empty
  // piece.
  std::string ReceiveUpTo(uint32_t max_bytes) {
    ++receives;
    const size_t n = std::min<size_t>(left_, max_bytes);
    left_ -= n;
    return std::string(n, 'x');
  }
  void Close() { ++closes; }

  size_t receives = 0;
  int closes = 0;

 private:
  size_t left_;
};

// The cap is HttpGetOver's fourth argument. Both runs check that the stream is closed exactly
// once, whether the answer is kept or dropped.
TEST(HttpGetOver, AnswerUpToTheCapIsKeptAndOneByteMoreCountsAsEmpty) {
  constexpr size_t kCap = 10000;  // pieces of 4096, 4096, 1808
  {
    CountingStream stream(kCap);
    EXPECT_EQ(HttpGetOver(stream, "imghost", "/", kCap).size(), kCap);
    EXPECT_EQ(stream.closes, 1);
  }
  {
    // 10,001 bytes arrive as 4096, 4096 and 1809. After the third piece the total passes 10,000,
    // so the answer is dropped.
    CountingStream stream(kCap + 1);
    EXPECT_EQ(HttpGetOver(stream, "imghost", "/", kCap), "");
    // Reading stops at the piece that crosses the cap.
    EXPECT_EQ(stream.receives, 3u);
    EXPECT_EQ(stream.closes, 1);
  }
}

class HttpGetOnPort80 : public test::PrivateNetworkTest {};

TEST_F(HttpGetOnPort80, ReturnsTheAnswerByteForByteOrEmptyOnFailure) {
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
  const std::string not_found =
      "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>No such picture</html>\n";
  // The explicit length 12 keeps the zero bytes. The body also holds its own blank-line sequence,
  // so the answer must be cut neither at a zero nor at a second header end.
  const std::string odd_body = std::string("\xFF\xD8\0\0\r\n\r\n\0\xFF\xD9", 12);
  struct Case {
    const char* label;
    std::string host;
    std::vector<PeerStep> script;  // empty: nothing listens on port 80
    std::string expected_answer;
  };
  const Case cases[] = {
      {"answer, then close",
       "127.0.0.1",
       {ReadRequest(), Send(header + PatternBytes(20000)), CloseConnection()},
       header + PatternBytes(20000)},
      {"404 page", "127.0.0.1", {ReadRequest(), Send(not_found), CloseConnection()}, not_found},
      {"header one byte at a time",
       "127.0.0.1",
       {ReadRequest(), SendByteByByte(header), Send("body"), CloseConnection()},
       header + "body"},
      {"body with zero bytes and its own header end",
       "127.0.0.1",
       {ReadRequest(), Send(header + odd_body), CloseConnection()},
       header + odd_body},
      // What came before the reset is kept; the loop ends at the failed receive.
      {"reset in the body",
       "127.0.0.1",
       {ReadRequest(), Send(header + PatternBytes(1000)), Reset()},
       header + PatternBytes(1000)},
      {"endless body stops at the cap", "127.0.0.1", {ReadRequest(), SendEndlessly()}, ""},
      {"refused", "127.0.0.1", {}, ""},
      {"name that does not resolve", "no-such-host.invalid", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ScriptedPeer> peer;
    if (!c.script.empty()) {
      peer = std::make_unique<ScriptedPeer>(c.script, kHttpPort);
      ASSERT_TRUE(peer->listening());
    }
    const std::string answer = HttpGet(c.host, "/a/b.jpg");
    // Sizes are compared first, so a mismatch reports two numbers. The byte comparison is a plain
    // boolean, so long binary answers are not printed.
    EXPECT_EQ(answer.size(), c.expected_answer.size());
    EXPECT_TRUE(answer == c.expected_answer);
    if (peer) {
      EXPECT_EQ(peer->Request(), "GET /a/b.jpg HTTP/1.0\r\nHost: " + c.host +
                                     "\r\nUser-Agent: Velmora Scraper\r\n\r\n");
    }
  }
}

}  // namespace
}  // namespace pixnib
