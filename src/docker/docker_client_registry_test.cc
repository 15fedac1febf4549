// The registry client against Debian's docker-registry in each of its modes
// (plain HTTP, TLS, mutual TLS, Basic and token authentication), and behind
// nginx where a test needs rate limits or redirects to another port.
#include <atomic>
#include <map>
#include <thread>

#include "docker/docker_client.h"
#include "internal/digest/digest.h"
#include "internal/log/log.h"
#include "testutil/http_server.h"
#include "testutil/nginx.h"
#include "testutil/registry.h"
#include "testutil/registry_modes.h"
#include "testutil/testutil.h"
#include "testutil/token_server.h"

namespace imgferry::docker {
namespace {

namespace http = internal::http;
namespace io = internal::io;
using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::RegistryOptions;
using testutil::RegistryServer;
using testutil::TestHTTPServer;
using testutil::TokenServer;
using namespace std::chrono_literals;

// One registry per mode for the whole suite, started on first use.
class DockerClientRegistry : public testing::Test {
 protected:
  // The registries outlive single tests and are shared through RegistryModes, so they are released
  // here, once the last test of the suite has run.
  static void TearDownTestSuite() { testutil::RegistryModes::Clear(); }

  static TokenServer* tokens() { return testutil::RegistryModes::Tokens(); }

  // The registry of a mode, or null (the test is then skipped).
  static RegistryServer* registry(const std::string& mode) {
    std::string why;
    RegistryServer* r = testutil::RegistryModes::Get(mode, &why);
    // The reason is stored per mode because the skip message is written by the caller, after this
    // function has returned.
    if (r == nullptr) whyNot_[mode] = why;
    return r;
  }

  // Meaningful after registry() has returned null for the mode; for another mode the lookup
  // inserts and returns an empty string.
  static std::string whyNot(const std::string& mode) { return whyNot_[mode]; }

