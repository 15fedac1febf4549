// The registry client against stand-in registries of our own (a recording
// HTTP server answering as a test needs): ping and scheme choice,
// authentication and tokens, rate limits, bad input from the network.
#include "docker/docker_client.h"

#include <atomic>
#include <thread>

#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "version/version.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

namespace http = internal::http;
namespace io = internal::io;
using testutil::ErrorText;
using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::TestHTTPServer;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// ---- pure helpers ----

TEST(RetryAfter, FormsAndLimits) {
  // Fixing now makes the date cases exact: 08:49:47 is ten seconds later, and 08:50:37 is sixty.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    nanoseconds want;
  };
  // The fallback passed in is 7s, a value no readable case yields, so 7s in this table means the
  // header was ignored. A negative number counts as 0s, but a date in the past falls back. A digit
  // string too long for 64 bits gives 60s, while 600 comes back whole, because the 60s cap on
  // waits is applied by the request loop and not by this parser.
  const std::vector<Case> cases = {
      {"", 7s},
      {"3", 3s},
      {"0", 0s},
      {"-5", 0s},
      {"600", 600s},
      {"99999999999999999999", 60s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:40 1994", 3s},
      {"Sun, 06 Nov 1994 08:49:30 GMT", 7s},  // in the past
      {"soon", 7s},
      {"Sun, 06 Nov 1994 08:49:47 UTC", 7s},
      {"1.5", 7s},
      // Dates the clock cannot hold, and one so far back that its distance
      // from now does not fit either: ignored, never an overflow.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 7s},
      {"Mon, 01 Jan 1000 00:00:00 GMT", 7s},
      {"Fri, 01 Jan 1700 00:00:00 GMT", 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Header h;
    // An empty value stands for a response without the header, not for a header with empty text.
    if (!c.value.empty()) h.Set("Retry-After", c.value);
    EXPECT_EQ(parseRetryAfter(h, 7s, now), c.want);
  }
}

TEST(RegistryWarnings, HeaderForm) {
  struct Case {
    std::string value, want;
  };
  // Only code 299 with agent "-" and exactly one quoted text is accepted, with backslash escapes
  // undone. Tabs and bytes above ASCII pass, but other control characters such as the bell do not.
  // In the "trailing" case the backslash escapes the last quote, so the text is never closed.
  // Refusal is an empty string, which makes it indistinguishable from a valid but empty warning.
  const std::vector<Case> cases = {
      {R"(299 - "deprecated API")", "deprecated API"},
      {R"(299 - "say \"hi\"\\ now")", "say \"hi\"\\ now"},
      {"299 - \"tab\there\"", "tab\there"},
      {"299 - \"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {R"(199 - "wrong code")", ""},
      {R"(299 agent "x")", ""},
      {R"(299 - "unescaped " quote")", ""},
      {R"(299 - "trailing\")", ""},
      {"299 - \"bell\x07\"", ""},
      {R"(299 - "text" "date")", ""},
      {R"(299 - "")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRegistryWarningHeader(c.value), c.want);
  }
}

TEST(BearerToken, Parsing) {
  auto t = newBearerTokenFromJSONBlob(R"({"token":"abc"})");
  ASSERT_OK(t);
  EXPECT_EQ(t->Token, "abc");
  // Without expires_in the lifetime is 60 seconds, and without issued_at the token counts as
  // issued at the moment of parsing.
  EXPECT_EQ(t->ExpiresIn, 60);
  EXPECT_EQ(t->expirationTime - t->IssuedAt, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::system_clock::now() - t->IssuedAt, 5s);

  auto a = newBearerTokenFromJSONBlob(R"({"access_token":"xyz","expires_in":3600,"issued_at":"2024-05-01T10:00:00.5+02:00"})");
  ASSERT_OK(a);
  EXPECT_EQ(a->Token, "xyz");
  EXPECT_EQ(a->ExpiresIn, 3600);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, which is 1714550400 plus half a second. The fraction
  // is accepted and disappears in the conversion to whole seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(a->IssuedAt), 1714550400);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(a->expirationTime), 1714550400 + 3600);

  auto both = newBearerTokenFromJSONBlob(R"({"Token":"first","access_token":"second","expires_in":10})");
  ASSERT_OK(both);
  // Keys match regardless of case, so "Token" is found, and it wins over access_token when both
  // are present.
  EXPECT_EQ(both->Token, "first");
  // The answer asked for 10 seconds; lifetimes below 60 are raised to 60.
  EXPECT_EQ(both->ExpiresIn, 60);

  // An answer without a token still parses and yields an empty one. The failure then shows up as
  // the registry's own refusal, as the first case of BadTokenAnswers checks.
  auto none = newBearerTokenFromJSONBlob(R"({"other":1})");
  ASSERT_OK(none);
  EXPECT_EQ(none->Token, "");

  EXPECT_FALSE(newBearerTokenFromJSONBlob("<html>"));
  EXPECT_FALSE(newBearerTokenFromJSONBlob(R"({"token":"a","expires_in":"soon"})"));
  EXPECT_FALSE(newBearerTokenFromJSONBlob(R"({"token":"a","issued_at":"yesterday"})"));
  // The largest 64-bit count of seconds would overflow once converted to the clock's finer unit.
  // The test asks only that the expiry lies more than a year ahead, not for an exact value.
  auto forever = newBearerTokenFromJSONBlob(R"({"token":"a","expires_in":9223372036854775807})");
  ASSERT_OK(forever);
  EXPECT_GT(forever->expirationTime, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));

  // Issue times at the ends of what the clock holds: a lifetime that would
  // pass its end saturates, and a year beyond it does not parse.
  auto late = newBearerTokenFromJSONBlob(R"({"token":"a","expires_in":31536000000,"issued_at":"2261-12-31T00:00:00Z"})");
  ASSERT_OK(late);
  // 31536000000 seconds are a thousand years of 365 days, far more than the clock has left after
  // 2261.
  EXPECT_EQ(late->expirationTime, std::chrono::system_clock::time_point::max());
  EXPECT_FALSE(newBearerTokenFromJSONBlob(R"({"token":"a","issued_at":"9999-12-31T23:59:59Z"})"));
  EXPECT_FALSE(newBearerTokenFromJSONBlob(R"({"token":"a","issued_at":"0001-01-01T00:00:00Z"})"));
  // Zone offsets beyond the hours and minutes Go allows are refused: at the
  // last day the clock holds, "-99:59" would move the time past its end.
  for (const auto& [at, what] : {std::pair{"2262-04-09T23:00:00-99:59", "hour"},
                                 std::pair{"2024-05-01T10:00:00+25:00", "hour"},
                                 std::pair{"2024-05-01T10:00:00+01:61", "minute"}}) {
    SCOPED_TRACE(at);
    auto r = newBearerTokenFromJSONBlob(std::string(R"({"token":"a","issued_at":")") + at + R"("})");
    EXPECT_THAT(r, ErrorText(std::string("parsing time \"") + at + "\": time zone offset " + what + " out of range"));
  }
  // Hour 24 and minute 60 are the largest values still accepted, so +24:60 counts as 25 hours.
  // 1714557600 is 10:00:00 read as UTC; an offset east of it is subtracted, and the western one
  // below is added.
  auto edge = newBearerTokenFromJSONBlob(R"({"token":"a","issued_at":"2024-05-01T10:00:00+24:60"})");
  ASSERT_OK(edge);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(edge->IssuedAt), 1714557600 - 25 * 3600);
  auto west = newBearerTokenFromJSONBlob(R"({"token":"a","issued_at":"2024-05-01T10:00:00-23:59"})");
  ASSERT_OK(west);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(west->IssuedAt), 1714557600 + 23 * 3600 + 59 * 60);
}

