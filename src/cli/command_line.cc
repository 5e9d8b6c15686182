#include "cli/command_line.h"

#include <algorithm>
#include <cmath>

namespace pixnib {
namespace {

constexpr int kExactDigits = 18;
// The powers of ten a long double holds exactly: 5^27 still fits its 64-bit mantissa.
constexpr int kExactPowers = 27;
// Far beyond any long double (whose decimal exponents stop near +-4951), yet small enough that
// adding it to a digit position count cannot overflow.
constexpr int64_t kExponentCap = 100000;

constexpr int32_t kMinSide = 1;
constexpr int32_t kMinQuality = 1;
constexpr int32_t kMaxQuality = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 10^n for 0 <= n <= kExactPowers.
long double ExactPowerOfTen(int64_t n) {
  long double power = 1.0L;
  for (int64_t i = 0; i < n; ++i) power *= 10.0L;
  return power;
}

// 10^n for n >= 0 by repeated squaring; in quad precision its few roundings stay some 40 bits
// below the last bit of a long double. Past the range it is infinity.
__float128 QuadPowerOfTen(int64_t n) {
  __float128 power = 1;
  __float128 base = 10;
  for (; n > 0; n >>= 1) {
    if (n & 1) power *= base;
    base *= base;
  }
  return power;
}

// digits x 10^exponent, rounded to the nearest long double.
long double ScaleByPowerOfTen(uint64_t digits, int64_t exponent) {
  if (digits == 0) return 0.0L;
  if (exponent >= -kExactPowers && exponent <= kExactPowers) {
    // Both operands are exact, so the one operation rounds once: correctly.
    const long double value = static_cast<long double>(digits);
    return exponent >= 0 ? value * ExactPowerOfTen(exponent) : value / ExactPowerOfTen(-exponent);
  }
  const __float128 value = digits;
  if (exponent > 0) return static_cast<long double>(value * QuadPowerOfTen(exponent));
  // 10^4933 is already infinite while digits x 10^-4960 is still a long double subnormal, so a
  // large divisor is applied in two steps.
  const int64_t n = -exponent;
  const int64_t first = std::min<int64_t>(n, 4900);
  return static_cast<long double>(value / QuadPowerOfTen(first) / QuadPowerOfTen(n - first));
}

long double ReadDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t digits = 0;     // the first kExactDigits significant digits
  int significant = 0;     // how many of them are in `digits`
  int64_t exponent = 0;    // power of ten that `digits` is to be scaled by
  bool any_digit = false;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    any_digit = true;
    if (significant == 0 && c == '0') {
      if (seen_point) --exponent;  // a leading zero only shifts the point
      continue;
    }
    if (significant < kExactDigits) {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      ++significant;
      if (seen_point) --exponent;
    } else if (!seen_point) {
      ++exponent;  // a digit past the exact ones still makes the number ten times larger
    }
  }
  if (!any_digit) return 0.0L;

  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    int64_t written = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      written = std::min<int64_t>(written * 10 + (text[i] - '0'), kExponentCap);
    }
    exponent += negative_exponent ? -written : written;
  }
  // The digit positions alone can be as many as the text is long; saturate before scaling.
  exponent = std::clamp(exponent, -2 * kExponentCap, 2 * kExponentCap);
  const long double magnitude = ScaleByPowerOfTen(digits, exponent);
  return negative ? -magnitude : magnitude;
}

// The radix form, `text` starting after the "&".
long double ReadRadix(std::string_view text) {
  if (text.empty()) return 0.0L;
  unsigned bits_per_digit = 3;
  size_t i = 0;
  switch (text[0]) {
    case 'H': case 'h': bits_per_digit = 4; ++i; break;
    case 'O': case 'o': case 'Q': case 'q': ++i; break;
    case 'B': case 'b': bits_per_digit = 1; ++i; break;
    default: break;  // octal, and this character is its first digit
  }
  const unsigned radix = 1u << bits_per_digit;
  uint64_t value = 0;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = radix;
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    }
    if (digit >= radix) break;
    if (value >> (64 - bits_per_digit) != 0) return 0.0L;  // would need more than 64 bits
    value = (value << bits_per_digit) | digit;
    any_digit = true;
  }
  return any_digit ? static_cast<long double>(value) : 0.0L;
}

}  // namespace

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::string TextField(std::string_view text, std::string_view delimiter, int64_t n) {
  if (n < 1) return {};
  size_t start = 0;
  for (int64_t k = 1; k < n; ++k) {
    const size_t found = delimiter.empty() ? std::string_view::npos : text.find(delimiter, start);
    if (found == std::string_view::npos) return {};
    start = found + delimiter.size();
  }
  const size_t end = delimiter.empty() ? std::string_view::npos : text.find(delimiter, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

long double TextToNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return 0.0L;
  text.remove_prefix(first);
  if (text[0] == '&') return ReadRadix(text.substr(1));
  return ReadDecimal(text);
}

int32_t NumberToMember(long double value, int32_t lo, int32_t hi, int32_t default_value) {
  // NaN fails both comparisons; infinities and anything beyond 32 bits fall outside lo..hi, so
  // only a value that fits ever reaches the narrowing.
  const long double rounded = std::nearbyint(value);
  if (!(rounded >= lo && rounded <= hi)) return default_value;
  return static_cast<int32_t>(rounded);
}

std::optional<ThumbJob> ParseThumbJob(std::string_view tail) {
  ThumbJob job;
  job.input_name = TextField(tail, " ", 1);
  job.output_name = TextField(tail, " ", 2);
  if (job.input_name.empty() || job.output_name.empty()) return std::nullopt;
  const auto member = [tail](int64_t field, int32_t lo, int32_t hi, int32_t default_value) {
    return NumberToMember(TextToNumber(TextField(tail, " ", field)), lo, hi, default_value);
  };
  job.width = member(3, kMinSide, kMaxThumbSide, kDefaultThumbSide);
  job.height = member(4, kMinSide, kMaxThumbSide, kDefaultThumbSide);
  job.quality = member(5, kMinQuality, kMaxQuality, kDefaultThumbQuality);
  return job;
}

bool NamesBothGiven(int argc, const char* const* argv) {
  int64_t field = 1;
  size_t field_length = 0;
  bool empty_field = false;
  // Moves on at each space of the tail: the one between two arguments and those inside them.
  const auto next_field = [&] {
    empty_field = empty_field || field_length == 0;
    ++field;
    field_length = 0;
  };
  for (int i = 1; i < argc && field <= 2; ++i) {
    if (i > 1) next_field();
    for (const char* c = argv[i]; *c != '\0' && field <= 2; ++c) {
      if (*c == ' ') {
        next_field();
      } else {
        ++field_length;
      }
    }
  }
  if (field == 2) next_field();  // the tail ended in field 2
  return field > 2 && !empty_field;
}

}  // namespace pixnib
