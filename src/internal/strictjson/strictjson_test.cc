/*
 * Tests the object reader through parseOuter, which fills a small record with a string, an
 * optional list and a nested object. Refusals are checked by exact message and error kind. The
 * remaining tests feed the reader or the single decoders directly, covering verbatim values, null,
 * Base64, integers, broken Unicode, deep nesting and the splitting of objects.
 */
#include "internal/strictjson/strictjson.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "testutil/testutil.h"

namespace imgferry::internal::strictjson {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

// A small record with a nested strict object, as the policy reader uses it.
struct inner {
  std::string name;
};
struct outer {
  std::string a;
  std::optional<std::vector<std::string>> list;
  inner nested;
};

// Requires exactly one member, "name": a missing key fails here, whereas parseOuter lets its
// members be left out.
Result<> parseInner(std::string_view raw, inner* out) {
  return ParanoidUnmarshalJSONObjectExactFields(raw, {{"name", String(&out->name)}});
}

Result<outer> parseOuter(std::string_view data) {
  // The decoders write into o during the parse. On failure the macro returns the error and o is
  // dropped, so a half-filled record never reaches the test.
  outer o;
  RETURN_IF_ERROR(ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> ValueDecoder {
    if (key == "a") return String(&o.a);
    if (key == "list") return Strings(&o.list);
    // This decoder runs after the resolver has returned, so it may refer to o, which outlives the
    // parse, but not to the resolver's own parameter key.
    if (key == "nested") return [&](std::string_view raw) { return parseInner(raw, &o.nested); };
    return nullptr;
  }));
  return o;
}

TEST(StrictJSON, AcceptsAWellFormedObject) {
  auto r = parseOuter(" {\"a\": \"x\\u00e9\\n\", \"list\": [\"p\", \"q\"], \"nested\": {\"name\": \"n\"}}\n\t ");
  ASSERT_OK(r);
  EXPECT_EQ(r->a, "x\xc3\xa9\n");
  ASSERT_TRUE(r->list.has_value());
  EXPECT_EQ(*r->list, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r->nested.name, "n");
  EXPECT_OK(parseOuter("{}"));
}

TEST(StrictJSON, RefusalTexts) {
  struct Case {
    std::string name, in, err;
  };
  // "EOF" is expected where the input ends between tokens of the outer object, and "unexpected
  // EOF" where it ends inside a string. A missing colon also has two texts: the reader reports it
  // for its own object, but in a nested one scanValue meets it first, before any decoder runs.
  // Nested duplicates pass that scan and are caught when parseInner reads the text again.
  std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"blank", "  \n", "EOF"},
      {"array", "[1, 2]", "JSON object expected, got \"[\""},
      {"string", "\"x\"", "JSON object expected, got \"x\""},
      {"number", "12", "JSON object expected, got \"%!s(float64=12)\""},
      {"bool", "true", "JSON object expected, got \"%!s(bool=true)\""},
      {"null", "null", "JSON object expected, got \"%!s(<nil>)\""},
      {"closing brace first", "}", "invalid character '}' looking for beginning of value"},
      {"duplicate key", "{\"a\": \"1\", \"a\": \"2\"}", "Duplicate key \"a\""},
      {"duplicate key spelt with an escape", "{\"a\": \"1\", \"\\u0061\": \"2\"}",
       "Duplicate key \"a\""},
      {"duplicate key nested", "{\"nested\": {\"name\": \"x\", \"name\": \"y\"}}",
       "Duplicate key \"name\""},
      {"unknown key", "{\"a\": \"1\", \"b\": 2}", "Unknown key \"b\""},
      {"unknown key differs only in case", "{\"A\": \"1\"}", "Unknown key \"A\""},
      {"unknown key nested", "{\"nested\": {\"name\": \"x\", \"Name\": \"y\"}}",
       "Unknown key \"Name\""},
      {"missing key nested", "{\"nested\": {}}", "Key \"name\" missing in a JSON object"},
      {"trailing object", "{\"a\": \"1\"}{}", "Unexpected data after JSON object"},
      {"trailing garbage", "{\"a\": \"1\"} x", "Unexpected data after JSON object"},
      {"trailing bracket", "{}]", "Unexpected data after JSON object"},
      {"wrong type string", "{\"a\": 1}", "json: cannot unmarshal number into Go value of type string"},
      {"wrong type object", "{\"a\": {}}", "json: cannot unmarshal object into Go value of type string"},
      {"wrong type list", "{\"list\": \"x\"}",
       "json: cannot unmarshal string into Go value of type []string"},
      {"wrong element type", "{\"list\": [\"x\", true]}",
       "json: cannot unmarshal bool into Go value of type string"},
      {"nested not an object", "{\"nested\": [1]}", "JSON object expected, got \"[\""},
      {"truncated after key", "{\"a\"", "EOF"},
      {"truncated value", "{\"a\": \"xy", "unexpected EOF"},
      {"truncated after value", "{\"a\": \"xy\"", "EOF"},
      {"missing colon", "{\"a\" \"x\"}", "expected colon after object key"},
      {"missing comma", "{\"a\": \"x\" \"b\": 1}",
       "invalid character '\"' after object key:value pair"},
      {"trailing comma", "{\"a\": \"x\",}",
       "invalid character '}' looking for beginning of object key string"},
      {"non-string key", "{1: 2}", "invalid character '1'"},
      {"bad literal", "{\"a\": nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"bad escape", "{\"a\": \"\\x\"}", "invalid character 'x' in string escape code"},
      {"control character", "{\"a\": \"\x01\"}", "invalid character '\\x01' in string literal"},
      {"bad number", "{\"a\": -x}", "invalid character 'x' in numeric literal"},
      {"bad nested syntax", "{\"nested\": {\"name\" 1}}", "invalid character '1' after object key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseOuter(c.in);
    EXPECT_THAT(r, ErrorText(c.err));
    // The kind is checked for every case, so errors from the nested parse must carry it through
    // the outer one too.
    EXPECT_THAT(r, ErrorIs(ErrorKind::JSONFormat));
  }
}