// A scope has exactly three parts separated by colons, so two or four parts are errors. The action
// list stays one string, commas included, and String() gives back the text that was parsed.
TEST(AuthScope, Parsing) {
  auto s = parseAuthScope("repository:a/b:pull,push");
  ASSERT_OK(s);
  EXPECT_EQ(*s, (authScope{"repository", "a/b", "pull,push"}));
  EXPECT_EQ(s->String(), "repository:a/b:pull,push");
  EXPECT_THAT(parseAuthScope("repository:a"), testutil::ErrorText("error parsing auth scope: 'repository:a'"));
  EXPECT_FALSE(parseAuthScope("a:b:c:d"));
}

TEST(CertDir, Choice) {
  testutil::TempDir tmp;
  types::SystemContext sys;
  // The choices are tried in order of precedence, and each is cleared before the next is tested.
  // An explicit path is used as it stands, without the host and without having to exist; the
  // per-host path gets "reg:5000" appended.
  sys.DockerCertPath = "/explicit";
  EXPECT_EQ(*dockerCertDir(&sys, "reg:5000"), "/explicit");
  sys.DockerCertPath.clear();
  sys.DockerPerHostCertDirPath = "/per-host";
  EXPECT_EQ(*dockerCertDir(&sys, "reg:5000"), "/per-host/reg:5000");
  sys.DockerPerHostCertDirPath.clear();
  sys.RootForImplicitAbsolutePaths = tmp.str();
  // HOME points into the temporary directory so that certificate directories in the real home of
  // whoever runs the test cannot change the result.
  testutil::ScopedEnv home("HOME", (tmp.path() / "home").c_str());
  // Nothing exists: the last candidate, under the root.
  auto none = dockerCertDir(&sys, "reg:5000");
  ASSERT_OK(none);
  EXPECT_TRUE(*none == (tmp.path() / "etc/docker/certs.d/reg:5000").string()) << *none;
  // Once this directory exists it is chosen over the etc/docker path, which was returned above
  // only because no candidate existed.
  std::filesystem::create_directories(tmp.path() / "etc/stowbox/certs.d/reg:5000");
  EXPECT_EQ(*dockerCertDir(&sys, "reg:5000"), (tmp.path() / "etc/stowbox/certs.d/reg:5000").string());
}

