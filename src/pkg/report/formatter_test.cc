/*
 * Runs format texts through the formatter and compares the prepared text, the rendered output and
 * the errors with expected strings. The two text functions are called directly, while rendering
 * goes through render(), which parses, executes and flushes in that order into a string stream. A
 * user format loops over its data, so the data handed to Execute is a list even when one record
 * would do. Expected columns are written as a cell followed by a counted run of blanks, which
 * makes the column width checkable by hand.
 */
#include "pkg/report/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::pkg::report {
namespace {

namespace io = internal::io;
using internal::gotemplate::Value;
using testutil::ErrorText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A doubled backslash in these literals is one typed backslash, so "\\t" stands for the two
// characters a user enters. The closing newline is added where it is missing, not doubled, and an
// empty format still becomes "\n". Blanks turn into tabs under the "table " prefix alone: "a b"
// keeps its blank, "table {{.A}} {{.B}}" does not.
TEST(ReportNormalizeFormat, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"{{.A}}", "{{.A}}\n"},
      {"{{.A}}\n", "{{.A}}\n"},
      {"{{.A}}\\t{{.B}}\\n", "{{.A}}\t{{.B}}\n"},
      {"a b", "a b\n"},
      {"table {{.A}} {{.B}}", "{{.A}}\t{{.B}}\n"},
      {"table {{.A}}\\t{{.B}}\\n", "{{.A}}\t{{.B}}\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeFormat(c.in), c.want);
  }
}

// What counts as looping over the records is a range over the dot itself, whatever blanks or trim
// marks its braces hold. A range over .Items walks a field of one record, so that format still
// gets the outer loop.
TEST(ReportEnforceRange, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"{{.A}}", "{{range .}}{{.A}}{{end -}}"},
      {"{{range .}}{{.A}}{{end}}", "{{range .}}{{.A}}{{end}}"},
      {"{{ range . }}x{{ end -}}", "{{ range . }}x{{ end -}}"},
      {"{{range .}}\nx\n{{end}}", "{{range .}}\nx\n{{end}}"},
      {"{{range .Items}}x{{end}}", "{{range .}}{{range .Items}}x{{end}}{{end -}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EnforceRange(c.in), c.want);
  }
}

Value record(std::string a, std::string b) {
  return Value::MakeStruct("test.Record", {{"A", Value::String(std::move(a))}, {"B", Value::String(std::move(b))}});
}

// The second A has 14 characters, so with two blanks of padding the aligned column is 16 wide and
// "x" is followed by 15 blanks.
Value records() { return Value::MakeList({record("x", "y"), record("longer-value-1", "z")}); }

// Returns an empty string after a parse failure, which is already reported, so Execute does not
// run without a parsed template. Flush has to come before the text is read, because aligned lines
// may still be held back until then.
std::string render(Origin origin, const std::string& format, const Value& data) {
  io::StringWriter out;
  Formatter f(out, "test");
  auto p = f.Parse(origin, format);
  EXPECT_OK(p);
  if (!p) return "";
  EXPECT_OK(f.Execute(data));
  EXPECT_OK(f.Flush());
  return out.str();
}

