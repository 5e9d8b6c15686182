/*
 * Pins down the command-line reading with tables of cases, each failure named by SCOPED_TRACE with
 * its input. Numbers are read by TextToNumber into a long double and only then ranged by
 * NumberToMember, so one table follows each text through both steps. The tail of the command line
 * is split into fields on single spaces, which the field, tail and job tests fix exactly, down to
 * empty fields and names with spaces in them. NamesBothGiven is checked against the full parse
 * rather than against a table of its own.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixnib {
namespace {

using namespace std::string_view_literals;

// Overflowing exponents read as an infinity of the right sign, which both ranges must turn into
// their defaults.
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// One input with what each stage makes of it, so a single table checks the reader and both ranges
// together.
struct NumberCase {
  std::string_view text;
  long double value;  // what TextToNumber reads
  int32_t side;       // as a width or height: 1..2048, default 150
  int32_t quality;    // as a quality: 1..100, default 80
};

// Worked examples: "99.5" rounds half to even to 100, inside both ranges; "2048.5" rounds to 2048,
// a valid side but above quality's 100, so quality falls back to 80; "0.5" rounds to 0, below 1,
// so both take their defaults. A radix form past 64 bits reads as 0 rather than a clipped value,
// and a digit outside the radix just ends the number, as "&178" gives 15.
TEST(CommandLineTest, NumbersAndMembers) {
  const NumberCase cases[] = {
      // Rounding goes to the even neighbour; the range test comes after it.
      {"2048.5", 2048.5L, 2048, 80},
      {"99.5", 99.5L, 100, 100},
      {"100.4", 100.4L, 100, 100},
      {"2.5", 2.5L, 2, 2},
      {"3.5", 3.5L, 4, 4},
      {"0.5", 0.5L, 150, 80},
      {".5", 0.5L, 150, 80},
      {"1.49999", 1.49999L, 1, 1},
      {"0", 0.0L, 150, 80},
      {"-5", -5.0L, 150, 80},
      {"2049", 2049.0L, 150, 80},
      {"101", 101.0L, 101, 80},
      {"4294967396", 4294967396.0L, 150, 80},
      {"2147483648", 2147483648.0L, 150, 80},
      // Where the number ends.
      {"7x", 7.0L, 7, 7},
      {"abc", 0.0L, 150, 80},
      {"", 0.0L, 150, 80},
      {"1.2.3", 1.2L, 1, 1},
      {"+12", 12.0L, 12, 12},
      {"--12", 0.0L, 150, 80},
      {"+-12", 0.0L, 150, 80},
      {"-", 0.0L, 150, 80},
      {".", 0.0L, 150, 80},
      {"12-3", 12.0L, 12, 12},
      {"0012", 12.0L, 12, 12},
      // Only space, tab and line feed are skipped in front.
      {" \t\n12", 12.0L, 12, 12},
      {"\r12", 0.0L, 150, 80},
      {"12\r", 12.0L, 12, 12},
      // Exponents.
      {"1e3", 1000.0L, 1000, 80},
      {"1E3", 1000.0L, 1000, 80},
      {"1d2", 100.0L, 100, 100},
      {"1D+2", 100.0L, 100, 100},
      {"250e-1", 25.0L, 25, 25},
      {".5e1", 5.0L, 5, 5},
      {"5.e1", 50.0L, 50, 50},
      {"5e", 5.0L, 5, 5},
      {"5e+", 5.0L, 5, 5},
      {"5d-x", 5.0L, 5, 5},
      {"5e2.5", 500.0L, 500, 80},
      {"e5", 0.0L, 150, 80},
      {".e5", 0.0L, 150, 80},
      {"-e5", 0.0L, 150, 80},
      {"1e99999", kInf, 150, 80},
      {"-1e99999", -kInf, 150, 80},
      {"1e-99999", 0.0L, 150, 80},
      {"1e999999999999999999999999", kInf, 150, 80},
      // Correctly rounded beyond the exactly held powers of ten too, down to subnormals.
      {"123456789012345678e-60", 123456789012345678e-60L, 150, 80},
      {"3.14159265358979323e100", 3.14159265358979323e100L, 150, 80},
      {"1.18973149535723176e4932", 1.18973149535723176e4932L, 150, 80},
      {"1.18973149535723177e4932", kInf, 150, 80},
      {"9e-4950", 9e-4950L, 150, 80},
      {"1e-4940", 1e-4940L, 150, 80},
      // Only the first 18 significant digits count exactly; the rest only for the magnitude.
      {"12345678901234567890", 12345678901234567800.0L, 150, 80},
      {"2048.5000000000000009", 2048.5L, 2048, 80},
      {"1000000000000000000000e-19", 100.0L, 100, 100},
      {"0.000000000000000000000000000000064e33", 64.0L, 64, 64},
      {"00000000000000000000000000064", 64.0L, 64, 64},
      // Radix forms: unsigned, up to 64 bits.
      {"&H100", 256.0L, 256, 80},
      {"&hfF", 255.0L, 255, 80},
      {"&O17", 15.0L, 15, 15},
      {"&o17", 15.0L, 15, 15},
      {"&Q17", 15.0L, 15, 15},
      {"&q17", 15.0L, 15, 15},
      {"&17", 15.0L, 15, 15},
      {"&178", 15.0L, 15, 15},
      {"&B101", 5.0L, 5, 5},
      {"&b1021", 2.0L, 2, 2},
      {"\t&H10", 16.0L, 16, 16},
      {"&9", 0.0L, 150, 80},
      {"&x1", 0.0L, 150, 80},
      {"&", 0.0L, 150, 80},
      {"&H", 0.0L, 150, 80},
      {"&Hg", 0.0L, 150, 80},
      {"&H-1", 0.0L, 150, 80},
      {"-&H10", 0.0L, 150, 80},
      {"& H10", 0.0L, 150, 80},
      {"&HFFFFFFFFFFFFFFFF", 18446744073709551615.0L, 150, 80},
      {"&H10000000000000000", 0.0L, 150, 80},
      {"&H00000000000000000064", 100.0L, 100, 100},
      {"&O1777777777777777777777", 18446744073709551615.0L, 150, 80},
      {"&O2000000000000000000000", 0.0L, 150, 80},
      {"&B1111111111111111111111111111111111111111111111111111111111111111", 18446744073709551615.0L,
       150, 80},
      {"&B11111111111111111111111111111111111111111111111111111111111111111", 0.0L, 150, 80},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    const long double value = TextToNumber(c.text);
    EXPECT_EQ(value, c.value);
    // Equality treats -0.0 and +0.0 as one value, so the sign bit is compared separately.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    // The same value is ranged twice with the job's own limits and defaults: 1..2048 with 150 for
    // a side, 1..100 with 80 for quality.
    EXPECT_EQ(NumberToMember(value, 1, 2048, 150), c.side);
    EXPECT_EQ(NumberToMember(value, 1, 100, 80), c.quality);
  }
}

// NaN compares false with every bound, so it must fall to the default rather than pass the range
// test.
TEST(CommandLineTest, NotANumberGivesTheDefault) {
  EXPECT_EQ(NumberToMember(std::numeric_limits<long double>::quiet_NaN(), 1, 2048, 150), 150);
}

// Fields are numbered from 1 and split at every occurrence, so two delimiters in a row make an
// empty field: "a  b" gives "a", "", "b". A count of 0 or past the last field gives an empty
// field, quotes are not honoured, a tab is not a delimiter, and an empty delimiter leaves the
// whole text as field 1.
TEST(CommandLineTest, TextField) {
  struct Case {
    std::string_view text;
    std::string_view delimiter;
    int64_t n;
    std::string_view field;
  };
  const Case cases[] = {
      {"a b c", " ", 1, "a"},
      {"a b c", " ", 3, "c"},
      {"a b c", " ", 4, ""},
      {"a b c", " ", std::numeric_limits<int64_t>::max(), ""},
      {"a b c", " ", 0, ""},
      {"abc", " ", 1, "abc"},
      {"", " ", 1, ""},
      {"", " ", 2, ""},
      {"a  b", " ", 2, ""},
      {"a  b", " ", 3, "b"},
      {"a b ", " ", 2, "b"},
      {"a b ", " ", 3, ""},
      {" a", " ", 1, ""},
      {"a\tb c", " ", 1, "a\tb"},
      {"\"my pic.jpg\" out", " ", 2, "pic.jpg\""},
      // Occurrences are found left to right and never overlap.
      {"aaa", "aa", 1, ""},
      {"aaa", "aa", 2, "a"},
      {"aaaaa", "aa", 3, "a"},
      {"xAbyabz", "ab", 1, "xAby"},
      {"xAbyabz", "ab", 2, "z"},
      {"a\0b c"sv, " ", 1, "a\0b"sv},
      {"example.com/pics/a.gif", "/", 1, "example.com"},
      {"a b", "", 1, "a b"},
      {"a b", "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" / \"" << c.delimiter << "\" #" << c.n);
    EXPECT_EQ(TextField(c.text, c.delimiter, c.n), c.field);
  }
}

// Arguments after argv[0] are joined with one space each and empty ones are kept, so an empty
// argument leaves two spaces in a row; an argc of 0 or 1 gives an empty tail.
TEST(CommandLineTest, CommandTailJoinsArguments) {
  const char* const none[] = {"pixnib", nullptr};
  const char* const two[] = {"pixnib", "in.jpg", "out.jpg", nullptr};
  const char* const spaced[] = {"pixnib", "my pic.jpg", "", "out.jpg", nullptr};
  EXPECT_EQ(CommandTail(1, none), "");
  EXPECT_EQ(CommandTail(0, none), "");
  EXPECT_EQ(CommandTail(3, two), "in.jpg out.jpg");
  EXPECT_EQ(CommandTail(4, spaced), "my pic.jpg  out.jpg");
}

// Told without building the tail, for a start-up without memory: the same answer as parsing it.
TEST(CommandLineTest, NamesBothGivenAgreesWithTheParse) {
  // Cases on the edge of two names given: empty arguments, spaces at the ends of an argument, and
  // both names in one argument, each of which shifts the joined tail's fields.
  const std::vector<std::vector<const char*>> kArgvs = {
      {"pixnib"},
      {"pixnib", ""},
      {"pixnib", "in.jpg"},
      {"pixnib", "in.jpg", ""},
      {"pixnib", "", "out.jpg"},
      {"pixnib", "in.jpg", "out.jpg"},
      {"pixnib", "in.jpg out.jpg"},
      {"pixnib", "in.jpg ", "out.jpg"},
      {"pixnib", " in.jpg", "out.jpg"},
      {"pixnib", "in.jpg", "out.jpg", ""},
      {"pixnib", "in.jpg", "out.jpg ", "40"},
      {"pixnib", "in.jpg", " out.jpg"},
      {"pixnib", "a b", "c"},
      {"pixnib", "in.jpg", "", "", "out.jpg"},
  };
  for (const auto& argv : kArgvs) {
    const int argc = static_cast<int>(argv.size());
    const std::string tail = CommandTail(argc, argv.data());
    SCOPED_TRACE('"' + tail + '"');
    EXPECT_EQ(NamesBothGiven(argc, argv.data()), ParseThumbJob(tail).has_value());
  }
}

// The tail is split on single spaces: fields 1 and 2 are the names, 3 to 5 the width, height and
// quality, and later fields are ignored. An empty first or second field gives no job, so a leading
// space or two spaces between the names fail. An empty number field takes its default: "in out
// 300" has fields "in", "out", "", "300", giving width 150 and height 300.
TEST(CommandLineTest, ParseThumbJob) {
  struct Case {
    std::string_view tail;
    std::optional<ThumbJob> job;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"in.jpg", std::nullopt},
      {"in.jpg ", std::nullopt},
      {"in.jpg  out.jpg", std::nullopt},
      {" in.jpg out.jpg", std::nullopt},
      {"in.jpg out.jpg", ThumbJob{"in.jpg", "out.jpg", 150, 150, 80}},
      {"in.jpg out.jpg ", ThumbJob{"in.jpg", "out.jpg", 150, 150, 80}},
      {"\"my pic.jpg\" out.jpg", ThumbJob{"\"my", "pic.jpg\"", 150, 150, 80}},
      {"IN.JPG\tx Out.Jpg", ThumbJob{"IN.JPG\tx", "Out.Jpg", 150, 150, 80}},
      {"http://h/p.gif o.jpg", ThumbJob{"http://h/p.gif", "o.jpg", 150, 150, 80}},
      {"in out 200", ThumbJob{"in", "out", 200, 150, 80}},
      {"in out  300", ThumbJob{"in", "out", 150, 300, 80}},
      {"in out 0 2049 101", ThumbJob{"in", "out", 150, 150, 80}},
      {"in out 2048.5 99.5 100.4", ThumbJob{"in", "out", 2048, 100, 100}},
      {"in out 1e3 &H100 7x", ThumbJob{"in", "out", 1000, 256, 7}},
      {"in out abc -5 .5", ThumbJob{"in", "out", 150, 150, 80}},
      {"in out 4294967396", ThumbJob{"in", "out", 150, 150, 80}},
      {"in out 1 2048 100 7 junk", ThumbJob{"in", "out", 1, 2048, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.tail << '"');
    const std::optional<ThumbJob> job = ParseThumbJob(c.tail);
    // ASSERT rather than EXPECT: on a mismatch the test stops, so the dereferences below never
    // touch an empty optional.
    ASSERT_EQ(job.has_value(), c.job.has_value());
    if (!job) continue;
    EXPECT_EQ(job->input_name, c.job->input_name);
    EXPECT_EQ(job->output_name, c.job->output_name);
    EXPECT_EQ(job->width, c.job->width);
    EXPECT_EQ(job->height, c.job->height);
    EXPECT_EQ(job->quality, c.job->quality);
  }
}

}  // namespace
}  // namespace pixnib
