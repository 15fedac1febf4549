/*
 * Sends HTTP requests to a container registry, adding credentials and retries and logging the
 * registry's warnings. The builders collect TLS settings, credentials and the token scope; no
 * registry request is made until makeRequest calls detectProperties, which pings once and records
 * the scheme and the challenges. A request then passes through makeRequestToResolvedURL, which
 * repeats it on some answers, and makeRequestToResolvedURLOnce, which adds headers and calls
 * setupRequestAuth. Bearer tokens are fetched with the same HTTP client and cached by extra scope.
 * Callers that bring a resolved URL must have run detectProperties first, because the HTTP client
 * is created there.
 */
#include "docker/docker_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "internal/homedir/homedir.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/strictjson/strictjson.h"
#include "internal/strings/strings.h"
#include "version/version.h"

namespace imgferry::docker {

namespace {

namespace fs = std::filesystem;
namespace http = internal::http;
namespace codec = internal::manifest::codec;
namespace log = internal::log;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

// With no Retry-After header the waits between the five tries are 2, 4, 8 and 16 seconds, so the
// 60 second ceiling matters only when the registry asks for longer waits.
constexpr nanoseconds kBackoffInitialDelay = seconds(2);
constexpr nanoseconds kBackoffMaxDelay = seconds(60);
constexpr int kBackoffNumIterations = 5;
constexpr size_t kMaxBearerTokenResponseSize = 1 << 20;
// Shorter lifetimes are raised to this: a token said to last 10 seconds is reused for 60, counted
// from its issue time.
constexpr int64_t kMinimumTokenLifetimeSeconds = 60;
constexpr const char* kUserPerHostCertDirPath = ".config/stowbox/certs.d";
// Tried in this order, after the directory under the user's home.
constexpr const char* kSystemPerHostCertDirPaths[] = {"/etc/stowbox/certs.d", "/etc/docker/certs.d"};
constexpr const char* kOAuth2ClientID = "stowbox/image";

// ---- dates ----

int monthIndex(std::string_view m) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The result counts from 0, as tm_mon does, so "Nov" gives 10. Case matters, and a name cut off
  // by the end of the input gives -1.
  for (int i = 0; i < 12; ++i)
    if (months[i] == m) return i;
  return -1;
}

bool isDayName(std::string_view d, bool longForm) {
  static constexpr std::string_view shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view longNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if ((longForm ? longNames[i] : shortNames[i]) == d) return true;
  return false;
}

// A run of exactly n digits at s[pos] (a leading space allowed for the
// space-padded day of the asctime form when pad is set).
bool digits(std::string_view s, size_t& pos, size_t n, int& out, bool pad = false) {
  // pos moves only on success, while out may hold part of a number after a failure. With pad set,
  // " 6" reads as 6, because the space is skipped and adds nothing.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (pad && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, std::string_view lit) {
  // pos must not lie past the end of s, or substr throws. A remainder shorter than lit simply
  // fails to match.
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

std::optional<SysClock::time_point> fromCivil(int year, int month0, int day, int h, int m, int sec) {
  // Negative times are not tested because the callers build them from digits alone. Second 60 is
  // let through for leap seconds, and timegm carries it over: 08:49:60 becomes 08:50:00.
  if (month0 < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the zone of the local machine.
  const time_t t = ::timegm(&tm);
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2261);
  // a date beyond that, less two days of room for zone offsets, cannot be a
  // time point.
  constexpr time_t kLimit = std::chrono::duration_cast<seconds>(SysClock::duration::max()).count() - 2 * 86400;
  if (t > kLimit || t < -kLimit) return std::nullopt;
  return SysClock::from_time_t(t);
}

// The three date forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994".
std::optional<SysClock::time_point> parseHTTPDate(std::string_view s) {
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  size_t comma = s.find(',');
  // The comma tells the forms apart, as asctime has none. In "Sunday, 06-Nov-94 08:49:37 GMT" it
  // sits at index 6, so imf is false, the separator is "-" and the year has two digits.
  if (comma != std::string_view::npos) {
    // IMF-fixdate ("06 Nov 1994", short day name) or RFC 850 ("06-Nov-94",
    // long day name): the same fields with other separators.
    const bool imf = comma == 3 && isDayName(s.substr(0, comma), false);
    if (!imf && !isDayName(s.substr(0, comma), true)) return std::nullopt;
    const std::string_view sep = imf ? " " : "-";
    size_t pos = comma;
    if (!literal(s, pos, ", ") || !digits(s, pos, 2, day) || !literal(s, pos, sep)) return std::nullopt;
    const int mon = monthIndex(s.substr(pos, 3));
    pos += 3;
    // mon must be tested first: with fewer than three characters left, pos is now past the end and
    // literal would throw, but the month lookup has then already failed.
    if (mon < 0 || !literal(s, pos, sep) || !digits(s, pos, imf ? 4 : 2, year) || !literal(s, pos, " ") ||
        !digits(s, pos, 2, h) || !literal(s, pos, ":") || !digits(s, pos, 2, m) || !literal(s, pos, ":") ||
        !digits(s, pos, 2, sec) || !literal(s, pos, " GMT") || pos != s.size())
      return std::nullopt;
    // Two-digit years turn over at 69: 94 becomes 1994, 68 becomes 2068 and 69 becomes 1969.
    if (!imf) year += year < 69 ? 2000 : 1900;
    return fromCivil(year, mon, day, h, m, sec);
  }
  // asctime
  size_t pos = 0;
  if (s.size() < 3 || !isDayName(s.substr(0, 3), false)) return std::nullopt;
  pos = 3;
  if (!literal(s, pos, " ")) return std::nullopt;
  int mon = monthIndex(s.substr(pos, 3));
  pos += 3;
  // The same order of tests as above guards pos. Only the day may be padded with a space, and the
  // final comparison refuses text after the year.
  if (mon < 0 || !literal(s, pos, " ") || !digits(s, pos, 2, day, true) || !literal(s, pos, " ") ||
      !digits(s, pos, 2, h) || !literal(s, pos, ":") || !digits(s, pos, 2, m) || !literal(s, pos, ":") ||
      !digits(s, pos, 2, sec) || !literal(s, pos, " ") || !digits(s, pos, 4, year) || pos != s.size())
    return std::nullopt;
  return fromCivil(year, mon, day, h, m, sec);
}

// RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"), as token answers write
// their issue time.
Result<SysClock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s); };
  size_t pos = 0;
  int year, mon, day, h, m, sec;
  if (!digits(s, pos, 4, year) || !literal(s, pos, "-") || !digits(s, pos, 2, mon) || !literal(s, pos, "-") ||
      !digits(s, pos, 2, day) || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't'))
    return bad();
  ++pos;
  if (!digits(s, pos, 2, h) || !literal(s, pos, ":") || !digits(s, pos, 2, m) || !literal(s, pos, ":") ||
      !digits(s, pos, 2, sec))
    return bad();
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Each digit is weighted in nanoseconds, so ".25" adds 2 * 100000000 and 5 * 10000000, which
    // is 250000000. After nine digits scale has dropped to 0, and further digits are read but add
    // nothing.
    int64_t scale = 100000000, value = 0;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) value += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
    frac = nanoseconds(value);
  }
  int offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !literal(s, pos, ":") || !digits(s, pos, 2, om)) return bad();
    // Offsets are held to the ranges Go's time parsing allows; "-99:59"
    // would also carry a time at the end of the clock's range past it.
    if (oh > 24) return Errorf("parsing time %q: time zone offset hour out of range", s);
    if (om > 60) return Errorf("parsing time %q: time zone offset minute out of range", s);
    // The offset is subtracted at the end to reach UTC: 12:00:00+02:00 gives 7200 here and becomes
    // 10:00:00.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto t = fromCivil(year, mon - 1, day, h, m, sec);
  // fromCivil has already refused month 0, which it got as -1, but it lets timegm carry month 13
  // into the next year, so the upper bound has to be tested here.
  if (!t || mon < 1 || mon > 12) return bad();
  return *t - seconds(offsetSeconds) + std::chrono::duration_cast<SysClock::duration>(frac);
}

