// The command line: the tail after the program's name, its fields, and the numbers in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "thumb/thumb_job.h"

namespace pixnib {

// argv[1..] joined with one space each, to be cut again at every space by TextField: a name
// cannot hold a space (kept on purpose: see doc/compatibility.md).
std::string CommandTail(int argc, const char* const* argv);

// The n-th field (from 1) of `text` cut at every occurrence of the non-empty `delimiter`; empty
// past the last field.
std::string TextField(std::string_view text, std::string_view delimiter, int64_t n);

// The number a field spells, 0 when it spells none: the decimal form (sign, digits, one point,
// exponent E/e/D/d) or the "&" radix forms (&H hex, &O/&Q octal, &B binary, & + digit octal).
long double TextToNumber(std::string_view text);

// Rounds half to even; values outside lo..hi (or beyond 32 bits) give the default.
int32_t NumberToMember(long double value, int32_t lo, int32_t hi, int32_t default_value);

// The job the tail asks for, or nullopt when the usage text is due (field 1 or 2 empty).
std::optional<ThumbJob> ParseThumbJob(std::string_view tail);

// Whether fields 1 and 2 of the tail that CommandTail joins are both non-empty (ParseThumbJob then
// gives a job), told without allocating: for a start-up that has no memory.
bool NamesBothGiven(int argc, const char* const* argv);

}  // namespace pixnib