// ---- a stand-in registry ----

// Builds an insecure client (plain HTTP allowed) for a stand-in registry.
std::unique_ptr<dockerClient> clientFor(const TestHTTPServer& srv, types::SystemContext sys = {},
                                        std::string actions = "pull") {
  // sys is a copy, so turning verification off here leaves the caller's context unchanged.
  sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  auto ref = reference::ParseNormalizedNamed(srv.HostPort() + "/repo");
  auto c = newDockerClientFromRef(&sys, **ref, false, actions);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// A read failure comes back as its error text in angle brackets, so a body comparison that fails
// shows the reason. Bodies are read up to 1 MiB.
std::string readBody(http::Response& res) {
  auto r = io::ReadAll(*res.Body, 1 << 20);
  return r ? *r : "<" + r.error().Text() + ">";
}

// Replaces the client's waiting: each requested duration is noted and the call returns at once, so
// back-off can be checked without real delays. The sleeper captures this object by pointer, so the
// object must outlive any client that holds the sleeper; declaring it before the client ensures
// that.
struct recordedSleeps {
  std::mutex mu;
  std::vector<nanoseconds> sleeps;
  dockerClient::Sleeper sleeper() {
    return [this](const Context&, nanoseconds d) -> Result<> {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return Ok();
    };
  }
};

TEST(DockerClientPing, PlainHTTPOnlyWhenVerificationIsOff) {
  TestHTTPServer srv([](const HTTPRequest& r) {
    if (r.Path == "/v2/") return HTTPResponse{.Status = 200, .Body = "{}"};
    return HTTPResponse{.Status = 404};
  });
  auto ref = reference::ParseNormalizedNamed(srv.HostPort() + "/repo");
  {
    // With no system context verification stays on. Building the client succeeds because the
    // registry is contacted only on the first request, and there the https ping fails against a
    // server that speaks plain HTTP.
    auto secure = newDockerClientFromRef(nullptr, **ref, false, "pull");
    ASSERT_OK(secure);
    auto res = (*secure)->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Text(), testing::StartsWith("pinging container registry " + srv.HostPort() + ": Get \"https://" +
                                                        srv.HostPort() + "/v2/\": "));
    // The stored failure is returned again without a new ping.
    const int connections = srv.Connections();
    auto again = (*secure)->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
    EXPECT_THAT(again, testutil::ErrorText(res.error().Text()));
    // The connection count is compared because a failed TLS handshake leaves no entry in
    // Requests(), so a second ping could go unnoticed there.
    EXPECT_EQ(srv.Connections(), connections);
    EXPECT_TRUE(srv.Requests().empty()) << "no plain HTTP request may be made";
  }
  auto insecure = clientFor(srv);
  auto res = insecure->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(res);
  EXPECT_EQ(insecure->scheme(), "http");
  auto reqs = srv.Requests();
  // The two requests are the client's ping and then the caller's own GET, both to /v2/. The header
  // checks below look at the ping.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Headers.Get("Docker-Distribution-API-Version"), "registry/2.0");
  EXPECT_EQ(reqs[0].Headers.Get("User-Agent"), version::DefaultUserAgent());
}

TEST(DockerClientPing, VersionOneRegistriesAndFailures) {
  TestHTTPServer srv([](const HTTPRequest& r) {
    // When /v2/ is not found, the client probes this path. A 200 here changes the error to the one
    // about V1 registries; with DockerDisableV1Ping set, the second client reports the failed /v2/
    // ping itself.
    if (r.Path == "/v1/_ping") return HTTPResponse{.Status = 200};
    return HTTPResponse{.Status = 404, .Body = "404 page not found"};
  });
  auto c = clientFor(srv);
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
  EXPECT_THAT(res, testutil::ErrorText("can't talk to a V1 container registry"));

  types::SystemContext sys;
  sys.DockerDisableV1Ping = true;
  auto noV1 = clientFor(srv, sys);
  auto res2 = noV1->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
  EXPECT_THAT(res2, testutil::ErrorText("pinging container registry " + srv.HostPort() +
                                        ": StatusCode: 404, \"404 page not found\""));
}

