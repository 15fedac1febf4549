/*
 * Checks the parsers and the duration formatter against tables of inputs with exact expected
 * values, error texts and error kinds. The tables lean on the edges: the limits of 64-bit and
 * 8-bit integers, misplaced underscores, missing or unknown units and bytes outside ASCII. Each
 * loop puts its input or expected text in the failure trace, so a failing row can be found. The
 * formatter's results are also parsed back.
 */
#include "internal/strconv/strconv.h"

#include <gtest/gtest.h>

#include <limits>

#include "testutil/testutil.h"

namespace imgferry::internal::strconv {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(StrconvParseBool, AcceptsExactlyTheKnownWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    auto r = ParseBool(t);
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    auto r = ParseBool(f);
    ASSERT_OK(r);
    EXPECT_FALSE(*r);
  }
  // Near misses matter here: mixed case such as "tRUE" and surrounding spaces are refused, since
  // the parser neither folds case nor trims.
  for (const char* bad : {"yes", "no", "", "tRUE", "1 ", " true", "y", "2", "fAlse"}) {
    SCOPED_TRACE(bad);
    auto r = ParseBool(bad);
    EXPECT_THAT(r, ErrorIs(ErrorKind::Syntax));
  }
  EXPECT_THAT(ParseBool("yes"), ErrorText("strconv.ParseBool: parsing \"yes\": invalid syntax"));
  // The newline must appear escaped in the message, which shows that the input is quoted rather
  // than pasted in.
  EXPECT_THAT(ParseBool("\n"), ErrorText("strconv.ParseBool: parsing \"\\n\": invalid syntax"));
}

