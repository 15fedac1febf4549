/*
 * Pins the exact bytes that Marshal, MarshalIndent, Encode and QuoteString write, and what Parse
 * and ParseUnordered accept, replace or refuse. The writing tests build a Value in a chosen member
 * order and compare the whole output, so a changed escape, number form or blank fails them. The
 * parsing tests look at decoded values or marshal the result again, which ties reader and writer
 * together. Failures are checked through ErrorKind::Syntax and parts of the message.
 */
#include "internal/json/json.h"

#include <cstdint>
#include <limits>

#include "tests/testutil/testutil.h"

namespace imgferry::internal::json {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;

TEST(JSONMarshal, EscapesStringsLikeGo) {
  Value v;
  v["html"] = "<a href=\"x\">&amp;</a>";
  v["seps"] = "x\u2028y\u2029z";
  // The literals are split because a hex escape takes in every hex digit after it: "\xffb" would
  // be read as one escape.
  v["bad"] = std::string("a\xff" "b\xc3" "c");  // a lone 0xff and a truncated sequence
  v["ctl"] = std::string("\x01\x1f\t\n\r\b\f\\/\x7f", 10);
  // The length is needed because a plain C string would end at the NUL byte.
  v["nul"] = std::string("a\0b", 3);
  v["utf8"] = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3";
  EXPECT_EQ(Marshal(v),
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"seps\":\"x\\u2028y\\u2029z\","
            "\"bad\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\","
            "\"ctl\":\"\\u0001\\u001f\\t\\n\\r\\b\\f\\\\/\x7f\","
            "\"nul\":\"a\\u0000b\","
            "\"utf8\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3\"}");
}

// "z" comes before "a<b" in the output, so neither sorting nor escaping may move a key.
TEST(JSONMarshal, KeysAreEscapedAndKeepInsertionOrder) {
  Value v;
  v["z"] = 1;
  v["a<b"] = 2;
  v["m"] = 3;
  EXPECT_EQ(Marshal(v), "{\"z\":1,\"a\\u003cb\":2,\"m\":3}");
}

// Floats take the exponent form from 1e21 upward and below 1e-6: 1e20 is written out in digits,
// and 1e-7 gets an exponent without a padding zero. A whole float such as 3.0 loses its fraction,
// and -0.0 keeps its sign.
TEST(JSONMarshal, Scalars) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(0.1), "0.1"},
      {Value(-0.0), "-0"},
      {Value(0.0), "0"},
      {Value(123456789.125), "123456789.125"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(-1.5e22), "-1.5e+22"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.2345678e-10), "1.2345678e-10"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(""), "\"\""},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Marshal(c.v), c.want);
    // Scalars and empty containers have nothing to put on a line of its own, so indenting must not
    // change them.
    EXPECT_EQ(MarshalIndent(c.v, "", "    "), c.want);
  }
}

TEST(JSONMarshal, CompactNested) {
  Value v;
  // The array and object factories are spelled out because nlohmann-json turns a braced list of
  // string-keyed pairs into an object by itself.
  v["a"] = Value::array({1, Value::object({{"b", Value::array()}})});
  v["c"] = Value::object();
  // Indexing a null value with a key makes it an object, so "d" needs no explicit Value::object().
  v["d"]["e"] = nullptr;
  EXPECT_EQ(Marshal(v), "{\"a\":[1,{\"b\":[]}],\"c\":{},\"d\":{\"e\":null}}");
}

TEST(JSONMarshalIndent, FourSpacesNested) {
  Value v;
  v["a"] = Value::array({1, Value::object({{"b", Value::array()}})});
  v["c"] = Value::object();
  v["d"]["e"] = nullptr;
  v["f"] = Value::array({"x<y", 2.5});
  EXPECT_EQ(MarshalIndent(v, "", "    "),
            "{\n"
            "    \"a\": [\n"
            "        1,\n"
            "        {\n"
            "            \"b\": []\n"
            "        }\n"
            "    ],\n"
            "    \"c\": {},\n"
            "    \"d\": {\n"
            "        \"e\": null\n"
            "    },\n"
            "    \"f\": [\n"
            "        \"x\\u003cy\",\n"
            "        2.5\n"
            "    ]\n"
            "}");
}

// The first line carries no prefix because no newline comes before it. After each newline the
// prefix is written once and then the indent once per level, so the numbers at depth two follow
// ">\t\t".
TEST(JSONMarshalIndent, PrefixFollowsEveryNewlineOnly) {
  Value v;
  v["x"] = Value::array({1, 2});
  EXPECT_EQ(MarshalIndent(v, ">", "\t"), "{\n>\t\"x\": [\n>\t\t1,\n>\t\t2\n>\t]\n>}");
  // An empty indent still breaks lines; only an absent Indent gives the compact form.
  EXPECT_EQ(MarshalIndent(Value::array({true}), "# ", ""), "[\n# true\n# ]");
}