TEST(StrictJSON, DecoderErrorsPassThrough) {
  // Given a kind other than JSONFormat, so the checks below would notice if the reader wrapped or
  // relabelled a decoder's error.
  Error custom("Unexpected policy requirement type \"x\"", ErrorKind::InvalidPolicyFormat);
  auto r = ParanoidUnmarshalJSONObject("{\"k\": 1}", [&](std::string_view) -> ValueDecoder {
    return [&](std::string_view) -> Result<> { return custom; };
  });
  EXPECT_THAT(r, ErrorText(custom.Text()));
  EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidPolicyFormat));
  EXPECT_FALSE(r.error().Is(ErrorKind::JSONFormat));
}

TEST(StrictJSON, ValuesReachDecodersVerbatim) {
  std::string raw;
  std::optional<std::vector<std::string>> elems;
  ASSERT_OK(ParanoidUnmarshalJSONObject(
      "{\"r\": {\"b\":1,  \"a\":[true ,null]}, \"e\": [ {\"x\":1}, \"s\" ,2 ]}",
      [&](std::string_view key) -> ValueDecoder {
        if (key == "r") return Raw(&raw);
        if (key == "e") return RawArray(&elems);
        return nullptr;
      }));
  // The uneven spacing inside the value must survive. For the array elements below, white space
  // around each one is dropped, but the quotes of "s" stay because the texts are not decoded.
  EXPECT_EQ(raw, "{\"b\":1,  \"a\":[true ,null]}");
  ASSERT_TRUE(elems.has_value());
  EXPECT_EQ(*elems, (std::vector<std::string>{"{\"x\":1}", "\"s\"", "2"}));
}

TEST(StrictJSON, NullLeavesDestinations) {
  // All three destinations start with a value, which shows the two meanings of null: a plain
  // string is kept, while the optional ones are reset.
  std::string s = "kept";
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"x"};
  std::optional<std::string> bytes = "y";
  ASSERT_OK(ParanoidUnmarshalJSONObject("{\"s\": null, \"l\": null, \"b\": null}",
                                        [&](std::string_view key) -> ValueDecoder {
                                          if (key == "s") return String(&s);
                                          if (key == "l") return Strings(&list);
                                          if (key == "b") return Bytes(&bytes);
                                          return nullptr;
                                        }));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(list.has_value());
  EXPECT_FALSE(bytes.has_value());
}