// Without "table " a typed \t comes out as a real tab, with it the tab becomes padding. A format
// with its own range gets the newline after its loop, so both records share one line. In the
// quoted case the fallback text has no added newline, and the line breaks come from printf.
TEST(ReportFormatter, UserFormats) {
  struct Case {
    std::string name, format, want;
  };
  const std::vector<Case> cases = {
      {"per record with newline", "{{.A}} {{.B}}", "x y\nlonger-value-1 z\n"},
      {"escapes", "{{.A}}\\t{{.B}}", "x\ty\nlonger-value-1\tz\n"},
      {"own range", "{{range .}}[{{.A}}]{{end}}", "[x][longer-value-1]\n"},
      {"table", "table {{.A}} {{.B}}", "x" + std::string(15, ' ') + "y\nlonger-value-1  z\n"},
      // Normalising would put a line break into the quoted text; the text
      // as typed is used instead.
      {"escape inside a string", "{{printf \"%s\\n\" .A}}", "x\nlonger-value-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(OriginUser, c.format, records()), c.want);
  }
}

TEST(ReportFormatter, Flags) {
  io::StringWriter out;
  Formatter user(out, "n");
  ASSERT_OK(user.Parse(OriginUser, "{{.A}}"));
  EXPECT_EQ(user.Origin, OriginUser);
  EXPECT_FALSE(user.RenderTable);
  EXPECT_FALSE(user.RenderHeaders);
  // The newline is added before the loop is wrapped around the text, so it lands inside the loop
  // and ends each record's line. The other order would give one newline for the whole list.
  EXPECT_EQ(user.Text(), "{{range .}}{{.A}}\n{{end -}}");

  Formatter table(out, "n");
  ASSERT_OK(table.Parse(OriginUser, "table {{.A}}"));
  EXPECT_TRUE(table.RenderTable);
  EXPECT_TRUE(table.RenderHeaders);
  // The prefix leaves no trace in the text, which equals that of the plain format above, so the
  // two flags are what tells a table apart.
  EXPECT_EQ(table.Text(), "{{range .}}{{.A}}\n{{end -}}");

  // A built-in format is aligned but applied to the data as it is.
  Formatter builtin(out, "n");
  ASSERT_OK(builtin.Parse(OriginBuiltin, "{{range .}}{{.A}}\\t{{.B}}\\n{{end}}"));
  EXPECT_FALSE(builtin.RenderTable);
  EXPECT_TRUE(builtin.RenderHeaders);
  // The typed \n sits inside the loop and the text ends in "{{end}}", so another newline is added
  // behind the loop. That is the empty line at the end of the output expected below.
  EXPECT_EQ(builtin.Text(), "{{range .}}{{.A}}\t{{.B}}\n{{end}}\n");
  ASSERT_OK(builtin.Execute(records()));
  ASSERT_OK(builtin.Flush());
  EXPECT_EQ(out.str(), "x" + std::string(15, ' ') + "y\nlonger-value-1  z\n\n");
}

// Both formats are broken in the typed form too, so the second parse fails as well and its error
// comes back. An unknown function is already refused by Parse, before there is data.
TEST(ReportFormatter, ParseErrorsNameTheTemplate) {
  io::StringWriter out;
  Formatter f(out, "imgferry inspect");
  EXPECT_THAT(f.Parse(OriginUser, "{{.A"), ErrorText(StartsWith("template: imgferry inspect:1:")));
  Formatter g(out, "imgferry inspect");
  EXPECT_THAT(g.Parse(OriginUser, "{{nosuchfunc .A}}"), ErrorText(HasSubstr("function \"nosuchfunc\" not defined")));
}

// A stream that is a Flusher as well, so the formatter picks it up as its own flusher. It counts
// the calls and passes the bytes on unchanged.
class flushingWriter final : public io::Writer, public Flusher {
 public:
  Result<> Write(std::span<const std::byte> data) override { return inner.Write(data); }
  Result<> Flush() override {
    flushes++;
    return Ok();
  }
  io::StringWriter inner;
  int flushes = 0;
};

TEST(ReportFormatter, FlushesAFlushableStream) {
  flushingWriter w;
  Formatter f(w, "n");
  ASSERT_OK(f.Parse(OriginUser, "{{.A}}"));
  ASSERT_OK(f.Execute(records()));
  ASSERT_OK(f.Flush());
  // One call in total means that Flush reached the stream and that Execute did not flush it by
  // itself.
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.inner.str(), "x\nlonger-value-1\n");
}