TEST(DockerClientAuth, BasicChallengeFirstIsUsed) {
  TestHTTPServer srv([](const HTTPRequest& r) {
    if (r.Headers.Get("Authorization").rfind("Basic ", 0) == 0) return HTTPResponse{.Status = 200};
    HTTPResponse res{.Status = 401};
    // The Bearer realm uses a host name that cannot resolve, so choosing that challenge would fail
    // at the token request. A 200 therefore shows that the Basic challenge was taken.
    res.Header("WWW-Authenticate", "Basic realm=\"x\"").Header("WWW-Authenticate", "Bearer realm=\"http://nowhere.invalid/t\"");
    return res;
  });
  types::SystemContext sys;
  sys.DockerAuthConfig = types::DockerAuthConfig{"user", "pass", ""};
  auto c = clientFor(srv, sys);
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(srv.Requests().back().Headers.Get("Authorization"),
            "Basic " + internal::manifest::codec::Base64Encode("user:pass"));
}

TEST(DockerClientAuth, UnsupportedChallengesGoUnauthenticated) {
  TestHTTPServer srv([](const HTTPRequest& r) {
    // Only the ping is challenged. Other paths answer 200 without credentials, so the request can
    // succeed once the client finds no scheme it supports.
    HTTPResponse res{.Status = r.Path == "/v2/" ? 401 : 200};
    if (r.Path == "/v2/") res.Header("WWW-Authenticate", "Negotiate").Header("WWW-Authenticate", "Digest realm=x");
    return res;
  });
  std::string logs;
  internal::log::SetSinkForTesting(&logs);
  auto c = clientFor(srv);
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
  // The sink is reset before the first ASSERT, since a failing ASSERT returns from the test and
  // would leave the logger pointing at a destroyed string.
  internal::log::SetSinkForTesting(nullptr);
  ASSERT_OK(res);
  EXPECT_FALSE(srv.Requests().back().Headers.Has("Authorization"));
  EXPECT_THAT(logs, testing::HasSubstr("None of the challenges sent by server (negotiate, digest) are supported"));
}

// A stand-in registry with bearer authentication: tokens are the scopes
// they grant, joined by spaces.
class BearerRegistry {
 public:
  // The handler captures this, so it is installed in the constructor body, when all members,
  // including those declared after srv, are initialised.
  BearerRegistry() {
    srv.SetHandler([this](const HTTPRequest& r) { return handle(r); });
  }
  // Plays both the token server, under /token, and the registry. A granted token is sent back by
  // the client as its Authorization header, so later checks can read the scopes straight from it.
  HTTPResponse handle(const HTTPRequest& r) {
    if (r.Path == "/token") {
      tokenRequests++;
      // A test that sets tokenAnswer replaces the normal grant. The request has already been
      // counted by then.
      if (tokenAnswer) return tokenAnswer(r);
      std::string granted;
      // Scopes arrive in the query of a GET or in the form body of a POST, and the key may repeat.
      // Two scopes become, for example, "repository:repo:pull repository:other:pull".
      for (const auto& [k, v] : http::ParseQuery(r.Method == "POST" ? r.Body : r.Query))
        if (k == "scope") granted += (granted.empty() ? "" : " ") + v;
      return HTTPResponse{.Body = R"({"token":")" + granted + R"("})"};
    }
    const std::string authz = r.Headers.Get("Authorization");
    HTTPResponse challenge{.Status = 401, .Body = R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})"};
    std::string c = "Bearer realm=\"" + srv.URL() + "/token\",service=\"reg\"";
    // The ping is challenged even when a token is sent. The comma operator first adds the header
    // and then returns the completed response.
    if (r.Path == "/v2/") return challenge.Header("WWW-Authenticate", c), challenge;
    // This path also needs the scope of a second repository and names it in the challenge. The
    // check comes before the general one below, so a token for repo alone gets insufficient_scope
    // here instead of being accepted.
    if (r.Path == "/v2/repo/blobs/mount" && authz.find("repository:other:pull") == std::string::npos) {
      challenge.Header("WWW-Authenticate", c + ",scope=\"repository:other:pull\",error=\"insufficient_scope\"");
      return challenge;
    }
    if (authz.rfind("Bearer repository:repo:", 0) != 0) return challenge.Header("WWW-Authenticate", c), challenge;
    // Echoing the header lets a test read from the body which token the client used.
    return HTTPResponse{.Body = "ok " + authz};
  }
  TestHTTPServer srv{nullptr};
  // Atomic because the server's handler increments it while the test body reads it.
  std::atomic<int> tokenRequests{0};
  std::function<HTTPResponse(const HTTPRequest&)> tokenAnswer;
};

