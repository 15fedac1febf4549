#include "internal/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/errors/errors.h"

namespace imgferry::internal::gofmt {
namespace {

TEST(Quote, MatchesStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // Expected values are what Go's strconv.Quote returns.
  std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"h\xc3\xa9llo \xe2\x98\xba", "\"h\xc3\xa9llo \xe2\x98\xba\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteToASCII("h\xc3\xa9"), R"("h\u00e9")");
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b"};
  std::vector<Case> cases = {
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%q", "a b"), R"("a b")"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%[2]s %[1]s %[2]s", "a", "b"), "b a b"},
      {Sprintf("Missing command '%[1]s COMMAND'\nTry '%[1]s --help'", "imgferry"),
       "Missing command 'imgferry COMMAND'\nTry 'imgferry --help'"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), R"(["a" "b"])"},
      {Sprintf("%#v", list), R"([]string{"a", "b"})"},
      {Sprintf("%#v", "x"), R"("x")"},
      {Sprintf("%v %v %v", 1.5, 1e6, 100000.0), "1.5 1e+06 100000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%c", 0x263a), "\xe2\x98\xba"},
      {Sprintf("%s", errors::Error("boom")), "boom"},
      {Sprintf("%8.3f|%-8s|", 2.5, "ab"), "   2.500|ab      |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Records and maps as the template engine hands them over.
Arg record(std::string type, std::vector<std::pair<std::string, Arg>> fields) {
  Arg a;
  a.type = Arg::Type::Struct;
  a.goType = std::move(type);
  for (auto& [n, v] : fields) {
    a.names.push_back(n);
    a.list.push_back(v);
  }
  return a;
}

Arg stringMap(std::vector<std::pair<std::string, Arg>> entries, bool nil = false) {
  Arg a = record("map[string]string", std::move(entries));
  a.type = Arg::Type::Map;
  a.nilComposite = nil;
  return a;
}

TEST(Sprintf, GoVerbsOfRecordsMapsAndTypes) {
  struct Case {
    std::string got, want;
  };
  const Arg rec = record("main.R", {{"Name", "x"}, {"Size", 7}, {"Tags", std::vector<std::string>{"a"}}});
  const Arg labels = stringMap({{"a", "1"}, {"b", "2"}});
  Arg nilPtr;
  nilPtr.goType = "*main.R";
  // Expected values are what Go's fmt prints for the same values.
  std::vector<Case> cases = {
      {Sprintf("%v", rec), "{x 7 [a]}"},
      {Sprintf("%+v", rec), "{Name:x Size:7 Tags:[a]}"},
      {Sprintf("%#v", rec), R"(main.R{Name:"x", Size:7, Tags:[]string{"a"}})"},
      {Sprintf("%v|%+v", labels, labels), "map[a:1 b:2]|map[a:1 b:2]"},
      {Sprintf("%#v", labels), R"(map[string]string{"a":"1", "b":"2"})"},
      {Sprintf("%v|%#v", stringMap({}, true), stringMap({}, true)), "map[]|map[string]string(nil)"},
      {Sprintf("%v|%#v|%T", nilPtr, nilPtr, nilPtr), "<nil>|(*main.R)(nil)|*main.R"},
      {Sprintf("%T|%T|%T|%T|%T", rec, labels, 1, "s", Arg()), "main.R|map[string]string|int|string|<nil>"},
      {Sprintf("%10T|%.3T", 1.5, "abcdef"), "   float64|str"},
      {Sprintf("%+v|%+d|%#v|%#v", 3, 3, uint64_t{255}, -3), "3|+3|0xff|-3"},
      {Sprintf("%U|%#U|%#U|%.6U|%08U|%-8U|", 0x41, 0x263a, 0x7f, 0x41, 0x41, 0x41),
       "U+0041|U+263A '\xe2\x98\xba'|U+007F|U+000041|  U+0041|U+0041  |"},
      {Sprintf("%U", -1), "U+FFFFFFFFFFFFFFFF"},
      {Sprintf("%U", "x"), "%!U(string=x)"},
      {Sprintf("%O|%#O|%O|%+O|%o|%#o", 8, 8, -8, 8, 8, 8), "0o10|0o010|-0o10|+0o10|10|010"},
      {Sprintf("%x|%4d|%q", rec, std::vector<int>{1, 22}, labels), "{78 7 [61]}|[   1   22]|map[\"a\":\"1\" \"b\":\"2\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, StopsBeyondTheLimit) {
  std::string big(1000, 'x');
  std::vector<Arg> args(10, Arg::Borrow(big));
  std::string full = SprintfArgs("%s%s%s%s%s%s%s%s%s%s", args);
  EXPECT_EQ(full.size(), 10000u);
  // Formatting stops once the text is longer than the limit: the result
  // then exceeds it by less than one operand.
  std::string cut = SprintfArgs("%s%s%s%s%s%s%s%s%s%s", args, nullptr, 2500);
  EXPECT_EQ(cut.size(), 3000u);
  EXPECT_EQ(SprintfArgs("%s%s", {args[0], args[1]}, nullptr, 2000).size(), 2000u);
  // Operands left over are reported only up to the limit, too.
  std::string extra = SprintfArgs("%s", args, nullptr, 2500);
  EXPECT_GT(extra.size(), 2500u);
  EXPECT_LT(extra.size(), 3100u);
}

TEST(Sprintf, WidthAndPrecisionFromArguments) {
  struct Case {
    std::string got, want;
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<Case> cases = {
      {Sprintf("%*d|", 4, 7), "   7|"},
      {Sprintf("%*d|", -4, 7), "7   |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", uint64_t{3}, 7), "  7"},
      // Beyond a million either way the argument is refused, not obeyed:
      // a format from outside must not be able to ask for gigabytes.
      {Sprintf("%*d", 1000001, 7), "%!(BADWIDTH)7"},
      {Sprintf("%*d", int64_t{2000000000}, 7), "%!(BADWIDTH)7"},
      {Sprintf("%*d", int64_t{-2147483648}, 7), "%!(BADWIDTH)7"},
      {Sprintf("%*d", kMin, 7), "%!(BADWIDTH)7"},
      {Sprintf("%*d", int64_t{9000000000000000000}, 7), "%!(BADWIDTH)7"},
      {Sprintf("%.*d", int64_t{4294967298}, 7), "%!(BADPREC)7"},
      {Sprintf("%.*s", -1, "abc"), "%!(BADPREC)abc"},
      {Sprintf("%*d", "x", 7), "%!(BADWIDTH)7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Sprintf("%*d", 1000000, 7).size(), 1000000u);
}

TEST(Sprintf, LargePrecisionsAreCheap) {
  // Zero padding of integers is linear in the precision: a template may
  // ask for the largest one on every call.
  std::string s = Sprintf("%.1000000d|%.1000000x|%-.5d", 42, 255, -7);
  ASSERT_EQ(s.size(), 1000000u + 1 + 1000000u + 1 + 6u);
  EXPECT_EQ(s.substr(999990, 10), "0000000042");
  EXPECT_EQ(s.substr(s.size() - 11), "00ff|-00007");
  EXPECT_EQ(Sprintf("%.99999999999d", 1).size(), 1000000u);  // precision held at a million
}

TEST(FormatFloatShortest, GoForms) {
  EXPECT_EQ(FormatFloatShortest(0.1), "0.1");
  EXPECT_EQ(FormatFloatShortest(123456789), "1.23456789e+08");
  EXPECT_EQ(FormatFloatShortest(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatShortest(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatShortest(-2), "-2");
}

}  // namespace
}  // namespace imgferry::internal::gofmt