// ---- requests ----

std::string basicAuthorization(const std::string& user, const std::string& password) {
  // User "a" with password "b" is encoded as "a:b" and gives "Basic YTpi".
  return "Basic " + codec::Base64Encode(user + ":" + password);
}

std::string schemeNames(const std::vector<std::string>& names) { return internal::strings::Join(names, ", "); }

}  // namespace

// ---- small public helpers ----

Result<authScope> parseAuthScope(std::string_view text) {
  const std::vector<std::string> parts = internal::strings::Split(text, ":");
  // "repository:library/busybox:pull,push" splits into type, name and actions. A name that itself
  // holds a colon gives a fourth part and is refused.
  if (parts.size() != 3) return Errorf("error parsing auth scope: '%s'", text).WithKind(ErrorKind::InvalidArgument);
  return authScope{parts[0], parts[1], parts[2]};
}

Result<bearerToken> newBearerTokenFromJSONBlob(std::string_view blob) {
  RETURN_IF_ERROR(internal::strictjson::ValidValue(blob));
  ASSIGN_OR_RETURN(codec::Value doc, codec::ParseDocument(blob));
  bearerToken token;
  std::string issuedAt;
  // A JSON null is accepted and sets no field; any other value that is not an object is a type
  // error.
  if (!doc.is_null()) {
    if (!doc.is_object()) return codec::TypeError(doc, "bearerToken", "object");
    RETURN_IF_ERROR(codec::Field(doc, "bearerToken", "token", token.Token));
    RETURN_IF_ERROR(codec::Field(doc, "bearerToken", "access_token", token.AccessToken));
    RETURN_IF_ERROR(codec::Field(doc, "bearerToken", "expires_in", token.ExpiresIn));
    RETURN_IF_ERROR(codec::Field(doc, "bearerToken", "issued_at", issuedAt));
  }
  // "token" wins when both names are present. The request code reads only Token, so the other name
  // has to be copied over here.
  if (token.Token.empty()) token.Token = token.AccessToken;
  if (token.ExpiresIn < kMinimumTokenLifetimeSeconds) {
    token.ExpiresIn = kMinimumTokenLifetimeSeconds;
    log::Debugf("Increasing token expiration to: %d seconds", token.ExpiresIn);
  }
  // With no issue time in the answer, the lifetime counts from the local clock's present time.
  if (issuedAt.empty()) {
    token.IssuedAt = SysClock::now();
  } else {
    ASSIGN_OR_RETURN(token.IssuedAt, parseRFC3339(issuedAt));
  }
  // A lifetime beyond a century is as good as forever, and cannot overflow.
  const int64_t lifetime = std::min<int64_t>(token.ExpiresIn, int64_t{100} * 365 * 24 * 3600);
  // The lifetime is taken from the maximum instead of being added to IssuedAt for the comparison,
  // since that sum could overflow. A token issued too close to the end of the clock's range
  // expires at the maximum.
  token.expirationTime = token.IssuedAt > SysClock::time_point::max() - seconds(lifetime)
                             ? SysClock::time_point::max()
                             : token.IssuedAt + seconds(lifetime);
  return token;
}