TEST(DockerClientAuth, TokensAreFetchedOncePerScopeAndCached) {
  BearerRegistry reg;
  types::SystemContext sys;
  sys.DockerAuthConfig = types::DockerAuthConfig{"alice", "secret", ""};
  auto c = clientFor(reg.srv, sys, "pull,push");
  // The three requests share one scope, so the first fetches a token and the other two reuse it,
  // which leaves the count at 1.
  for (int i = 0; i < 3; ++i) {
    auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
    ASSERT_OK(res);
    EXPECT_EQ(readBody(*res), "ok Bearer repository:repo:pull,push");
  }
  EXPECT_EQ(reg.tokenRequests.load(), 1);
  HTTPRequest tokenReq;
  for (const auto& r : reg.srv.Requests())
    if (r.Path == "/token") tokenReq = r;
  // Parameters are sorted by key and percent-encoded. The service comes from the challenge and the
  // scope from the client's own repository and actions.
  EXPECT_EQ(tokenReq.Query, "account=alice&scope=repository%3Arepo%3Apull%2Cpush&service=reg");
  EXPECT_EQ(tokenReq.Headers.Get("Authorization"), "Basic " + internal::manifest::codec::Base64Encode("alice:secret"));
  EXPECT_FALSE(tokenReq.Headers.Has("Docker-Distribution-API-Version"));

  // An extra scope has a token of its own.
  auto extra = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth,
                              authScope{"repository", "other", "pull"});
  ASSERT_OK(extra);
  EXPECT_EQ(readBody(*extra), "ok Bearer repository:repo:pull,push repository:other:pull");
  // The second token covers both scopes and is stored apart from the first, so the count rises by
  // exactly one.
  EXPECT_EQ(reg.tokenRequests.load(), 2);
}

TEST(DockerClientAuth, InsufficientScopeIsRetriedOnceWithTheNewScope) {
  BearerRegistry reg;
  auto c = clientFor(reg.srv);
  // The token for repo alone is refused with insufficient_scope. The client then fetches one for
  // both scopes and repeats the GET, so the caller sees only the final 200.
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/blobs/mount", {}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(readBody(*res), "ok Bearer repository:repo:pull repository:other:pull");

  // With a body nothing is resent: the registry's refusal is the answer.
  io::StringReader body("data");
  auto withBody = c->makeRequest(Context::Background(), "PUT", "/v2/repo/blobs/mount", {}, &body, sendAuth::v2Auth);
  ASSERT_OK(withBody);
  EXPECT_EQ(withBody->StatusCode, 401);
  // The error text is not the "authentication required" message from the response body.
  EXPECT_EQ(registryHTTPResponseToError(*withBody).Text(), "requested access to the resource is denied");
}

TEST(DockerClientAuth, IdentityTokensUseTheOAuth2Form) {
  BearerRegistry reg;
  types::SystemContext sys;
  // The third field is an identity token. When it is set, it goes to the token server as a refresh
  // token in a POST form, in place of Basic credentials.
  sys.DockerAuthConfig = types::DockerAuthConfig{"alice", "", "refresh-me"};
  auto c = clientFor(reg.srv, sys);
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 200);
  HTTPRequest tokenReq;
  for (const auto& r : reg.srv.Requests())
    if (r.Path == "/token") tokenReq = r;
  EXPECT_EQ(tokenReq.Method, "POST");
  EXPECT_EQ(tokenReq.Headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokenReq.Body,
            "client_id=stowbox%2Fimage&grant_type=refresh_token&refresh_token=refresh-me&scope=repository%3Arepo%3Apull&"
            "service=reg");
  EXPECT_FALSE(tokenReq.Headers.Has("Authorization"));
}

