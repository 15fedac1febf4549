/*
 * Runs the error mapping against responses built in memory, without a server. The response helper
 * supplies status line, headers and body; two tables compare exact error texts, and further tests
 * look at logging, the retry rule, the read cap and the manifest predicates. Since reading a body
 * consumes it, each call under test gets a response or reader of its own. The log test changes the
 * global sink and level and resets them before it checks the output.
 */
#include "docker/errors.h"

#include "internal/http/status.h"
#include "internal/log/log.h"
#include "pkg/retry/retry.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

namespace http = internal::http;
namespace io = internal::io;

// Builds the status line from the code, so 500 gives "500 Internal Server Error", the text that
// unexpectedHTTPStatusError carries. The response owns its body reader, which can be read once.
http::Response response(int status, std::string body, http::Header headers = {}) {
  http::Response r;
  r.StatusCode = status;
  const std::string_view reason = http::StatusText(status);
  r.Status = std::to_string(status) + " " + std::string(reason);
  r.Headers = std::move(headers);
  r.Body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

// Its error value maps to DENIED, so a 401 carrying it yields a DENIED error ahead of whatever the
// body says.
const char* kInsufficientScope =
    R"(Bearer realm="https://auth/token",service="reg",scope="repository:a:pull,push",error="insufficient_scope")";

TEST(RegistryErrors, ResponseTable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> challenges;
    std::string handled;  // handleErrorResponse's text
    std::string mapped;   // registryHTTPResponseToError's text
    std::string code;     // first registry code, "" for none
    bool manifestUnknown = false;
  };
  // 57 bytes long, so the mapped text is cut: the first 50 bytes end right after the closing body
  // tag, and three dots replace the rest.
  const std::string html = "<html><body><h1>404 Not Found</h1><hr>nginx</body></html>";
  // The handled and mapped texts differ where the user wording steps in. For MANIFEST_UNKNOWN with
  // a detail, handled repeats the words and mapped keeps the standard message alone; a custom
  // message such as "no push for you" is the same in both. An empty 401 body without a challenge
  // becomes UNAUTHORIZED, while with invalid_token its parse failure stays as a second list
  // member.
  const std::vector<Case> cases = {
      {"an HTML error page", 404, html, {},
       "error parsing HTTP 404 response body: invalid character '<' looking for beginning of value: \"" + html + "\"",
       "StatusCode: 404, \"<html><body><h1>404 Not Found</h1><hr>nginx</body>...\"", "", true},
      {"a short text body", 404, "not here", {},
       "error parsing HTTP 404 response body: invalid character 'o' in literal null (expecting 'u'): \"not here\"",
       "StatusCode: 404, \"not here\"", "", true},
      {"a server error, whatever its body", 500, R"({"errors":[{"code":"DENIED"}]})", {},
       "received unexpected HTTP status: 500 Internal Server Error",
       "received unexpected HTTP status: 500 Internal Server Error", ""},
      {"a redirect status is not an error answer", 302, "", {}, "received unexpected HTTP status: 302 Found",
       "received unexpected HTTP status: 302 Found", ""},
      {"insufficient_scope goes first, others are discarded", 401,
       R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required","detail":[{"Type":"repository","Name":"a","Action":"push"}]},{"code":"NAME_UNKNOWN","message":"repository name not known to registry"}]})",
       {kInsufficientScope},
       "errors:\ndenied: requested access to the resource is denied\nunauthorized: authentication required\nname "
       "unknown\n",
       "requested access to the resource is denied", "DENIED"},
      {"invalid_token with a description", 401, "",
       {R"(Bearer realm="r",error="invalid_token",error_description="token expired")"},
       "errors:\nunauthorized: token expired\nerror parsing HTTP 401 response body: unexpected end of JSON input: "
       "\"\"\n",
       "unauthorized: token expired", "UNAUTHORIZED"},
      {"a bearer challenge with another error is passed over", 401,
       R"({"errors":[{"code":"UNAUTHORIZED","message":"nope"}]})", {R"(Bearer realm="r",error="other")"},
       "unauthorized: nope", "unauthorized: nope", "UNAUTHORIZED"},
      {"details object, 429", 429, R"({"details":"slow down"})", {}, "toomanyrequests: slow down",
       "toomanyrequests: slow down", "TOOMANYREQUESTS"},
      {"details object, 401", 401, R"({"Details":"log in first"})", {}, "unauthorized: log in first",
       "unauthorized: log in first", "UNAUTHORIZED"},
      {"details object, other status", 403, R"({"details":"x"})", {}, "unknown: x", "unknown: x", "UNKNOWN"},
      {"a truncated JSON body", 400, R"({"errors":[{"code":"DENIED","mess)", {},
       R"(error parsing HTTP 400 response body: unexpected EOF: "{\"errors\":[{\"code\":\"DENIED\",\"mess")",
       R"(StatusCode: 400, "{\"errors\":[{\"code\":\"DENIED\",\"mess")", ""},
      {"an empty 401 body becomes UNAUTHORIZED", 401, "", {}, "unauthorized: authentication required",
       "authentication required", "UNAUTHORIZED"},
      {"an empty error list", 404, R"({"errors":[]})", {},
       R"(error parsing HTTP 404 response body: no error details found in HTTP response body: "{\"errors\":[]}")",
       R"(StatusCode: 404, "{\"errors\":[]}")", "", true},
      {"a detail makes a full registry error", 404,
       R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"latest"}}]})", {},
       "manifest unknown: manifest unknown", "manifest unknown", "MANIFEST_UNKNOWN", true},
      {"a bare code prints its words", 404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown to registry"}]})",
       {}, "blob unknown", "blob unknown", "BLOB_UNKNOWN"},
      {"a code without message is bare too", 404, R"({"errors":[{"code":"NAME_UNKNOWN"}]})", {}, "name unknown",
       "name unknown", "NAME_UNKNOWN"},
      {"an unknown code counts as UNKNOWN", 400, R"({"errors":[{"code":"WEIRD","message":"strange"}]})", {},
       "unknown: strange", "unknown: strange", "UNKNOWN"},
      {"UNKNOWN with Not Found is a missing manifest", 404, R"({"errors":[{"code":"UNKNOWN","message":"Not Found"}]})",
       {}, "unknown: Not Found", "unknown: Not Found", "UNKNOWN", true},
      {"a custom message stays", 403, R"({"errors":[{"code":"DENIED","message":"no push for you"}]})", {},
       "denied: no push for you", "denied: no push for you", "DENIED"},
      {"a code of the wrong type", 400, R"({"errors":[{"code":7}]})", {},
       R"(error parsing HTTP 400 response body: json: cannot unmarshal number 7 into field errors.code of type string: "{\"errors\":[{\"code\":7}]}")",
       R"(StatusCode: 400, "{\"errors\":[{\"code\":7}]}")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    for (const auto& ch : c.challenges) h.Add("WWW-Authenticate", ch);
    auto r1 = response(c.status, c.body, h);
    Error handled = handleErrorResponse(r1);
    EXPECT_EQ(handled.Text(), c.handled);
    // handleErrorResponse has used up the first body, so the second function needs a fresh
    // response.
    auto r2 = response(c.status, c.body, h);
    Error mapped = registryHTTPResponseToError(r2);
    EXPECT_EQ(mapped.Text(), c.mapped);
    // The mapped error may be a plain text over the registry error, so As and Is must reach it
    // through the cause. Null means that the row has no registry code.
    const auto* reg = mapped.As<RegistryError>();
    EXPECT_EQ(reg ? reg->Code : "", c.code);
    if (reg) {
      EXPECT_TRUE(mapped.Is(ErrorKind::Registry));
    }
    // Asked of the mapped error, so it also shows that the rewording keeps the 404 detail
    // reachable.
    EXPECT_EQ(isManifestUnknownError(mapped), c.manifestUnknown);
  }
}