// Gives the wait the header asks for, or fallback when the header is absent, unreadable or a date
// not after now. "120" gives 120 seconds, as the caller applies the ceiling, "-5" gives 0, and a
// date 30 seconds after now gives 30 seconds.
nanoseconds parseRetryAfter(const http::Header& header, nanoseconds fallback, SysClock::time_point now) {
  const std::string after = header.Get("Retry-After");
  if (after.empty()) return fallback;
  log::Debugf("Detected 'Retry-After' header %q", after);
  // A decimal number of seconds (sign allowed, as integers are read).
  {
    std::string_view v = after;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (negative) return nanoseconds(0);
      // Anything past the cap waits the cap; avoid overflow on the way.
      if (v.size() > 6) return kBackoffMaxDelay;
      // At most six digits get here, so stoll cannot overflow, and even 999999 seconds fit into 64
      // bits of nanoseconds.
      return seconds(std::stoll(std::string(v)));
    }
  }
  if (auto t = parseHTTPDate(after)) {
    // Compared before subtracting: the distance to a date centuries ago does
    // not fit the clock's type.
    if (*t > now) return std::chrono::duration_cast<nanoseconds>(*t - now);
    log::Debugf("Retry-After date in the past, ignoring it");
    return fallback;
  }
  log::Debugf("Invalid Retry-After format, ignoring it");
  return fallback;
}

// Accepts only the form 299 - "text" and undoes its backslash escapes, so 299 - "a \"b\" c" yields
// a "b" c. Any other form yields an empty string, which logResponseWarnings takes as a header to
// ignore.
std::string parseRegistryWarningHeader(std::string_view value) {
  constexpr std::string_view prefix = "299 - \"";
  if (value.substr(0, prefix.size()) != prefix) return {};
  value.remove_prefix(prefix.size());
  if (value.empty() || value.back() != '"') return {};
  value.remove_suffix(1);
  std::string out;
  bool afterBackslash = false;
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the control character
    // test below, which would refuse UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0x7f || (c < ' ' && c != '\t')) return {};
    if (afterBackslash) {
      out += ch;
      afterBackslash = false;
    } else if (c == '"') {
      return {};
    } else if (c == '\\') {
      afterBackslash = true;
    } else {
      out += ch;
    }
  }
  // A backslash still pending here means that the final quote, already removed, was itself
  // escaped, so the quoted text was never closed.
  if (afterBackslash) return {};
  return out;
}

