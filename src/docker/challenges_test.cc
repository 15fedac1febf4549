/*
 * Checks the challenge parser against a table of header fields, both well-formed and broken. Each
 * case fills a fresh header, parses it and compares schemes and parameters in order. The broken
 * cases pin down how much survives: parameters read before the deviation stay, and the scheme
 * stays even when no parameter does.
 */
#include "docker/challenges.h"

#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

using Params = std::map<std::string, std::string>;

TEST(Challenges, ParseAuthHeaderTable) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    // Empty when no field yields a challenge.
    std::vector<challenge> want;
  };
  // Raw strings keep the header's own quotes and backslashes readable. In the last case the
  // backslash escapes nothing because the text ends there, so the string counts as unterminated
  // and realm is dropped.
  const std::vector<Case> cases = {
      {"bearer with quoted parameters",
       {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull")"},
       {{"bearer",
         Params{{"realm", "https://auth.example/token"}, {"service", "registry.example"}, {"scope", "repository:a/b:pull"}}}}},
      {"scheme only", {"Basic"}, {{"basic", {}}}},
      {"scheme and names are lower-cased, values kept",
       {R"(BASIC Realm="My Realm")"},
       {{"basic", Params{{"realm", "My Realm"}}}}},
      {"token values and blanks around commas",
       {"Bearer realm=https , service=reg ,scope=x"},
       {{"bearer", Params{{"realm", "https"}, {"service", "reg"}, {"scope", "x"}}}}},
      {"quoted value with commas and escaped quotes",
       {R"(Bearer realm="a,b",error_description="say \"no\", twice")"},
       {{"bearer", Params{{"realm", "a,b"}, {"error_description", "say \"no\", twice"}}}}},
      {"stops at a missing comma, keeping what was read",
       {R"(Bearer realm="r" service="s")"},
       {{"bearer", Params{{"realm", "r"}}}}},
      {"stops at a missing equals sign", {"Bearer realm=\"r\", flag, service=s"}, {{"bearer", Params{{"realm", "r"}}}}},
      {"stops at an empty value", {"Bearer realm=\"\", service=s"}, {{"bearer", {}}}},
      {"stops at an unterminated quoted string", {"Bearer service=s, realm=\"open"}, {{"bearer", Params{{"service", "s"}}}}},
      {"a field without a scheme gives nothing", {"=x", " Bearer realm=r"}, {}},
      {"one challenge per field, in order",
       {"Basic realm=\"b\"", "Bearer realm=\"t\""},
       {{"basic", Params{{"realm", "b"}}}, {"bearer", Params{{"realm", "t"}}}}},
      {"a second challenge in the same field is not split out",
       {"Basic realm=\"b\", Bearer realm=\"t\""},
       {{"basic", Params{{"realm", "b"}}}}},
      {"a trailing backslash in a quoted string", {"Bearer realm=\"x\\"}, {{"bearer", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::http::Header h;
    // The name is spelled differently from the parser's WWW-Authenticate, so the lookup must
    // ignore case.
    for (const auto& f : c.fields) h.Add("Www-Authenticate", f);
    // A challenge under another header name must not be picked up.
    h.Add("Other", "Bearer realm=ignored");
    auto got = parseAuthHeader(h);
    // Fatal on a mismatch, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Scheme, c.want[i].Scheme);
      EXPECT_EQ(got[i].Parameters, c.want[i].Parameters);
    }
  }
}

}  // namespace
}  // namespace imgferry::docker