TEST(StrconvParseInt, BasesPrefixesAndUnderscores) {
  struct Case {
    std::string in;
    int base;
    int bits;
    int64_t want;
  };
  // The base 0 rows take the base from the prefix, so "017" and "0_17" are octal, 1 * 8 + 7 = 15.
  // With an explicit base a leading zero means nothing, and "010" in base 10 is 10. The two 8-bit
  // rows sit exactly on the signed limits.
  const std::vector<Case> cases = {
      {"0", 0, 64, 0},
      {"-0", 0, 64, 0},
      {"+42", 0, 64, 42},
      {"-42", 0, 64, -42},
      {"0x1F", 0, 64, 31},
      {"0X1f", 0, 64, 31},
      {"-0x10", 0, 64, -16},
      {"0o17", 0, 64, 15},
      {"0O17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"1_000_000", 0, 64, 1000000},
      {"0x_1F", 0, 64, 31},
      {"0_17", 0, 64, 15},
      {"9223372036854775807", 0, 64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 0, 64, std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", 0, 64, std::numeric_limits<int64_t>::max()},
      {"127", 10, 8, 127},
      {"-128", 10, 8, -128},
      {"zz", 36, 64, 36 * 35 + 35},
      {"ff", 16, 64, 255},
      {"010", 10, 64, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(StrconvParseInt, Errors) {
  struct Case {
    std::string in;
    int base;
    int bits;
    std::string text;
    ErrorKind kind;
  };
  // Range failures arise in two places yet must read alike. "128" in 8 bits passes the unsigned
  // limit of 255 and fails the signed cutoff, while the long run of nines already fails in the
  // shared digit loop. Messages quote the text with its sign, as the "-_1" row shows. "08" and
  // "0b2" fail because the prefix has fixed a base too small for the digit.
  const std::vector<Case> cases = {
      {"", 0, 64, "strconv.ParseInt: parsing \"\": invalid syntax", ErrorKind::Syntax},
      {"-", 0, 64, "strconv.ParseInt: parsing \"-\": invalid syntax", ErrorKind::Syntax},
      {"x", 0, 64, "strconv.ParseInt: parsing \"x\": invalid syntax", ErrorKind::Syntax},
      {"12a", 0, 64, "strconv.ParseInt: parsing \"12a\": invalid syntax", ErrorKind::Syntax},
      {"0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax", ErrorKind::Syntax},
      {"08", 0, 64, "strconv.ParseInt: parsing \"08\": invalid syntax", ErrorKind::Syntax},
      {"0b2", 0, 64, "strconv.ParseInt: parsing \"0b2\": invalid syntax", ErrorKind::Syntax},
      {"--1", 0, 64, "strconv.ParseInt: parsing \"--1\": invalid syntax", ErrorKind::Syntax},
      {" 1", 0, 64, "strconv.ParseInt: parsing \" 1\": invalid syntax", ErrorKind::Syntax},
      // Underscores only between digits, only with base 0.
      {"_1", 0, 64, "strconv.ParseInt: parsing \"_1\": invalid syntax", ErrorKind::Syntax},
      {"1_", 0, 64, "strconv.ParseInt: parsing \"1_\": invalid syntax", ErrorKind::Syntax},
      {"1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax", ErrorKind::Syntax},
      {"-_1", 0, 64, "strconv.ParseInt: parsing \"-_1\": invalid syntax", ErrorKind::Syntax},
      {"1_000", 10, 64, "strconv.ParseInt: parsing \"1_000\": invalid syntax", ErrorKind::Syntax},
      {"9223372036854775808", 0, 64, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
       ErrorKind::InvalidArgument},
      {"-9223372036854775809", 0, 64,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range", ErrorKind::InvalidArgument},
      {"99999999999999999999999", 0, 64,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range", ErrorKind::InvalidArgument},
      {"128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range", ErrorKind::InvalidArgument},
      {"-129", 10, 8, "strconv.ParseInt: parsing \"-129\": value out of range", ErrorKind::InvalidArgument},
      {"1", 1, 64, "strconv.ParseInt: parsing \"1\": invalid base 1", ErrorKind::InvalidArgument},
      {"1", 37, 64, "strconv.ParseInt: parsing \"1\": invalid base 37", ErrorKind::InvalidArgument},
      {"1", 10, 65, "strconv.ParseInt: parsing \"1\": invalid bit size 65", ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    // Text and kind are checked separately because the kind doesn't follow from the text alone:
    // bad digits are Syntax, while limits, bases and bit sizes are InvalidArgument.
    EXPECT_THAT(r, ErrorText(c.text));
    EXPECT_THAT(r, ErrorIs(c.kind));
  }
}

TEST(StrconvParseUint, RejectsSignsAndNamesItself) {
  // The unsigned parser has no sign step, so '-' reaches the digit loop and fails there as an
  // invalid character.
  EXPECT_THAT(ParseUint("-1"), ErrorText("strconv.ParseUint: parsing \"-1\": invalid syntax"));
  auto r = ParseUint("18446744073709551615");
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::numeric_limits<uint64_t>::max());
  // One above the maximum gets past the multiplication check. The last step computes
  // 18446744073709551610 + 6, which wraps to 0 and is caught because the sum is smaller than the
  // product.
  EXPECT_THAT(ParseUint("18446744073709551616"),
              ErrorText("strconv.ParseUint: parsing \"18446744073709551616\": value out of range"));
}

TEST(StrconvParseDuration, Values) {
  using namespace std::chrono_literals;
  struct Case {
    std::string in;
    Duration want;
  };
  // In "0.1h" the fraction 1 with scale 10 gives a tenth of 3600 s, which is 6 minutes. In the row
  // with many zeros the fraction stays at 1 while the scale grows, and the tiny product truncates
  // to 0. The last row reaches the maximum only as the sum of three parts, and the minimum row
  // needs a magnitude one above that maximum.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"1.s", 1s},
      {".5s", 500ms},
      {"300ms", 300ms},
      {"-2s", -2s},
      {"+2s", 2s},
      {"90s", 90s},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1.000000001s", 1000000001ns},
      {"0.1h", 6min},
      {"1.0000000000000000000001s", 1s},  // digits past a nanosecond are dropped
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_OK(r);
    EXPECT_EQ(r->count(), c.want.count());
  }
}

TEST(StrconvParseDuration, Errors) {
  // Overflow is caught at different stages: the twenty nines while reading digits, "3000000h"
  // before multiplying by the unit, and 9223372036854775808ns only at the end, where a positive
  // result must fit. "1s2" reads its first part well and then finds no unit after the 2. In "--1s"
  // one sign is removed and the second is not a digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"bogus", "time: invalid duration \"bogus\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"3\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"3\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"--1s", "time: invalid duration \"--1s\""},
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(in);
    auto r = ParseDuration(in);
    EXPECT_THAT(r, ErrorText(text));
    // Unlike ParseInt, a duration that is too large is reported as Syntax too, so one kind covers
    // the whole table.
    EXPECT_THAT(r, ErrorIs(ErrorKind::Syntax));
  }
}

TEST(StrconvFormatDuration, ShortestForm) {
  using namespace std::chrono_literals;
  // Below a second the largest fitting unit is used, so 1100ns becomes 1.1 microseconds. From a
  // second up the smaller parts stay, as in "1h30m0s". The final two rows are the ends of the
  // range; the minimum has no positive counterpart, so its digits end in 8 rather than 7.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {-2s, "-2s"},
      {90min, "1h30m0s"},
      {61s, "1m1s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDuration(d), want);
    // Reading the text back must give the same count, so a change to the written form has to stay
    // within what ParseDuration accepts.
    auto back = ParseDuration(want);
    ASSERT_OK(back);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace imgferry::internal::strconv