TEST(StrictJSON, Base64) {
  struct Case {
    std::string in;
    std::string want;  // when err is empty
    std::string err;
  };
  // In the second case aGVs gives "hel" and bG8= gives "lo". The third has a JSON escape that
  // becomes a line feed before the Base64 step skips it. The offsets follow from the groups:
  // without padding the second group starts at byte 4; '*' stands at byte 3; x follows the padding
  // at byte 8; in a=== the first '=' comes after one character, too early, at byte 1.
  std::vector<Case> cases = {
      {"\"\"", "", ""},
      {"\"aGVsbG8=\"", "hello", ""},
      {"\"aGVs\\nbG8=\"", "hello", ""},
      {"\"aGVsbA==\"", "hell", ""},
      {"\"aGVsbG8\"", "", "illegal base64 data at input byte 4"},
      {"\"aGV*bG8=\"", "", "illegal base64 data at input byte 3"},
      {"\"aGVsbG8=x\"", "", "illegal base64 data at input byte 8"},
      {"\"a===\"", "", "illegal base64 data at input byte 1"},
      {"17", "", "json: cannot unmarshal number into Go value of type []uint8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<std::string> out;
    auto r = DecodeBytes(c.in, &out);
    if (c.err.empty()) {
      ASSERT_OK(r);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, c.want);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
    }
  }
}

TEST(StrictJSON, Int64) {
  int64_t v = 0;
  ASSERT_OK(DecodeInt64("-42", &v));
  EXPECT_EQ(v, -42);
  EXPECT_THAT(DecodeInt64("1.5", &v), ErrorText("json: cannot unmarshal number 1.5 into Go value of type int64"));
  EXPECT_THAT(DecodeInt64("\"1\"", &v), ErrorText("json: cannot unmarshal string into Go value of type int64"));
  // Larger than the int64_t maximum of 9223372036854775807, so strtoll sets errno; the digits
  // themselves would parse to the end.
  EXPECT_THAT(DecodeInt64("99999999999999999999", &v),
              ErrorText("json: cannot unmarshal number 99999999999999999999 into Go value of type int64"));
}

TEST(StrictJSON, InvalidUTF8AndSurrogatesBecomeReplacementCharacters) {
  std::string s;
  ASSERT_OK(DecodeString("\"a\xff\\ud800b\\ud83d\\ude00\"", &s));
  EXPECT_EQ(s, "a\xef\xbf\xbd\xef\xbf\xbd" "b\xf0\x9f\x98\x80");
}

TEST(StrictJSON, DeepNestingIsRefusedWithoutCrashing) {
  // The outer brace is consumed by the reader and does not count towards the depth, so the scan
  // gives up at bracket 10001, long before the first closing one.
  std::string deep = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  std::string raw;
  auto r = ParanoidUnmarshalJSONObject(deep, [&](std::string_view) { return Raw(&raw); });
  EXPECT_THAT(r, ErrorText("exceeded max depth"));
  std::string ok = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_OK(ParanoidUnmarshalJSONObject(ok, [&](std::string_view) { return Raw(&raw); }));
}

TEST(StrictJSON, ValueDecoderReadsStringsAsTheStringDecoderDoes) {
  // Whatever the tokenizer accepts, the tree decoder must take too, with
  // the same replacement of unpaired surrogates and invalid UTF-8.
  const std::string values[] = {R"("\ud800")", R"("x\udc00y")", "\"a\xff\"", R"(["\ud800", {"k": "\udfff"}])"};
  for (const auto& raw : values) {
    SCOPED_TRACE(raw);
    nlohmann::json tree;
    ASSERT_OK(DecodeValue(raw, &tree));
    const nlohmann::json& first = tree.is_array() ? tree[0] : tree;
    std::string str;
    ASSERT_OK(DecodeString(tree.is_array() ? R"("\ud800")" : raw, &str));
    EXPECT_EQ(first.get<std::string>(), str);
    // Equality alone would also hold if both decoders dropped the bad character, so the
    // replacement itself is looked for.
    EXPECT_NE(str.find("\xef\xbf\xbd"), std::string::npos);
  }
}

TEST(StrictJSON, ValidValueAndMembers) {
  auto v = ValidValue("  {\"a\": [1, 2], \"a\": 3} ");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "{\"a\": [1, 2], \"a\": 3}");
  // Both members named "a" are expected, in input order: this splitter keeps duplicates that
  // ParanoidUnmarshalJSONObject refuses.
  auto members = ObjectMembers(*v);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, "[1, 2]");
  EXPECT_EQ(members[1].second, "3");
  // The scan ends after the first {}, and the next character that is not white space is the one
  // named in the error.
  EXPECT_THAT(ValidValue("{} {}"), ErrorText("invalid character '{' after top-level value"));
  EXPECT_THAT(ValidValue(""), ErrorText("unexpected end of JSON input"));
}

}  // namespace
}  // namespace imgferry::internal::strictjson