// A certificate path set in sys is returned as it is, and a per-host parent set there gets
// hostPort appended; neither is looked up on disk. Otherwise the first candidate that exists wins,
// the home directory before the system ones.
Result<std::string> dockerCertDir(const types::SystemContext* sys, const std::string& hostPort) {
  if (sys != nullptr && !sys->DockerCertPath.empty()) return sys->DockerCertPath;
  if (sys != nullptr && !sys->DockerPerHostCertDirPath.empty())
    return (fs::path(sys->DockerPerHostCertDirPath) / hostPort).string();
  std::vector<std::string> candidates;
  candidates.push_back((fs::path(internal::homedir::Get()) / kUserPerHostCertDirPath / hostPort).string());
  for (const char* dir : kSystemPerHostCertDirPaths) {
    if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty()) {
      // relative_path drops the leading slash. Joining an absolute path with "/" would discard the
      // root on the left and give the plain system directory.
      candidates.push_back((fs::path(sys->RootForImplicitAbsolutePaths) / fs::path(dir).relative_path() / hostPort).string());
    } else {
      candidates.push_back((fs::path(dir) / hostPort).string());
    }
  }
  for (const auto& dir : candidates) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return dir;
    // errno is saved at once, because the calls that follow may change it. A missing or unreadable
    // candidate moves the search on, while other failures end it with an error.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) continue;
    if (e == EACCES || e == EPERM) {
      log::Debugf("error accessing certs directory due to permissions: %v", internal::errors::PosixError("stat " + dir, e));
      continue;
    }
    return internal::errors::PosixError("stat " + dir, e);
  }
  // When no candidate could be used the last one is returned all the same, so the result is no
  // proof that the directory exists.
  return candidates.back();
}

// ---- building ----

Result<std::unique_ptr<dockerClient>> newDockerClient(const types::SystemContext* sys, const std::string& registry,
                                                      const std::string& reference, const ClientLookups& lookups) {
  std::unique_ptr<dockerClient> c(new dockerClient());
  // The client keeps its own copy, so the caller's object need not outlive it.
  if (sys != nullptr) c->sys_ = std::make_shared<const types::SystemContext>(*sys);
  c->registry_ = registry == reference::DefaultDomain ? std::string(kDefaultRegistryAPIHost) : registry;
  c->tls_.CipherSuites = pkg::tlsclientconfig::DefaultCipherSuites();

  // The certificate directory is named after the registry as the user
  // wrote it, before the default registry's API host replaced it.
  ASSIGN_OR_RETURN(std::string certDir, dockerCertDir(sys, registry));
  RETURN_IF_ERROR(pkg::tlsclientconfig::SetupCertificates(certDir, &c->tls_));

  // The rules are looked up by reference, which may be longer than the host name. A blocked
  // registry ends the building before any request is sent. The Insecure value is a default that
  // detectPropertiesHelper may still override.
  if (lookups.FindRegistry) {
    auto decision = lookups.FindRegistry(sys, reference);
    if (!decision) return Errorf("loading registries: %w", decision.error());
    if (decision->Blocked)
      return Errorf("registry %s is blocked in %s or %s", decision->Prefix, decision->ConfigPath,
                    decision->ConfigDirPath)
          .WithKind(ErrorKind::PermissionDenied);
    c->tls_.InsecureSkipVerify = decision->Insecure;
  }

  c->userAgent_ = sys != nullptr && !sys->DockerRegistryUserAgent.empty() ? sys->DockerRegistryUserAgent
                                                                        : version::DefaultUserAgent();
  c->sleep_ = [](const Context& ctx, nanoseconds d) { return ctx.Sleep(d); };
  return c;
}

Result<std::unique_ptr<dockerClient>> newDockerClientFromRef(const types::SystemContext* sys,
                                                             const reference::Named& ref, bool write,
                                                             std::string_view actions, const ClientLookups& lookups) {
  types::DockerAuthConfig auth;
  // A credentials lookup, when given, decides alone: the credentials in sys are not used as a
  // fallback here if it finds none.
  if (lookups.GetCredentials) {
    auto creds = lookups.GetCredentials(sys, ref);
    if (!creds) return Errorf("getting username and password: %w", creds.error());
    auth = std::move(*creds);
  } else if (sys != nullptr && sys->DockerAuthConfig) {
    auth = *sys->DockerAuthConfig;
  }
  SignatureStorage storage;
  if (lookups.SignatureStorageFor) {
    ASSIGN_OR_RETURN(storage, lookups.SignatureStorageFor(sys, ref, write));
  }
  ASSIGN_OR_RETURN(auto c, newDockerClient(sys, reference::Domain(ref), ref.Name(), lookups));
  c->auth = std::move(auth);
  if (sys != nullptr) c->registryToken = sys->DockerBearerRegistryToken;
  c->signatureBase = std::move(storage.SignatureBase);
  c->useSigstoreAttachments = storage.UseSigstoreAttachments;
  // This scope goes into the client's own token requests, but the token cache does not have it in
  // its key. It must therefore be set before the first request and left unchanged afterwards.
  c->scope = authScope{"repository", reference::Path(ref), std::string(actions)};
  return c;
}

