// Arbitrary bytes as a download answer and as an address: the body cut and the host/path split
// must stay inside the bytes they were given and match their one-line definitions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string_view body = pixnib::CutHeader(answer);
  const size_t end_of_header = answer.find("\r\n\r\n");
  const size_t body_start =
      end_of_header != std::string::npos ? end_of_header + 4 : std::min<size_t>(3, size);
  FUZZ_CHECK(body == std::string_view(answer).substr(body_start));
  FUZZ_CHECK(body.empty() || body.data() == answer.data() + body_start);

  const pixnib::HostAndPath split = pixnib::SplitAddress(answer);
  const std::string rest = answer.substr(std::min<size_t>(7, size));
  const size_t slash = rest.find('/');
  FUZZ_CHECK(split.host == rest.substr(0, slash));
  FUZZ_CHECK(split.path == (slash == std::string::npos ? "/" : rest.substr(slash)));
  FUZZ_CHECK(pixnib::IsAddress(answer) == (answer.compare(0, 5, "http:") == 0));
  return 0;
}