TEST(JSONEncode, WithoutHTMLEscaping) {
  Value v;
  v["l"] = "a<b>&c\u2028";
  // Indent is left unset here, which selects compact output.
  EXPECT_EQ(Encode(v, {.EscapeHTML = false}), "{\"l\":\"a<b>&c\\u2028\"}");
  EXPECT_EQ(Encode(v, {.EscapeHTML = false, .Indent = "  "}), "{\n  \"l\": \"a<b>&c\\u2028\"\n}");
}

TEST(JSONQuoteString, Escapes) {
  EXPECT_EQ(QuoteString("a\"b<\n"), "\"a\\\"b\\u003c\\n\"");
  EXPECT_EQ(QuoteString(""), "\"\"");
}

TEST(JSONParse, RoundTripKeepsMemberOrderAndNumbers) {
  // The document is already in the writer's own form, with "<" escaped and no blanks, so it must
  // come back byte for byte. The two integers are the largest uint64 and the smallest int64, which
  // would lose digits if read as doubles.
  const std::string doc =
      "{\"schemaVersion\":2,\"z\":\"\\u003c\",\"a\":[18446744073709551615,-9223372036854775808,1.5,"
      "true,null],\"m\":{}}";
  auto v = Parse(doc);
  ASSERT_OK(v);
  EXPECT_EQ(Marshal(*v), doc);
  EXPECT_EQ((*v)["z"], "<");
}

TEST(JSONParse, WhitespaceAroundDocumentIsFine) {
  auto v = Parse(" \n\t{\"a\": 1}\n ");
  ASSERT_OK(v);
  EXPECT_EQ(Marshal(*v), "{\"a\":1}");
}

TEST(JSONParse, InvalidUTF8InStringsBecomesReplacementCharacter) {
  auto v = Parse(std::string("{\"a\":\"x\xffy\"}"));
  ASSERT_OK(v);
  EXPECT_EQ((*v)["a"], "x\xef\xbf\xbdy");
}

TEST(JSONParse, UnpairedSurrogateEscapesBecomeReplacementCharacter) {
  struct Case {
    std::string doc;
    std::string want;  // the decoded string
  };
  const Case cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\uDC00x")", "\xef\xbf\xbdx"},
      {R"("a\ud800\u0041")", "a\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a proper pair is kept
      {R"("\\ud800")", "\\ud800"},                  // an escaped backslash, not an escape
      {"\"\\ud800\xff\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // together with invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = Parse(c.doc);
    ASSERT_OK(v);
    EXPECT_EQ(*v, c.want);
    // The same literal is wrapped as a member value so that ParseUnordered is held to the same
    // result.
    auto u = ParseUnordered("{\"k\":" + c.doc + "}");
    ASSERT_OK(u);
    EXPECT_EQ((*u)["k"], c.want);
  }
  // Outside strings the text is still a syntax error.
  EXPECT_THAT(Parse(R"(\ud800)"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(Parse(R"("\ud80")"), ErrorIs(ErrorKind::Syntax));
}

TEST(JSONParse, SyntaxErrors) {
  const char* cases[] = {
      "",
      "{",
      "{\"a\":1}x",
      "{\"a\":1} {}",
      "[1,]",
      "{'a':1}",
      "nul",
      "\xff",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto v = Parse(c);
    EXPECT_THAT(v, ErrorIs(ErrorKind::Syntax));
    EXPECT_THAT(v, ErrorText(HasSubstr("invalid JSON: ")));
    EXPECT_THAT(ParseUnordered(c), ErrorIs(ErrorKind::Syntax));
  }
}

TEST(JSONParse, ErrorSaysWhere) {
  // On the second line two blanks and "1" fill columns 1 to 3, so the stray "x" is at column 4.
  EXPECT_THAT(Parse("{\"a\":\n  1x}"), ErrorText(HasSubstr("line 2, column 4")));
  EXPECT_THAT(Parse("{\"a\":1} trailing"), ErrorText(HasSubstr("expected end of input")));
}

// Shows only that the limit lies between 500 and 20000 levels; the exact value is not fixed here.
TEST(JSONParse, RefusesAbsurdNesting) {
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_THAT(Parse(deep), ErrorText(HasSubstr("exceeded max depth")));
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_OK(Parse(ok));
  // Brackets inside strings do not count.
  EXPECT_OK(Parse("\"" + std::string(20000, '[') + "\""));
}

TEST(JSONParseUnordered, SortsKeys) {
  auto v = ParseUnordered("{\"b\":1,\"a\":2}");
  ASSERT_OK(v);
  // nlohmann::json keeps its members in a std::map, so "a" comes first although the document
  // starts with "b".
  EXPECT_EQ(v->begin().key(), "a");
}

}  // namespace
}  // namespace imgferry::internal::json
