// One HTTP/1.0 GET to port 80: the whole answer, header included, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pixnib {

// Answers grow no further than this; an answer over the cap counts as empty.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;
inline constexpr uint16_t kHttpPort = 80;
inline constexpr int32_t kHttpTimeoutMs = 5500;
inline constexpr uint32_t kHttpPieceBytes = 4096;

// True when every byte may go on a request line: none below 33 (CR, LF, space, tab...) and no
// DEL, so a host or path can never add lines or fields to the request.
bool IsRequestSafe(std::string_view text);

// The exchange over any stream with TcpStream's operations (Connect, SendAll, ReceiveUpTo,
// Close). Four sends, one per request line (fixed on purpose: see doc/compatibility.md); pieces
// are gathered until the first empty one.
// Empty when host or path is not request-safe, and when the answer outgrows max_answer_bytes.
// An answer that cannot be held leaves as std::bad_alloc (the stream closes as it goes): the job
// counts it as no answer.
template <class Stream>
std::string HttpGetOver(Stream& stream, std::string_view host, std::string_view path,
                        size_t max_answer_bytes = kMaxAnswerBytes) {
  if (!IsRequestSafe(host) || !IsRequestSafe(path)) return {};
  std::string answer;
  stream.Connect(host, kHttpPort, kHttpTimeoutMs);
  // Failed sends are not looked at: the receive loop shows what came of them.
  stream.SendAll("GET " + std::string(path) + " HTTP/1.0\r\n");
  stream.SendAll("Host: " + std::string(host) + "\r\n");
  stream.SendAll("User-Agent: Velmora Scraper\r\n");
  stream.SendAll("\r\n");
  for (;;) {
    const std::string piece = stream.ReceiveUpTo(kHttpPieceBytes);
    if (piece.empty()) break;
    if (piece.size() > max_answer_bytes - answer.size()) {
      answer = std::string();
      break;
    }
    answer += piece;
  }
  stream.Close();
  return answer;
}

// HttpGetOver on a fresh TcpStream.
std::string HttpGet(std::string_view host, std::string_view path);

}  // namespace pixnib