TEST(ReportFuncs, Cases) {
  // One record in the list makes the loop body run once, so each expected text is a single line.
  const Value data = Value::MakeList({Value::MakeStruct(
      "test.Data", {
                       {"L", Value::MakeList({Value::String("a"), Value::String("b"), Value::String("c")})},
                       {"S", Value::String("hello wORLD-foo_bar")},
                       {"H", Value::String("a<b&c>")},
                       {"U", Value::String("\xc3\x84pfel")},
                       {"M", Value::MakeMap({{"k", Value::String("v<w")}})},
                   })});
  struct Case {
    std::string format, want;
  };
  // The less obvious results: json leaves <, > and & as they are; title raises the letter after a
  // blank or a hyphen but not after an underscore, and does not lower the others; pad adds 2
  // blanks before and 1 after, but none to an empty text. Splitting an empty text gives one empty
  // element, hence length 1, and an empty separator splits into characters, so the two bytes of
  // the first letter of .U stay together.
  const std::vector<Case> cases = {
      {"{{join .L \", \"}}", "a, b, c\n"},
      {"{{json .M}}", "{\"k\":\"v<w\"}\n"},
      {"{{json .H}}", "\"a<b&c>\"\n"},
      {"{{json .L}}", "[\"a\",\"b\",\"c\"]\n"},
      {"{{lower .S}}", "hello world-foo_bar\n"},
      {"{{upper .S}}", "HELLO WORLD-FOO_BAR\n"},
      {"{{lower .U}}", "\xc3\xa4pfel\n"},
      {"{{upper .U}}", "\xc3\x84PFEL\n"},
      {"{{title .S}}", "Hello WORLD-Foo_bar\n"},
      {"[{{pad \"x\" 2 1}}]", "[  x ]\n"},
      {"[{{pad \"\" 2 2}}]", "[]\n"},
      {"{{split \"a,b,,c\" \",\"}}", "[a b  c]\n"},
      {"{{len (split \"\" \",\")}}", "1\n"},
      {"{{split .U \"\"}}", "[\xc3\x84 p f e l]\n"},
      {"{{split \"a::b\" \"::\"}}", "[a b]\n"},
      {"{{truncate \"abcdef\" 3}}", "abc\n"},
      {"{{truncate \"ab\" 3}}", "ab\n"},
      {"{{truncate \"abc\" 3}}", "abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(render(OriginUser, c.format, data), c.want);
  }
}

// Negative counts are valid syntax, so Parse accepts them and the failure shows up in Execute. The
// list needs one element, since the loop body, and with it the call, would not run for an empty
// list.
TEST(ReportFuncs, Errors) {
  io::StringWriter out;
  Formatter f(out, "n");
  ASSERT_OK(f.Parse(OriginUser, "{{truncate \"abc\" -1}}"));
  EXPECT_THAT(f.Execute(Value::MakeList({Value::String("x")})), ErrorText(HasSubstr("error calling truncate")));
  Formatter g(out, "n");
  ASSERT_OK(g.Parse(OriginUser, "{{pad \"abc\" -1 0}}"));
  EXPECT_THAT(g.Execute(Value::MakeList({Value::String("x")})),
              ErrorText(HasSubstr("strings: negative Repeat count")));
}

TEST(ReportFuncs, BigResultsAreRefusedBeforeTheyAreMade) {
  // Splitting a text into characters or joining many long texts could make
  // a value far larger than anything the template was given.
  const Value big = Value::String(std::string(1 << 20, 'x'));
  const Value data = Value::MakeList({Value::MakeStruct(
      "test.Data", {{"Big", big}, {"Many", Value::MakeList(internal::gotemplate::List(70, big))}})});
  // The limit is 64 MiB. Joining 70 texts of 1 MiB gives 73400320 bytes, and using .Big as
  // separator adds 69 MiB more. The split holds just 1 MiB of text but 1048576 elements, so its
  // refusal shows that more than the characters is counted.
  for (const char* format : {"{{len (split .Big \"\")}}", "{{len (join .Many \"\")}}", "{{len (join .Many .Big)}}"}) {
    SCOPED_TRACE(format);
    io::StringWriter out;
    Formatter f(out, "n");
    ASSERT_OK(f.Parse(OriginUser, format));
    auto r = f.Execute(data);
    ASSERT_FALSE(r.ok());
    // The kind has to survive the template's own wrapping of the error, so that callers can test
    // for it without reading the text.
    EXPECT_TRUE(r.error().Is(ErrorKind::TooLarge));
    EXPECT_THAT(r.error().Text(), HasSubstr("result exceeds the limit of 67108864 bytes"));
  }
  // Large results below the limit still pass: 60 texts of 1048576 bytes make 62914560, less than
  // 67108864.
  EXPECT_EQ(render(OriginUser, "{{len (split (slice .Big 0 100000) \"\")}} {{len (join (slice .Many 0 60) \"\")}}", data),
            "100000 62914560\n");
}

}  // namespace
}  // namespace imgferry::pkg::report