  // A client for repository repo of r with the given credentials.
  static std::unique_ptr<dockerClient> client(RegistryServer* r, const std::string& repo, const std::string& actions,
                                              std::optional<types::DockerAuthConfig> auth = {}) {
    types::SystemContext sys;
    // For a TLS registry the client gets the directory with its certificates, so verification
    // stays on. Otherwise verification is switched off, which also permits plain HTTP.
    if (r->TLS()) {
      sys.DockerPerHostCertDirPath = r->CertsDir().string();
    } else {
      sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
    }
    sys.DockerAuthConfig = auth;
    auto ref = reference::ParseNormalizedNamed(r->HostPort() + "/" + repo);
    // Any actions string other than exactly "pull" marks the client as one that writes, so
    // "pull,push" does.
    auto c = newDockerClientFromRef(&sys, **ref, actions != "pull", actions);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  static std::map<std::string, std::string> whyNot_;
};

std::map<std::string, std::string> DockerClientRegistry::whyNot_;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body.
// The variable is declared in the caller's scope, which rules out wrapping the macro in braces.
#define REGISTRY_OR_SKIP(var, mode)                                   \
  RegistryServer* var = registry(mode);                               \
  if (var == nullptr) GTEST_SKIP() << "registry unavailable: " << whyNot(mode)

// A read error comes back as text in angle brackets, so a comparison with the expected body fails
// and shows the cause. The limit is 16777216 bytes.
std::string readAll(http::Response& res) {
  auto r = io::ReadAll(*res.Body, 16 << 20);
  return r ? *r : "<" + r.error().Text() + ">";
}

// Pushes a blob with a two-step upload (POST, then PUT with the body
// streamed) and returns its digest, or the error.
Result<std::string> pushBlob(dockerClient& c, const std::string& repo, const std::string& content) {
  const Context ctx = Context::Background();
  ASSIGN_OR_RETURN(auto start, c.makeRequest(ctx, "POST", "/v2/" + repo + "/blobs/uploads/", {}, nullptr, sendAuth::v2Auth));
  if (start.StatusCode != 202) return registryHTTPResponseToError(start);
  // Location may be relative, so it is resolved against the URL the POST response came from.
  ASSIGN_OR_RETURN(http::URL loc, start.Url.Resolve(start.Headers.Get("Location")));
  const std::string digest = internal::digest::Digest::FromBytes(content).String();
  // The upload URL may already have a query that must survive. For example, "a=b" becomes
  // "a=b&digest=sha256%3A..." and an empty query becomes "digest=sha256%3A...".
  loc.RawQuery += (loc.RawQuery.empty() ? "" : "&") + std::string("digest=") + http::QueryEscape(digest);
  io::StringReader body(content);
  http::Header h{{"Content-Type", "application/octet-stream"}};
  // The upload URL is already complete, so it bypasses makeRequest, which takes a path. The length
  // is passed separately because the body is handed over as a reader.
  ASSIGN_OR_RETURN(auto put, c.makeRequestToResolvedURL(ctx, "PUT", loc, h, &body, static_cast<int64_t>(content.size()),
                                                        sendAuth::v2Auth));
  if (put.StatusCode != 201) return registryHTTPResponseToError(put);
  return digest;
}

TEST_F(DockerClientRegistry, PingWorksInEveryMode) {
  struct Case {
    std::string mode, scheme;
    std::optional<types::DockerAuthConfig> auth;
  };
  const std::vector<Case> cases = {
      {"http", "http", {}},
      {"tls", "https", {}},
      {"mtls", "https", {}},
      {"basic", "https", types::DockerAuthConfig{"reader", "r-secret", ""}},
      {"token", "http", types::DockerAuthConfig{"reader", "r-secret", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    RegistryServer* r = registry(tc.mode);
    // Skipping ends the whole test, so the modes after an unavailable one are not tried.
    if (r == nullptr) GTEST_SKIP() << "registry unavailable: " << whyNot(tc.mode);
    // The repository does not have to exist, since the request goes to /v2/ itself.
    auto c = client(r, "ping/me", "pull", tc.auth);
    ASSERT_NE(c, nullptr);
    auto res = c->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusCode, 200) << readAll(*res);
    EXPECT_EQ(c->scheme(), tc.scheme);
    // The registry speaks HTTP/2 over TLS, and the client takes it.
    EXPECT_EQ(res->Proto, tc.scheme == "https" ? "HTTP/2" : "HTTP/1.1");
  }
}

TEST_F(DockerClientRegistry, TLSFailuresDoNotFallBackToPlainHTTP) {
  REGISTRY_OR_SKIP(tls, "tls");
  auto ref = reference::ParseNormalizedNamed(tls->HostPort() + "/x");
  testutil::TempDir empty;
  types::SystemContext sys;
  sys.DockerPerHostCertDirPath = empty.str();  // no CA: the certificate is unknown
  // With the V1 ping out of the way, the error text comes from the /v2/ ping alone.
  sys.DockerDisableV1Ping = true;
  auto c = newDockerClientFromRef(&sys, **ref, false, "pull");
  ASSERT_OK(c);
  auto res = (*c)->makeRequest(Context::Background(), "GET", "/v2/", {}, nullptr, sendAuth::v2Auth);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), testing::StartsWith("pinging container registry " + tls->HostPort() + ": Get \"https://"));
  EXPECT_THAT(res.error().Text(), testing::HasSubstr("certificate"));

  // With verification off the same server is reached, still over TLS.
  sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  auto insecure = newDockerClientFromRef(&sys, **ref, false, "pull");
  ASSERT_OK(insecure);
  EXPECT_OK((*insecure)->detectProperties(Context::Background()));
  EXPECT_EQ((*insecure)->scheme(), "https");