TEST(DockerClientAuth, BadTokenAnswers) {
  BearerRegistry reg;
  struct Case {
    std::string name;
    HTTPResponse answer;
    std::string want;  // substring of the error
  };
  // In the first case the client sends an empty token and the registry answers 401; in the others
  // the token request itself fails. The last answer holds 2 MiB of token text, twice the limit of
  // 1048576 bytes.
  const std::vector<Case> cases = {
      {"no token at all: the registry refuses", HTTPResponse{.Body = R"({"expires_in":300})"}, "unauthorized"},
      {"not JSON", HTTPResponse{.Body = "<html>login</html>"}, "invalid character '<'"},
      {"refused credentials", HTTPResponse{.Status = 401},
       "unable to retrieve auth token: invalid username/password: authentication required"},
      {"rate limited", HTTPResponse{.Status = 429}, "too many requests to registry"},
      {"other status", HTTPResponse{.Status = 503}, "Requesting bearer token: invalid status code from registry 503 (Service Unavailable)"},
      {"too large", HTTPResponse{.Body = "{\"token\":\"" + std::string(2 << 20, 'a') + "\"}"},
       "exceeded maximum allowed size of 1048576 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reg.tokenAnswer = [&](const HTTPRequest&) { return tc.answer; };
    // A new client for each case keeps a token or a stored ping result from one case out of the
    // next.
    auto c = clientFor(reg.srv);
    auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
    // A refusal by the registry arrives as a normal response, while a token failure arrives as an
    // error. Both are turned into one error so that a single check fits all cases.
    Error err = res ? registryHTTPResponseToError(*res) : res.error();
    EXPECT_THAT(err.Text(), testing::HasSubstr(tc.want));
  }
}

TEST(DockerClientAuth, CredentialsStayWithTheRegistry) {
  TestHTTPServer elsewhere([](const HTTPRequest&) { return HTTPResponse{.Status = 202}; });
  TestHTTPServer srv([](const HTTPRequest& r) {
    HTTPResponse res{.Status = r.Headers.Has("Authorization") ? 200 : 401};
    if (res.Status == 401) res.Header("WWW-Authenticate", "Basic realm=x");
    return res;
  });
  types::SystemContext sys;
  sys.DockerAuthConfig = types::DockerAuthConfig{"user", "pass", ""};
  auto c = clientFor(srv, sys);
  // Pinging first makes the client learn the Basic challenge. It would then have credentials to
  // send, so a missing header below is due to the target address and not to an unknown scheme.
  ASSERT_OK(c->detectProperties(Context::Background()));
  // An upload location on another server, as a registry may hand out.
  auto other = c->makeRequestToResolvedURL(Context::Background(), "PUT", *http::URL::Parse(elsewhere.URL() + "/upload"),
                                           {}, nullptr, -1, sendAuth::v2Auth);
  ASSERT_OK(other);
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].Headers.Has("Authorization"));
  // The same host on another port is another server too.
  auto sameHost = c->makeRequestToResolvedURL(Context::Background(), "GET",
                                              *http::URL::Parse("http://localhost:" + std::to_string(srv.Port()) + "/v2/"),
                                              {}, nullptr, -1, sendAuth::v2Auth);
  ASSERT_OK(sameHost);
  // The URL names the host as localhost with srv's own port, so the request reaches srv itself but
  // still carries no credentials.
  EXPECT_FALSE(srv.Requests().back().Headers.Has("Authorization"));
}

TEST(DockerClientRateLimit, WaitsAsAskedAndGivesUpAfterFiveAnswers) {
  struct Case {
    std::string name;
    int tooMany;                    // 429 answers before a 200
    std::vector<std::string> retryAfter;  // per 429 answer; "" for none
    std::vector<nanoseconds> sleeps;
    int finalStatus;
  };
  // The delay starts at 2s and doubles. Five refusals give only four sleeps, because the fifth
  // answer is returned without another wait. A readable Retry-After replaces the delay and
  // doubling continues from it, so "1" gives 1s and then 2s. An unreadable one leaves the 2s in
  // place, and 600 is cut to 60s.
  const std::vector<Case> cases = {
      {"exponential without Retry-After", 3, {"", "", ""}, {2s, 4s, 8s}, 200},
      {"five answers give up", 5, {"", "", "", "", ""}, {2s, 4s, 8s, 16s}, 429},
      {"Retry-After is capped", 1, {"600"}, {60s}, 200},
      {"Retry-After then doubling", 2, {"1", ""}, {1s, 2s}, 200},
      {"an unreadable Retry-After keeps the delay", 2, {"later", ""}, {2s, 4s}, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> served{0};
    TestHTTPServer srv([&](const HTTPRequest& r) {
      if (r.Path == "/v2/") return HTTPResponse{.Status = 200};
      // Pings return above and are not counted, so n is the zero-based index of the real request.
      // Each case needs at least tooMany entries in retryAfter.
      const int n = served++;
      if (n < tc.tooMany) {
        HTTPResponse res{.Status = 429, .Body = R"({"errors":[{"code":"TOOMANYREQUESTS","message":"slow down"}]})"};
        if (!tc.retryAfter[static_cast<size_t>(n)].empty()) res.Header("Retry-After", tc.retryAfter[static_cast<size_t>(n)]);
        return res;
      }
      return HTTPResponse{.Status = 200, .Body = "done"};
    });
    recordedSleeps rec;
    auto c = clientFor(srv);
    // Must be set before the request, otherwise the client would really wait out the delays.
    c->setSleeperForTesting(rec.sleeper());
    auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
    // Giving up is not an error of makeRequest: the last 429 is handed to the caller as a
    // response.
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusCode, tc.finalStatus);
    EXPECT_EQ(rec.sleeps, tc.sleeps);
    if (tc.finalStatus == 429) {
      EXPECT_EQ(registryHTTPResponseToError(*res).Text(), "toomanyrequests: slow down");
    }
  }
}