TEST(RegistryErrors, DiscardedErrorsAreLogged) {
  std::string logs;
  // The sink points at a local string and the messages are logged at debug level, so both settings
  // are needed before the call.
  internal::log::SetSinkForTesting(&logs);
  internal::log::SetLevel(internal::log::Level::Debug);
  http::Header h;
  h.Add("WWW-Authenticate", kInsufficientScope);
  // The challenge puts DENIED first, so this entry is the second member despite its message, and
  // the one that is logged and dropped.
  auto r = response(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"first"}]})", h);
  (void)registryHTTPResponseToError(r);
  // Level and sink are reset before the checks, so that no later log line is written to logs after
  // it goes out of scope.
  internal::log::SetLevel(internal::log::Level::Info);
  internal::log::SetSinkForTesting(nullptr);
  EXPECT_THAT(logs, testing::HasSubstr("Discarding non-primary errors:"));
  EXPECT_THAT(logs, testing::HasSubstr("unauthorized: first"));
}

TEST(RegistryErrors, RetryRuleSeesTheCodes) {
  auto denied = response(403, R"({"errors":[{"code":"DENIED","message":"x"}]})");
  EXPECT_FALSE(pkg::retry::IsErrorRetryable(registryHTTPResponseToError(denied)));
  // The first entry has its own message and the second is a bare code, giving a list of two.
  // handleErrorResponse keeps both, where registryHTTPResponseToError would keep TOOMANYREQUESTS
  // alone.
  auto unavailable = response(429, R"({"errors":[{"code":"TOOMANYREQUESTS","message":"x"},{"code":"UNAVAILABLE"}]})");
  Error list = handleErrorResponse(unavailable);
  EXPECT_TRUE(pkg::retry::IsErrorRetryable(list));
  ASSERT_NE(list.As<RegistryError>(), nullptr);
  EXPECT_EQ(list.As<RegistryError>()->Code, "TOOMANYREQUESTS");
}