  REGISTRY_OR_SKIP(mtls, "mtls");
  // Mutual TLS: the CA alone is not enough.
  testutil::TempDir caOnly;
  // Certificates are looked up in a subdirectory named after the registry's host and port, so the
  // CA file has to go there to be found.
  std::filesystem::create_directories(caOnly.path() / mtls->HostPort());
  std::filesystem::copy_file(testutil::SharedPKI().CACert, caOnly.path() / mtls->HostPort() / "ca.crt");
  types::SystemContext sys2;
  sys2.DockerPerHostCertDirPath = caOnly.str();
  sys2.DockerDisableV1Ping = true;
  auto mref = reference::ParseNormalizedNamed(mtls->HostPort() + "/x");
  auto noCert = newDockerClientFromRef(&sys2, **mref, false, "pull");
  ASSERT_OK(noCert);
  // The server certificate can be verified with this CA, so what is left to fail is the missing
  // client certificate.
  EXPECT_FALSE((*noCert)->detectProperties(Context::Background()));
}

TEST_F(DockerClientRegistry, BasicAuthChecksCredentials) {
  REGISTRY_OR_SKIP(r, "basic");
  types::SystemContext sys;
  sys.DockerPerHostCertDirPath = r->CertsDir().string();
  EXPECT_OK(CheckAuth(Context::Background(), &sys, "writer", "w-secret", r->HostPort()));
  auto wrong = CheckAuth(Context::Background(), &sys, "writer", "wrong", r->HostPort());
  ASSERT_FALSE(wrong);
  // The registry answers {"code":"UNAUTHORIZED","message":"authentication required","detail":null}:
  // a bare code, printed as its words.
  EXPECT_EQ(wrong.error().Text(), "unable to retrieve auth token: invalid username/password: unauthorized");
  EXPECT_THAT(wrong, testutil::ErrorIs(ErrorKind::Unauthorized));
  // The typed error lets callers tell rejected credentials from other failures without matching
  // the text.
  EXPECT_NE(wrong.error().As<ErrUnauthorizedForCredentials>(), nullptr);
  // Empty credentials are checked against a registry that demands a login, so they must fail as
  // Unauthorized too.
  auto anonymous = CheckAuth(Context::Background(), &sys, "", "", r->HostPort());
  EXPECT_THAT(anonymous, testutil::ErrorIs(ErrorKind::Unauthorized));
}

// Follows one blob through token authentication: pushed by the writer, read by the reader whole
// and in part, read in parallel, then a refused push and a push with an identity token.
TEST_F(DockerClientRegistry, TokenAuthEndToEnd) {
  REGISTRY_OR_SKIP(r, "token");
  const std::string repo = "e2e/blob";
  const std::string content = "layer bytes for the token test, streamed up and read back in ranges";
  auto writer = client(r, repo, "pull,push", types::DockerAuthConfig{"writer", "w-secret", ""});
  auto pushed = pushBlob(*writer, repo, content);
  ASSERT_OK(pushed);

  // The reader asks for pull and push on purpose. The token it gets allows pulling alone, which
  // the reads and the refused push below rely on.
  auto reader = client(r, repo, "pull,push", types::DockerAuthConfig{"reader", "r-secret", ""});
  // Reading works with the pull-only token...
  auto head = reader->makeRequest(Context::Background(), "HEAD", "/v2/" + repo + "/blobs/" + *pushed, {}, nullptr,
                                  sendAuth::v2Auth);
  ASSERT_OK(head);
  EXPECT_EQ(head->StatusCode, 200);
  EXPECT_EQ(head->ContentLength, static_cast<int64_t>(content.size()));
  auto part = reader->makeRequest(Context::Background(), "GET", "/v2/" + repo + "/blobs/" + *pushed,
                                  http::Header{{"Range", "bytes=6-11"}}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(part);
  EXPECT_EQ(part->StatusCode, 206);
  // Range ends are inclusive, so 6-11 is six bytes. "layer " takes up offsets 0 to 5, which leaves
  // "bytes " with its trailing space.
  EXPECT_EQ(readAll(*part), "bytes ");
  // Parallel readers share the client, its connections and its token.
  tokens()->ClearRequests();
  auto shared = client(r, repo, "pull", types::DockerAuthConfig{"reader", "r-secret", ""});
  std::atomic<int> good{0};
  {
    // The inner block ends the threads' lifetime: jthread joins in its destructor, so the count is
    // final when it is checked below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto res = shared->makeRequest(Context::Background(), "GET", "/v2/" + repo + "/blobs/" + *pushed, {}, nullptr,
                                         sendAuth::v2Auth);
          // Results are counted in an atomic and judged on the main thread. The body is compared
          // as well, so mixed-up streams would lower the count.
          if (res && res->StatusCode == 200 && readAll(*res) == content) ++good;
        }
      });
  }
  // Six threads with five requests each make 30.
  EXPECT_EQ(good.load(), 30);
  // Threads that start together may each fetch a token before one is shared, which allows up to
  // six. A client that did not reuse its token would need far more for 30 requests.
  EXPECT_LE(tokens()->Requests().size(), 6u);
  // ...a push is refused with the registry's own error.
  auto push = pushBlob(*reader, repo, "other");
  EXPECT_THAT(push, testutil::ErrorText("requested access to the resource is denied"));
  ASSERT_FALSE(push);
  ASSERT_NE(push.error().As<RegistryError>(), nullptr);
  EXPECT_EQ(push.error().As<RegistryError>()->Code, "DENIED");

  // An identity token gets its token through the OAuth2 form.
  tokens()->ClearRequests();
  // The third field is the identity token. The password is empty, so the push can succeed only
  // through that token.
  auto oauth = client(r, repo, "pull,push", types::DockerAuthConfig{"writer", "", "writer-refresh"});
  EXPECT_OK(pushBlob(*oauth, repo, "pushed with an identity token"));
  bool sawPost = false;
  for (const auto& t : tokens()->Requests()) sawPost |= t.Method == "POST";
  EXPECT_TRUE(sawPost);
}