Result<> CheckAuth(const Context& ctx, const types::SystemContext* sys, const std::string& username,
                   const std::string& password, const std::string& registry, const ClientLookups& lookups) {
  auto built = newDockerClient(sys, registry, registry, lookups);
  if (!built) return Errorf("creating new docker client: %w", built.error());
  std::unique_ptr<dockerClient> c = std::move(*built);
  c->auth = types::DockerAuthConfig{username, password, ""};
  // Destruction runs in reverse order of declaration, so the response below is released first,
  // then Close runs, and the client goes last. Moving this above c would leave a dangling pointer.
  struct closer {
    dockerClient* c;
    ~closer() { c->Close(); }
  } close{c.get()};
  ASSIGN_OR_RETURN(http::Response res, c->makeRequest(ctx, "GET", "/v2/", {}, nullptr, sendAuth::v2Auth));
  if (res.StatusCode == 200) return Ok();
  Error err = registryHTTPResponseToError(res);
  // A 401 gets an error of its own, so that callers can tell refused credentials from a registry
  // that failed in some other way.
  if (res.StatusCode == 401) return NewErrUnauthorizedForCredentials(err);
  return err;
}

// ---- the client ----

dockerClient::~dockerClient() { Close(); }

// The ping's results are written once, under detectMu_, before any request
// that uses them; every user went through detectProperties() first.
void dockerClient::Close() {
  // client_ is null until the first ping, so a client that never sent a request has nothing to
  // close. Close may run twice, once by a caller and once by the destructor.
  if (client_) client_->CloseIdleConnections();
}

std::string dockerClient::scheme() const { return scheme_; }

std::vector<challenge> dockerClient::challenges() const { return challenges_; }

bool dockerClient::supportsSignatures() const { return supportsSignatures_; }

http::Client* dockerClient::httpClient() const { return client_.get(); }

Result<http::URL> dockerClient::resolveRequestURL(std::string_view path) const {
  // The scheme is settled by the ping, so detectProperties has to come first. path is appended
  // straight to the host and must begin with a slash.
  return http::URL::Parse(scheme() + "://" + registry_ + std::string(path));
}

Result<> dockerClient::detectProperties(const Context& ctx) {
  // Parallel first users wait here while one of them pings. The outcome is kept either way: after
  // a failure, later calls return the same error without pinging again.
  std::lock_guard lock(detectMu_);
  if (!detected_) {
    auto r = detectPropertiesHelper(ctx);
    if (!r) detectPropertiesError_ = r.error();
    detected_ = true;
  }
  if (detectPropertiesError_) return *detectPropertiesError_;
  return Ok();
}

// REQUIRES: detectMu_ held.
Result<> dockerClient::ping(const Context& ctx, const std::string& scheme) {
  ASSIGN_OR_RETURN(http::URL url, http::URL::Parse(scheme + "://" + registry_ + "/v2/"));
  // makeRequest would call detectProperties again while detectMu_ is held. noAuth keeps this
  // request away from the challenges and the scheme, which are not known yet.
  auto res = makeRequestToResolvedURL(ctx, "GET", url, {}, nullptr, -1, sendAuth::noAuth);
  if (!res) {
    log::Debugf("Ping %s err %s (%#v)", url.Redacted(), res.error(), res.error().Text());
    return res.error();
  }
  log::Debugf("Ping %s status %d", url.Redacted(), res->StatusCode);
  // A 401 is a good answer here: the registry is there, and its challenges say how to log in. The
  // fields below are written only after this test, so a failed https ping leaves nothing behind
  // for the http one.
  if (res->StatusCode != 200 && res->StatusCode != 401) return registryHTTPResponseToError(*res);
  challenges_ = parseAuthHeader(res->Headers);
  scheme_ = scheme;
  supportsSignatures_ = res->Headers.Get("X-Registry-Supports-Signatures") == "1";
  return Ok();
}

// REQUIRES: detectMu_ held.
bool dockerClient::pingV1(const Context& ctx, const std::string& scheme) {
  auto url = http::URL::Parse(scheme + "://" + registry_ + "/v1/_ping");
  if (!url) return false;
  auto res = makeRequestToResolvedURL(ctx, "GET", *url, {}, nullptr, -1, sendAuth::noAuth);
  if (!res) {
    log::Debugf("Ping %s err %s (%#v)", url->Redacted(), res.error(), res.error().Text());
    return false;
  }
  log::Debugf("Ping %s status %d", url->Redacted(), res->StatusCode);
  return res->StatusCode == 200 || res->StatusCode == 401;
}

// REQUIRES: detectMu_ held.
Result<> dockerClient::detectPropertiesHelper(const Context& ctx) {
  // A setting from the user overrides what the registries configuration chose. It has to be
  // applied before the HTTP client is built, since tls_ is handed over at that point.
  if (sys_ && sys_->DockerInsecureSkipTLSVerify != types::OptionalBoolUnset)
    tls_.InsecureSkipVerify = sys_->DockerInsecureSkipTLSVerify == types::OptionalBoolYes;
  client_ = std::make_unique<http::Client>(http::Options{.TLS = tls_});

  // err is a Result, so it is true when the ping succeeded and !err means failure. If http is
  // tried too and fails, its error is the one reported.
  auto err = ping(ctx, "https");
  // Plain HTTP only where verification is off: the registries
  // configuration or the user asked for an insecure registry.
  if (!err && tls_.InsecureSkipVerify) err = ping(ctx, "http");
  if (err) return Ok();

  Error wrapped = Errorf("pinging container registry %s: %w", registry_, err.error());
  if (sys_ && sys_->DockerDisableV1Ping) return wrapped;
  // The V1 probe cannot make the registry usable; it only replaces the ping error by a clearer
  // one.
  bool isV1 = pingV1(ctx, "https");
  if (!isV1 && tls_.InsecureSkipVerify) isV1 = pingV1(ctx, "http");
  if (isV1) return Error("can't talk to a V1 container registry", ErrorKind::Unsupported);
  return wrapped;
}