TEST(DockerClientRateLimit, RealWaitsOfRetryAfterOne) {
  std::atomic<int> served{0};
  TestHTTPServer srv([&](const HTTPRequest& r) {
    if (r.Path == "/v2/") return HTTPResponse{.Status = 200};
    HTTPResponse res{.Status = served++ < 2 ? 429 : 200};
    if (res.Status == 429) res.Header("Retry-After", "1");
    return res;
  });
  auto c = clientFor(srv);
  // The ping is done beforehand so that the measured time covers only the request and its waits.
  ASSERT_OK(c->detectProperties(Context::Background()));
  const auto start = std::chrono::steady_clock::now();
  auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 200);
  // Two refusals with Retry-After 1 mean two waits of a second each. The bound sits slightly below
  // 2s to tolerate timer differences.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 20s);

  // A cancelled context ends the wait.
  served = 0;
  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  // Cancels after 200ms, well inside the first one-second wait. The thread holds its own copy of
  // cancel and is joined when the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start2 = std::chrono::steady_clock::now();
  auto canceled = c->makeRequest(ctx, "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth);
  EXPECT_THAT(canceled, testutil::ErrorIs(ErrorKind::Canceled));
  // Finishing before 900ms shows that the wait was interrupted and did not run its full second.
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 900ms);

  // Uploads see a 429 as an ordinary answer.
  served = 0;
  io::StringReader body("x");
  auto upload = c->makeRequest(Context::Background(), "PATCH", "/v2/repo/blobs/uploads/u", {}, &body, sendAuth::v2Auth);
  ASSERT_OK(upload);
  // The counter was reset, so this is the first of the two 429 answers; it comes straight back
  // instead of being retried.
  EXPECT_EQ(upload->StatusCode, 429);
}