TEST_F(DockerClientRegistry, PlainHTTPTokenEndpointOfATLSRegistryGetsNoCredentials) {
  REGISTRY_OR_SKIP(r, "tls-token");
  tokens()->ClearRequests();
  const std::string repo = "hardened/repo";
  // Both a password and an identity token are configured, so the checks below cover both ways a
  // secret could leave the client.
  auto writer = client(r, repo, "pull,push", types::DockerAuthConfig{"writer", "w-secret", "writer-refresh"});
  std::string logs;
  internal::log::SetSinkForTesting(&logs);
  auto push = pushBlob(*writer, repo, "never stored");
  auto tags = writer->makeRequest(Context::Background(), "GET", "/v2/" + repo + "/tags/list", {}, nullptr, sendAuth::v2Auth);
  // The sink points at a local string, so it is reset before the first ASSERT, which could return
  // from the test and leave the pointer dangling.
  internal::log::SetSinkForTesting(nullptr);
  // Anonymous tokens still work (pull), but the writer's rights are not
  // obtained without sending the password in the clear.
  EXPECT_THAT(push, testutil::ErrorText("requested access to the resource is denied"));
  ASSERT_OK(tags);
  EXPECT_EQ(tags->StatusCode, 404);  // NAME_UNKNOWN: authorised, but nothing there
  auto reqs = tokens()->Requests();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(reqs.empty());
  for (const auto& t : reqs) {
    EXPECT_EQ(t.Method, "GET");
    EXPECT_FALSE(t.Headers.Has("Authorization"));
    // The user name must stay out of the query as well, not just the password out of the headers.
    EXPECT_EQ(t.Query.find("account="), std::string::npos) << t.Query;
    EXPECT_EQ(t.Body.find("refresh"), std::string::npos);
  }
  EXPECT_THAT(logs, testing::HasSubstr("Not sending credentials to token endpoint"));
}