// An endless body: only the cap is read, however much the server sends.
class endless final : public io::Reader {
 public:
  // Fills whatever buffer it is given and never reports an end, so the caller alone decides when
  // to stop. The count is of bytes asked for, not of bytes kept.
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{'x'});
    read += buf.size();
    return buf.size();
  }
  size_t read = 0;
};

class failing final : public io::Reader {
 public:
  Result<size_t> Read(std::span<std::byte>) override { return Error("connection reset", ErrorKind::IO); }
};

TEST(RegistryErrors, BodiesAreReadWithACap) {
  endless body;
  Error err = parseHTTPErrorResponse(400, body);
  // Exact equality: not one byte past 64 KiB is requested, even to find out whether more follows.
  EXPECT_EQ(body.read, kMaxErrorBodySize);
  // A run of x is no JSON, so the bytes read end up in the detail for undecodable bodies.
  const auto* u = err.As<unexpectedHTTPResponseError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Response.size(), kMaxErrorBodySize);
  EXPECT_EQ(u->StatusCode, 400);

  failing broken;
  EXPECT_EQ(parseHTTPErrorResponse(400, broken).Text(), "connection reset");
}

TEST(RegistryErrors, NonAPIEndpoints) {
  struct Case {
    int status;
    std::string context, body, want;
  };
  // For a 401 with an empty body the text is built in steps: the body fails to decode, becomes
  // UNAUTHORIZED, is reduced to its standard message "authentication required", and then gets the
  // token prefix. The context appears in neither the 401 nor the 429 rows, and 204 is refused like
  // any other status but 200.
  const std::vector<Case> cases = {
      {401, "Requesting bearer token", "",
       "unable to retrieve auth token: invalid username/password: authentication required"},
      {401, "", R"({"errors":[{"code":"UNAUTHORIZED","message":"bad password"}]})",
       "unable to retrieve auth token: invalid username/password: unauthorized: bad password"},
      {429, "Requesting bearer token", "", "too many requests to registry"},
      {403, "Requesting bearer token", "", "Requesting bearer token: invalid status code from registry 403 (Forbidden)"},
      {404, "", "", "invalid status code from registry 404 (Not Found)"},
      {204, "Trying to obtain access token", "",
       "Trying to obtain access token: invalid status code from registry 204 (No Content)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = response(c.status, c.body);
    auto err = httpResponseToError(r, c.context);
    EXPECT_THAT(err, testutil::ErrorText(c.want));
    if (c.status == 401) {
      EXPECT_THAT(err, testutil::ErrorIs(ErrorKind::Unauthorized));
      EXPECT_NE(err.error().As<ErrUnauthorizedForCredentials>(), nullptr);
    }
  }
  auto ok = response(200, "{}");
  EXPECT_OK(httpResponseToError(ok, "x"));
}

TEST(RegistryErrors, ManifestInvalidOutcomes) {
  EXPECT_TRUE(isManifestInvalidError(NewRegistryError("MANIFEST_INVALID", "bad")));
  EXPECT_TRUE(isManifestInvalidError(NewRegistryErrorCode("TAG_INVALID")));
  // UNSUPPORTED counts because of its text. The two checks after it change the text or the code,
  // and either change alone turns the answer to false.
  EXPECT_TRUE(isManifestInvalidError(NewRegistryError("UNSUPPORTED", "Invalid JSON syntax at line 1")));
  EXPECT_FALSE(isManifestInvalidError(NewRegistryError("UNSUPPORTED", "schema 1 is not supported")));
  EXPECT_FALSE(isManifestInvalidError(NewRegistryError("DENIED", "Invalid JSON syntax")));
  EXPECT_FALSE(isManifestInvalidError(Error("plain")));
  EXPECT_TRUE(isManifestInvalidError(Wrap(NewRegistryErrorCode("MANIFEST_INVALID"), "writing manifest")));
  // A list of one prints without the "errors:" heading, so it reads like its member.
  EXPECT_EQ(NewRegistryErrorList({NewRegistryErrorCode("DENIED")}).Text(), "denied");
}

}  // namespace
}  // namespace imgferry::docker