Result<http::Response> dockerClient::makeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                 const http::Header& headers, internal::io::Reader* body,
                                                 sendAuth auth, const std::optional<authScope>& extraScope) {
  RETURN_IF_ERROR(detectProperties(ctx));
  ASSIGN_OR_RETURN(http::URL url, resolveRequestURL(path));
  return makeRequestToResolvedURL(ctx, method, url, headers, body, -1, auth, extraScope);
}

Result<http::Response> dockerClient::makeRequestToResolvedURL(const Context& ctx, std::string_view method,
                                                              const http::URL& url, const http::Header& headers,
                                                              internal::io::Reader* body, int64_t streamLen,
                                                              sendAuth auth,
                                                              const std::optional<authScope>& extraScopeIn) {
  std::optional<authScope> extraScope = extraScopeIn;
  nanoseconds delay = kBackoffInitialDelay;
  int attempts = 0;
  for (;;) {
    auto res = makeRequestToResolvedURLOnce(ctx, method, url, headers, body, streamLen, auth, extraScope);
    attempts++;
    // A registry may ask for a wider scope than the one the token was for
    // (a mount from another repository); once, and never with a body, which
    // was consumed.
    if (attempts == 1 && body == nullptr && auth != sendAuth::noAuth && res && res->StatusCode == 401) {
      for (const auto& c : parseAuthHeader(res->Headers)) {
        if (c.Scheme != "bearer") continue;
        auto e = c.Parameters.find("error");
        auto s = c.Parameters.find("scope");
        if (e == c.Parameters.end() || e->second != "insufficient_scope" || s == c.Parameters.end() ||
            s->second.empty())
          continue;
        auto newScope = parseAuthScope(s->second);
        if (!newScope) {
          log::Errorf("Failed to parse the authentication scope from the given challenge (error: %v, scope: %q, "
                      "challenge: %q)",
                      newScope.error(), s->second, c.Scheme);
          continue;
        }
        log::Debugf("Detected insufficient_scope error, will retry request with updated scope");
        res->Body.reset();
        // The wider scope stays in force for later rounds, so a 429 that follows is retried with
        // it. attempts is not raised for this extra request, which leaves the limit of five rounds
        // as it was.
        extraScope = *newScope;
        res = makeRequestToResolvedURLOnce(ctx, method, url, headers, body, streamLen, auth, extraScope);
        break;
      }
    }
    // Errors, other statuses and requests with a body return at once, since a consumed body cannot
    // be sent again. The fifth 429 in a row goes back to the caller unchanged.
    if (!res || res->StatusCode != 429 || body != nullptr || attempts == kBackoffNumIterations) return res;

    res->Body.reset();
    // The last delay serves as the fallback. A Retry-After of 40 makes this wait 40 seconds and
    // raises the next fallback to 80, which is then cut to 60.
    delay = std::min(parseRetryAfter(res->Headers, delay), kBackoffMaxDelay);
    log::Debugf("Too many requests to %s: sleeping for %f seconds before next attempt", url.Redacted(),
                std::chrono::duration<double>(delay).count());
    // A failed sleep, such as one ended by cancellation, stops the retries and becomes the result.
    if (auto slept = sleep_(ctx, delay); !slept) return slept.error();
    delay *= 2;
  }
}

Result<http::Response> dockerClient::makeRequestToResolvedURLOnce(const Context& ctx, std::string_view method,
                                                                  const http::URL& url, const http::Header& headers,
                                                                  internal::io::Reader* body, int64_t streamLen,
                                                                  sendAuth auth,
                                                                  const std::optional<authScope>& extraScope) {
  http::Client* client = client_.get();
  if (client == nullptr)
    return Error("internal error: registry request before the registry was pinged", ErrorKind::Internal);
  http::Request req;
  req.Method = std::string(method);
  req.Url = url;
  req.Body = body;
  // -1 stands for an unknown length and leaves ContentLength at its default.
  if (streamLen != -1) req.ContentLength = streamLen;
  req.Headers.Set("Docker-Distribution-API-Version", "registry/2.0");
  for (const auto& [name, value] : headers.Entries()) req.Headers.Add(name, value);
  req.Headers.Add("User-Agent", userAgent_);
  // This needs req.Url to be set, because the credentials depend on the origin of the target. The
  // pings skip it by passing noAuth.
  if (auth == sendAuth::v2Auth) RETURN_IF_ERROR(setupRequestAuth(ctx, req, extraScope));
  log::Debugf("%s %s", req.Method, url.Redacted());
  ASSIGN_OR_RETURN(http::Response res, client->Do(ctx, req));
  if (res.Headers.Has("Warning")) logResponseWarnings(res, url);
  return res;
}

