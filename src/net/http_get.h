// One HTTP/1.0 GET to port 80: the whole answer, header included, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace pixnib {

// Answers grow no further than this; an answer over the cap counts as empty.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// Empty on any failure, and when host or path holds a byte below 33 or the byte 127.
std::string HttpGet(std::string_view host, std::string_view path);

}  // namespace pixnib
