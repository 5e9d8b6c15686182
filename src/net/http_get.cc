/*
 * Screens request text byte by byte, and runs the whole GET exchange over a freshly made TCP
 * stream.
 */
#include "net/http_get.h"

#include "net/tcp_stream.h"

namespace pixnib {

bool IsRequestSafe(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte == 127) return false;
  }
  return true;
}

std::string HttpGet(std::string_view host, std::string_view path) {
  TcpStream stream;
  return HttpGetOver(stream, host, path);
}

}  // namespace pixnib