Result<> dockerClient::setupRequestAuth(const Context& ctx, http::Request& req,
                                        const std::optional<authScope>& extraScope) {
  if (challenges_.empty()) return Ok();
  // Credentials are for the registry itself; a request to another server
  // (an upload location elsewhere, say) goes without them.
  ASSIGN_OR_RETURN(http::URL registryURL, resolveRequestURL("/"));
  if (req.Url.Origin() != registryURL.Origin()) {
    log::Debugf("Not sending credentials to %s, which is not the registry %s", req.Url.Redacted(),
                registryURL.Redacted());
    return Ok();
  }
  std::vector<std::string> names;
  // The order of the server's challenges decides: the first basic or bearer one is used and later
  // ones are not looked at. Unknown schemes are skipped and their names kept for the log.
  for (const auto& c : challenges_) {
    if (c.Scheme == "basic") {
      req.Headers.Set("Authorization", basicAuthorization(auth.Username, auth.Password));
      return Ok();
    }
    if (c.Scheme == "bearer") {
      ASSIGN_OR_RETURN(std::string token, bearerTokenFor(ctx, c, extraScope));
      req.Headers.Set("Authorization", "Bearer " + token);
      return Ok();
    }
    log::Debugf("no handler for %s authentication", c.Scheme);
    names.push_back(c.Scheme);
  }
  log::Infof("None of the challenges sent by server (%s) are supported, trying an unauthenticated request anyway",
             schemeNames(names));
  return Ok();
}

Result<std::string> dockerClient::bearerTokenFor(const Context& ctx, const challenge& c,
                                                 const std::optional<authScope>& extraScope) {
  // A token supplied from outside is used for whatever scope is asked, with no fetch, expiry check
  // or cache entry.
  if (!registryToken.empty()) return registryToken;
  // Without an extra scope the key stays empty, which gives the token for the client's own scope
  // an entry apart from the wider ones.
  std::string cacheKey;
  std::vector<authScope> scopes = {scope};
  if (extraScope) {
    cacheKey = extraScope->String();
    // The key must map back to one scope. Parts that hold colons would blur this: "a:b", "c", "d"
    // and "a", "b:c", "d" both join to "a:b:c:d".
    const auto colons = std::count(cacheKey.begin(), cacheKey.end(), ':');
    if (colons != 2)
      return Errorf("Internal error: there must be exactly 2 colons in the cacheKey ('%s') but got %d", cacheKey,
                    static_cast<int64_t>(colons))
          .WithKind(ErrorKind::Internal);
    scopes.push_back(*extraScope);
  }
  {
    std::lock_guard lock(tokenMu_);
    auto it = tokenCache_.find(cacheKey);
    if (it != tokenCache_.end() && SysClock::now() <= it->second.expirationTime) return it->second.Token;
  }
  // Fetched without the lock: parallel requests may both fetch, and the
  // later store wins, which is harmless.
  ASSIGN_OR_RETURN(http::URL registryURL, resolveRequestURL("/"));
  const auto realm = c.Parameters.find("realm");
  bool sendCredentials = true;
  if (realm != c.Parameters.end()) {
    auto realmURL = http::URL::Parse(realm->second);
    if (realmURL && registryURL.Scheme == "https" && realmURL->Scheme != "https") {
      // The registry is reached over TLS but names a token endpoint in the
      // clear: the user's secrets would travel unprotected.
      sendCredentials = false;
      if (!auth.Username.empty() || !auth.Password.empty() || !auth.IdentityToken.empty())
        log::Warnf("Not sending credentials to token endpoint %s: it does not use https", realmURL->Redacted());
    }
  }
  bearerToken token;
  // When credentials are withheld the identity token is not used either; getBearerToken then asks
  // anonymously, with no account parameter and no Authorization header.
  if (!auth.IdentityToken.empty() && sendCredentials) {
    ASSIGN_OR_RETURN(token, getBearerTokenOAuth2(ctx, c, scopes));
  } else {
    ASSIGN_OR_RETURN(token, getBearerToken(ctx, c, scopes, sendCredentials));
  }
  std::lock_guard lock(tokenMu_);
  // Overwrites an expired entry under the same key, so the cache holds at most one token for each
  // extra scope.
  tokenCache_[cacheKey] = token;
  return token.Token;
}