// The registry sits behind nginx, which redirects blob requests to a second server on another
// port. The test then looks at both ends: the second server must see no Authorization header,
// while nginx must have seen one.
TEST_F(DockerClientRegistry, RedirectToAnotherPortCarriesNoCredentials) {
  REGISTRY_OR_SKIP(r, "token");
  TestHTTPServer cdn([](const HTTPRequest&) { return HTTPResponse{.Body = "from the other port"}; });
  std::string why;
  // The 307 keeps the request URI, so the second server sees the same path. The other requests are
  // proxied with the client's own Host header, so the registry sees the address the client used.
  auto nginx = testutil::NginxServer::Start(
      {.ServerDirectives = "    location ~ ^/v2/.+/blobs/ { return 307 " + cdn.URL() + "$request_uri; }\n"
                           "    location / { proxy_pass http://" + r->HostPort() + "; proxy_set_header Host $http_host; }\n"},
      &why);
  if (!nginx) GTEST_SKIP() << why;
  types::SystemContext sys;
  sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  sys.DockerAuthConfig = types::DockerAuthConfig{"reader", "r-secret", ""};
  auto ref = reference::ParseNormalizedNamed(nginx->HostPort() + "/cdn/repo");
  auto c = newDockerClientFromRef(&sys, **ref, false, "pull");
  ASSERT_OK(c);
  // No such blob has to exist, because nginx answers blob paths itself and the registry is not
  // asked for it.
  const std::string blob = "/v2/cdn/repo/blobs/sha256:" + std::string(64, 'a');
  auto res = (*c)->makeRequest(Context::Background(), "GET", blob, {}, nullptr, sendAuth::v2Auth);
  ASSERT_OK(res);
  EXPECT_EQ(readAll(*res), "from the other port");
  auto got = cdn.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, blob);
  EXPECT_FALSE(got[0].Headers.Has("Authorization"));
  // The credential did go to the registry itself (through nginx).
  EXPECT_TRUE(testutil::WaitUntil([&] { return nginx->AccessLog().find(blob) != std::string::npos; }, 5s));
  // This guards against a false pass: a client that sent no credentials to anyone would satisfy
  // the check on the second server too.
  EXPECT_THAT(nginx->AccessLog(), testing::HasSubstr("GET " + blob + " HTTP/1.1\" 307 auth=1"));
}

TEST_F(DockerClientRegistry, FiveRateLimitedAnswersGiveUp) {
  std::string why;
  // /v2/ answers 200, so the ping succeeds without a login, and everything else is limited.
  // "always" is needed because nginx otherwise leaves added headers off a 429, and the client
  // would see no Retry-After.
  auto nginx = testutil::NginxServer::Start(
      {.ServerDirectives = "    default_type application/json;\n"
                           "    location = /v2/ { return 200 '{}'; }\n"
                           "    location / { add_header Retry-After 1 always; "
                           "return 429 '{\"errors\":[{\"code\":\"TOOMANYREQUESTS\",\"message\":\"slow down\"}]}'; }\n"},
      &why);
  if (!nginx) GTEST_SKIP() << why;
  types::SystemContext sys;
  sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  auto ref = reference::ParseNormalizedNamed(nginx->HostPort() + "/limited");
  auto c = newDockerClientFromRef(&sys, **ref, false, "pull");
  ASSERT_OK(c);
  const auto start = std::chrono::steady_clock::now();
  auto res = (*c)->makeRequest(Context::Background(), "GET", "/v2/limited/tags/list", {}, nullptr, sendAuth::v2Auth);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Giving up is not an error at this level: the last 429 is handed back as a normal response, and
  // the caller turns it into an error.
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 429);
  EXPECT_EQ(registryHTTPResponseToError(*res).Text(), "toomanyrequests: slow down");
  // Five attempts have four gaps of 1000 ms, or 4000 ms in all; the bound leaves 100 ms for timer
  // inaccuracy.
  EXPECT_GE(elapsed, 3900ms);  // four waits of one second
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string log = nginx->AccessLog();
        size_t n = 0;
        // Counts the path's occurrences in the log, moving on one character after each hit. The
        // log is polled because nginx may write an entry after the client already has its answer.
        for (size_t p = log.find("/v2/limited/tags/list"); p != std::string::npos; p = log.find("/v2/limited/tags/list", p + 1))
          ++n;
        return n == 5;
      },
      5s))
      << nginx->AccessLog();
}

}  // namespace
}  // namespace imgferry::docker
