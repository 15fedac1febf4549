#include "internal/http/url.h"

#include "testutil/testutil.h"

namespace imgferry::internal::http {
namespace {

TEST(URL, PartsOriginsAndRedaction) {
  struct Case {
    std::string in, host, port, path, query, origin, redacted;
  };
  const std::vector<Case> cases = {
      {"https://Registry.Example:5000/v2/?x=1", "Registry.Example", "5000", "/v2/", "x=1",
       "https://registry.example:5000", "https://Registry.Example:5000/v2/?x=1"},
      {"https://user:secret@host/v2/a/../b", "host", "", "/v2/a/../b", "", "https://host:443",
       "https://host/v2/a/../b"},
      {"http://127.0.0.1/token", "127.0.0.1", "", "/token", "", "http://127.0.0.1:80", "http://127.0.0.1/token"},
      {"http://[::1]:8080", "[::1]", "8080", "/", "", "http://[::1]:8080", "http://[::1]:8080/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_OK(u);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Port, c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Origin(), c.origin);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
  EXPECT_THAT(URL::Parse("no scheme here"), testutil::ErrorIs(ErrorKind::InvalidArgument));
}

TEST(URL, ResolvesLocations) {
  auto base = *URL::Parse("https://reg:5000/v2/repo/blobs/sha256:abc");
  EXPECT_EQ(base.Resolve("/other?x=1")->String(), "https://reg:5000/other?x=1");
  EXPECT_EQ(base.Resolve("sibling")->String(), "https://reg:5000/v2/repo/blobs/sibling");
  EXPECT_EQ(base.Resolve("http://cdn:8080/blob")->String(), "http://cdn:8080/blob");
  EXPECT_EQ(base.Resolve("ftp://cdn/blob")->Scheme, "ftp");
}

TEST(URL, QueryEncodingSortsKeysAndKeepsValueOrder) {
  Values v = {{"service", "reg svc"}, {"scope", "repository:a:pull"}, {"account", "me&you"}, {"scope", "b:c:d"}};
  EXPECT_EQ(EncodeQuery(v), "account=me%26you&scope=repository%3Aa%3Apull&scope=b%3Ac%3Ad&service=reg+svc");
  auto parsed = ParseQuery("a=1&b=x+y%21&bad=%zz&&c");
  EXPECT_EQ(parsed, (Values{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

}  // namespace
}  // namespace imgferry::internal::http