namespace {

void addScopes(http::Values& params, const std::vector<authScope>& scopes) {
  // Each complete scope becomes a "scope" parameter of its own. One with an empty part is left
  // out, which lets CheckAuth, where no repository is set, ask for a token without naming one.
  for (const auto& s : scopes)
    if (!s.resourceType.empty() && !s.remoteName.empty() && !s.actions.empty())
      params.emplace_back("scope", s.resourceType + ":" + s.remoteName + ":" + s.actions);
}

// A request to the challenge's token endpoint; params starts with the
// endpoint's own query parameters, then "account" (when not empty) and
// "service".
Result<http::Request> newTokenRequest(const challenge& c, std::string method, const std::string& account,
                                      http::Values* params) {
  auto realm = c.Parameters.find("realm");
  if (realm == c.Parameters.end()) return Error("missing realm in bearer auth challenge");
  http::Request req;
  req.Method = std::move(method);
  // The endpoint's own query is read into params below. getBearerToken writes the full set back
  // into the URL, while getBearerTokenOAuth2 sends it as the body and leaves the URL as parsed.
  ASSIGN_OR_RETURN(req.Url, http::URL::Parse(realm->second));
  *params = http::ParseQuery(req.Url.RawQuery);
  if (!account.empty()) params->emplace_back("account", account);
  if (auto s = c.Parameters.find("service"); s != c.Parameters.end() && !s->second.empty())
    params->emplace_back("service", s->second);
  return req;
}

Result<bearerToken> readToken(const Context& ctx, http::Client& client, const http::Request& req,
                              std::string_view context) {
  ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, req));
  // The status is checked before the body is read as a token, so an error page is reported as an
  // HTTP error and not as bad JSON.
  RETURN_IF_ERROR(httpResponseToError(res, context));
  ASSIGN_OR_RETURN(std::string blob, internal::io::ReadAll(*res.Body, kMaxBearerTokenResponseSize));
  return newBearerTokenFromJSONBlob(blob);
}

}  // namespace

Result<bearerToken> dockerClient::getBearerToken(const Context& ctx, const challenge& c,
                                                 const std::vector<authScope>& scopes, bool sendCredentials) {
  http::Values params;
  ASSIGN_OR_RETURN(http::Request req,
                   newTokenRequest(c, "GET", sendCredentials ? auth.Username : std::string(), &params));
  addScopes(params, scopes);
  // params began with the endpoint's own query, so replacing the query here loses none of it.
  req.Url.RawQuery = http::EncodeQuery(params);
  // Both parts are needed for the header. A user name without a password is still sent, as the
  // account parameter.
  if (sendCredentials && !auth.Username.empty() && !auth.Password.empty())
    req.Headers.Set("Authorization", basicAuthorization(auth.Username, auth.Password));
  req.Headers.Set("User-Agent", userAgent_);
  log::Debugf("%s %s", req.Method, req.Url.Redacted());
  return readToken(ctx, *client_, req, "Requesting bearer token");
}

Result<bearerToken> dockerClient::getBearerTokenOAuth2(const Context& ctx, const challenge& c,
                                                       const std::vector<authScope>& scopes) {
  http::Values params;
  // The account is left empty because the refresh token in the form stands for the user.
  ASSIGN_OR_RETURN(http::Request req, newTokenRequest(c, "POST", "", &params));
  addScopes(params, scopes);
  params.emplace_back("grant_type", "refresh_token");
  params.emplace_back("refresh_token", auth.IdentityToken);
  params.emplace_back("client_id", kOAuth2ClientID);
  const std::string formText = http::EncodeQuery(params);
  internal::io::StringReader form(formText);
  // req holds only a pointer to form, so form and formText must live until readToken returns.
  // ContentLength counts the encoded text, not the raw values.
  req.Body = &form;
  req.ContentLength = static_cast<int64_t>(formText.size());
  req.Headers.Set("User-Agent", userAgent_);
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The refresh token travels in the body and not in the URL, so this line does not log it.
  log::Debugf("%s %s", req.Method, req.Url.Redacted());
  return readToken(ctx, *client_, req, "Trying to obtain access token");
}

void dockerClient::logResponseWarnings(const http::Response& res, const http::URL& url) {
  for (const auto& value : res.Headers.Values("Warning")) {
    const std::string text = parseRegistryWarningHeader(value);
    if (text.empty()) {
      log::Debugf("Ignored Warning: header from registry: %q", value);
      continue;
    }
    std::lock_guard lock(reportedWarningsLock_);
    // insert tells whether the text is new to this client, so a warning that comes with many
    // answers is raised once and then goes to the debug log. The lock covers requests running in
    // parallel.
    if (reportedWarnings_.insert(text).second) {
      log::Warnf("Warning from registry (first encountered at %q): %q", url.Redacted(), text);
    } else {
      log::Debugf("Repeated warning from registry at %q: %q", url.Redacted(), text);
    }
  }
}

}  // namespace imgferry::docker
