#include "internal/http/proxy.h"

#include "testutil/testutil.h"

namespace imgferry::internal::http {
namespace {

TEST(Proxy, ChoiceFollowsSchemeAndExceptions) {
  ProxyConfig cfg;
  cfg.HTTPProxy = "proxy.example:3128";
  cfg.HTTPSProxy = "https://secure-proxy.example:8443";
  cfg.NoProxy = "internal.example, .corp.example, 10.0.0.0/8, 192.168.1.5, only-port.example:5000";
  struct Case {
    std::string url, want;  // want "" = direct
  };
  const std::vector<Case> cases = {
      {"https://registry.example/v2/", "https://secure-proxy.example:8443/"},
      {"http://registry.example/v2/", "http://proxy.example:3128/"},
      {"https://internal.example/v2/", ""},
      {"https://sub.internal.example/v2/", ""},
      {"https://corp.example/v2/", "https://secure-proxy.example:8443/"},
      {"https://a.corp.example/v2/", ""},
      {"https://10.1.2.3/v2/", ""},
      {"https://192.168.1.5:5000/v2/", ""},
      {"https://192.168.1.6/v2/", "https://secure-proxy.example:8443/"},
      {"https://only-port.example:5000/v2/", ""},
      {"https://only-port.example:5001/v2/", "https://secure-proxy.example:8443/"},
      {"https://localhost:5000/v2/", ""},
      {"http://127.0.0.1:5000/v2/", ""},
      {"http://[::1]:5000/v2/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = cfg.ProxyFor(*URL::Parse(c.url));
    ASSERT_OK(p);
    EXPECT_EQ(p->has_value() ? (*p)->String() : "", c.want);
  }
  cfg.NoProxy = "*";
  EXPECT_FALSE(cfg.ProxyFor(*URL::Parse("https://registry.example/"))->has_value());
}

TEST(Proxy, EnvironmentUpperCaseFirstAndCGIRefusal) {
  testutil::ScopedEnv a("HTTP_PROXY", "upper:1");
  testutil::ScopedEnv b("http_proxy", "lower:2");
  testutil::ScopedEnv c("HTTPS_PROXY", nullptr);
  testutil::ScopedEnv d("https_proxy", "lower-secure:3");
  testutil::ScopedEnv e("NO_PROXY", nullptr);
  testutil::ScopedEnv f("no_proxy", "skip.example");
  testutil::ScopedEnv g("REQUEST_METHOD", nullptr);
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.HTTPProxy, "upper:1");
  EXPECT_EQ(cfg.HTTPSProxy, "lower-secure:3");
  EXPECT_EQ(cfg.NoProxy, "skip.example");
  cfg.CGI = true;
  EXPECT_THAT(cfg.ProxyFor(*URL::Parse("http://registry.example/")), testutil::ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_OK(cfg.ProxyFor(*URL::Parse("https://registry.example/")));
}

}  // namespace
}  // namespace imgferry::internal::http