TEST(DockerClientBadInput, EachEndsInAClearError) {
  // Counts the bytes the server has produced for the huge body. It is atomic because the handler
  // writes it while the test reads it.
  std::atomic<int64_t> hugeSent{0};
  TestHTTPServer srv([&](const HTTPRequest& r) {
    HTTPResponse res;
    if (r.Path == "/v2/") return res;
    if (r.Path == "/v2/repo/manifests/html") {
      res.Status = 404;
      res.Header("Content-Type", "text/html");
      res.Body = "<html><head><title>404</title></head><body>Not here</body></html>";
    } else if (r.Path == "/v2/repo/manifests/truncated") {
      res.Status = 400;
      // The JSON stops inside a string and cannot be parsed, so the error has to fall back to the
      // status and the raw body.
      res.Body = R"({"errors":[{"code":"MANIFEST_INVALID","message":"bad)";
    } else if (r.Path == "/v2/repo/manifests/huge") {
      res.Status = 400;
      res.BodySize = 100 << 20;
      // Produces the announced 100 MiB in chunks of 64 KiB on demand, so hugeSent shows how far
      // the client let the server get. Returning false ends the body.
      res.BodyStream = [&](std::string& chunk) {
        if (hugeSent >= (100 << 20)) return false;
        chunk.assign(64 << 10, '{');
        hugeSent += static_cast<int64_t>(chunk.size());
        return true;
      };
    } else if (r.Path == "/v2/repo/manifests/loop") {
      res.Status = 307;
      res.Header("Location", "/v2/repo/manifests/loop");
    }
    return res;
  });
  auto c = clientFor(srv);
  struct Case {
    std::string tag, want;
  };
  // An unusable body is quoted up to 50 characters and then cut with "...". For the html page, the
  // 50th character is the "r" in "Not here".
  const std::vector<Case> cases = {
      {"html", "StatusCode: 404, \"<html><head><title>404</title></head><body>Not her...\""},
      {"truncated", R"(StatusCode: 400, "{\"errors\":[{\"code\":\"MANIFEST_INVALID\",\"message\":\"b...")"},
      {"huge", "StatusCode: 400, \"{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{...\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tag);
    auto res = c->makeRequest(Context::Background(), "GET", "/v2/repo/manifests/" + tc.tag, {}, nullptr, sendAuth::v2Auth);
    ASSERT_OK(res);
    EXPECT_EQ(registryHTTPResponseToError(*res).Text(), tc.want);
  }
  // Only the cap was read; the server was held back, then cut off.
  EXPECT_LT(hugeSent.load(), 32 << 20);
  auto loop = c->makeRequest(Context::Background(), "GET", "/v2/repo/manifests/loop", {}, nullptr, sendAuth::v2Auth);
  EXPECT_THAT(loop, testutil::ErrorText("Get \"" + srv.URL() + "/v2/repo/manifests/loop\": stopped after 10 redirects"));
}

TEST(DockerClientWarnings, ReportedOncePerClient) {
  TestHTTPServer srv([](const HTTPRequest&) {
    HTTPResponse r;
    // Every answer carries both headers, the ping's included, so one valid and one malformed
    // warning are seen on three responses.
    r.Header("Warning", R"(299 - "this repository is deprecated")").Header("Warning", "bogus");
    return r;
  });
  std::string logs;
  internal::log::SetSinkForTesting(&logs);
  // Repeated and malformed warnings are logged below warning level, so they appear only with Debug
  // switched on. The level and the sink are global and are restored before the checks.
  internal::log::SetLevel(internal::log::Level::Debug);
  auto c = clientFor(srv);
  for (int i = 0; i < 2; ++i)
    ASSERT_OK(c->makeRequest(Context::Background(), "GET", "/v2/repo/tags/list", {}, nullptr, sendAuth::v2Auth));
  internal::log::SetLevel(internal::log::Level::Info);
  internal::log::SetSinkForTesting(nullptr);
  // The logger quotes the whole message, which is why quotes inside it are expected with
  // backslashes.
  const std::string first = "level=warning msg=\"Warning from registry (first encountered at \\\"" + srv.URL();
  EXPECT_THAT(logs, testing::HasSubstr(first));
  EXPECT_THAT(logs, testing::HasSubstr("Repeated warning from registry at"));
  EXPECT_THAT(logs, testing::HasSubstr("Ignored Warning: header from registry: \\\"bogus\\\""));
  size_t warnings = 0;
  // Counts every line at warning level, so it would also catch a repeat or the "bogus" header
  // being logged as a warning.
  for (size_t p = logs.find("level=warning"); p != std::string::npos; p = logs.find("level=warning", p + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST(DockerClientBuild, BlockedRegistriesAndLookups) {
  ClientLookups lookups;
  // Lookups are passed in, so the test depends on no configuration files or credential helpers of
  // the machine. Names are matched by prefix, and each outcome drives one of the clients built
  // below.
  lookups.FindRegistry = [](const types::SystemContext*, const std::string& name) -> Result<RegistryDecision> {
    if (name.rfind("blocked.example", 0) == 0)
      return RegistryDecision{.Blocked = true, .Prefix = "blocked.example", .ConfigPath = "/etc/stowbox/registries.conf",
                              .ConfigDirPath = "/etc/stowbox/registries.conf.d"};
    if (name.rfind("broken.example", 0) == 0) return Error("bad file");
    return RegistryDecision{.Insecure = true};
  };
  lookups.GetCredentials = [](const types::SystemContext*, const reference::Named& ref) -> Result<types::DockerAuthConfig> {
    if (reference::Domain(ref) == "nocreds.example") return Error("helper failed");
    return types::DockerAuthConfig{"u", "p", ""};
  };
  auto blocked = reference::ParseNormalizedNamed("blocked.example/a");
  EXPECT_THAT(newDockerClientFromRef(nullptr, **blocked, false, "pull", lookups),
              testutil::ErrorText("registry blocked.example is blocked in /etc/stowbox/registries.conf or "
                                  "/etc/stowbox/registries.conf.d"));
  auto broken = reference::ParseNormalizedNamed("broken.example/a");
  EXPECT_THAT(newDockerClientFromRef(nullptr, **broken, false, "pull", lookups),
              testutil::ErrorText("loading registries: bad file"));
  auto nocreds = reference::ParseNormalizedNamed("nocreds.example/a");
  // This name passes the registry lookup and fails only at the credentials, so the error carries
  // the prefix of that later step.
  EXPECT_THAT(newDockerClientFromRef(nullptr, **nocreds, false, "pull", lookups),
              testutil::ErrorText("getting username and password: helper failed"));
  auto ok = reference::ParseNormalizedNamed("busybox");
  auto c = newDockerClientFromRef(nullptr, **ok, true, "pull,push", lookups);
  ASSERT_OK(c);
  // A bare name is normalised to Docker Hub, whose API is served from this host, and gains the
  // "library/" prefix seen in the scope below.
  EXPECT_EQ((*c)->registry(), "registry-1.docker.io");
  // No system context was given, so the setting can come only from the Insecure flag in the
  // registry decision.
  EXPECT_TRUE((*c)->tlsClientConfig().InsecureSkipVerify);
  EXPECT_EQ((*c)->auth.Username, "u");
  EXPECT_EQ((*c)->scope, (authScope{"repository", "library/busybox", "pull,push"}));
}

}  // namespace
}  // namespace imgferry::docker
