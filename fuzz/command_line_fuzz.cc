// Arbitrary bytes as the command tail: the job it gives must keep the promises the thumbnail job
// relies on without testing them again, and every field read as a number must land in range.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/command_line.h"
#include "fuzz_check.h"
#include "thumb/thumb_job.h"

using pixnib::NumberToMember;
using pixnib::ParseThumbJob;
using pixnib::TextField;
using pixnib::TextToNumber;
using pixnib::ThumbJob;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  const std::optional<ThumbJob> job = ParseThumbJob(tail);
  const std::string input = TextField(tail, " ", 1);
  const std::string output = TextField(tail, " ", 2);
  FUZZ_CHECK(job.has_value() == (!input.empty() && !output.empty()));
  if (job) {
    FUZZ_CHECK(job->input_name == input);
    FUZZ_CHECK(job->output_name == output);
    FUZZ_CHECK(job->width >= 1 && job->width <= 2048);
    FUZZ_CHECK(job->height >= 1 && job->height <= 2048);
    FUZZ_CHECK(job->quality >= 1 && job->quality <= 100);
  }

  // The whole tail as one number (radix forms, exponents, signs, points), then clamped into
  // ranges of every shape, including ones at the edges of 32 bits.
  const long double value = TextToNumber(tail);
  FUZZ_CHECK(NumberToMember(value, 1, 2048, 150) >= 1);
  FUZZ_CHECK(NumberToMember(value, 1, 2048, 150) <= 2048);
  const int32_t wide = NumberToMember(value, INT32_MIN, INT32_MAX, 7);
  FUZZ_CHECK(wide >= INT32_MIN && wide <= INT32_MAX);
  const int32_t single = NumberToMember(value, 5, 5, 5);
  FUZZ_CHECK(single == 5);
  return 0;
}
