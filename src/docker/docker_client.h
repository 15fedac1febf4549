// The registry client: the one place that speaks HTTP to a registry of the
// registry API version 2 (the OCI distribution protocol), on behalf of one
// repository and one purpose (read, write, delete, list tags).
//
// A dockerClient chooses the TLS settings (certificate directories, the
// registries configuration's insecure switch), pings the registry once to
// learn its URL scheme and authentication challenges, attaches Basic or
// Bearer authentication to its requests, fetches and caches bearer tokens
// per scope, retries requests the registry rate-limits (429), and turns
// error answers into errors with the registry's codes (docker/errors.h).
//
// Credentials go only where they belong: an Authorization header is
// attached only to requests whose scheme, host and port are the
// registry's, and to the token endpoint the registry named; redirects that
// leave that origin carry none (internal/http follows them); and an https
// registry whose token endpoint is plain http gets an anonymous token
// request, never the user's password or identity token in the clear.
//
// The configuration the client needs from elsewhere comes in as values and
// callbacks (ClientLookups): the registries configuration's decision
// (insecure, blocked), the credentials of a reference, and the signature
// storage of a reference; the caller wires them to their modules.
//
// Threads: a client may be used by any number of threads at once once it
// is built (parallel blob transfers). The ping runs at most once; the token
// cache and the set of reported warnings are guarded by their own locks.
// Responses may outlive the client only until Close().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docker/challenges.h"
#include "docker/errors.h"
#include "docker/registries_d.h"
#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "internal/io/io.h"
#include "manifest/oci.h"
#include "pkg/tlsclientconfig/tlsclientconfig.h"
#include "types/system_context.h"
#include "types/types.h"

namespace imgferry::docker {

// Whether a request carries authentication.
enum class sendAuth { v2Auth, noAuth };

// The repository and actions a client works with; text form
// resourceType ":" remoteName ":" actions.
struct authScope {
  std::string resourceType;  // "repository"
  std::string remoteName;    // repository path without the domain
  std::string actions;       // "pull", "pull,push", "*"

  std::string String() const { return resourceType + ":" + remoteName + ":" + actions; }
  friend bool operator==(const authScope&, const authScope&) = default;
};

// A scope text of exactly three ":"-separated parts. Error:
// "error parsing auth scope: '%s'".
Result<authScope> parseAuthScope(std::string_view text);

// A token endpoint's answer.
struct bearerToken {
  std::string Token;
  std::string AccessToken;
  int64_t ExpiresIn = 0;  // seconds
  std::chrono::system_clock::time_point IssuedAt;
  std::chrono::system_clock::time_point expirationTime;
};

// Decodes a token answer: an empty "token" takes "access_token"; a lifetime
// below 60 s becomes 60 s; a missing "issued_at" means now.
Result<bearerToken> newBearerTokenFromJSONBlob(std::string_view blob);

// The wait a 429 answer asks for: its Retry-After value as seconds or as an
// HTTP date (IMF-fixdate, RFC 850 or asctime form) from now; fallback when
// the header is missing, unreadable or names a past date. Never negative.
std::chrono::nanoseconds parseRetryAfter(const internal::http::Header& header, std::chrono::nanoseconds fallback,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The warn-text of a registry "Warning" value `299 - "text"`, or "" when the
// value is not of that form.
std::string parseRegistryWarningHeader(std::string_view value);

// What the registries configuration says about the registry of an image.
struct RegistryDecision {
  bool Insecure = false;  // TLS verification off, plain HTTP allowed
  bool Blocked = false;
  // For the "blocked" message: the matching entry's prefix, the main
  // configuration file and the drop-in directory in use.
  std::string Prefix;
  std::string ConfigPath;
  std::string ConfigDirPath;
};

// Where the signatures of a reference live (signature storage).
struct SignatureStorage {
  std::optional<LookasideURL> SignatureBase;  // lookaside base, if any
  bool UseSigstoreAttachments = false;
};

// The lookups a client needs from the configuration modules. Each may be
// empty: no registries entry (secure, not blocked), the credentials of
// SystemContext::DockerAuthConfig or none, no signature storage.
struct ClientLookups {
  // The registries configuration's decision for an image name (failures
  // become "loading registries: %w").
  std::function<Result<RegistryDecision>(const types::SystemContext* sys, const std::string& imageName)> FindRegistry;
  // The credentials for a reference (failures become "getting username and
  // password: %w").
  std::function<Result<types::DockerAuthConfig>(const types::SystemContext* sys, const reference::Named& ref)>
      GetCredentials;
  // The signature storage of a reference (a bare name: of an image whose
  // digest is not known yet), for reading or writing.
  std::function<Result<SignatureStorage>(const types::SystemContext* sys, const reference::Named& ref, bool write)>
      SignatureStorageFor;
};

// One entry of the signature API extension's list of a manifest.
struct extensionSignature {
  int64_t Version = 0;  // "schemaVersion"
  std::string Name;     // "name": the manifest digest, "@" and a random suffix
  std::string Type;     // "type"
  std::string Content;  // "content" (Base64 in JSON): the signature's bytes
};
inline constexpr int64_t kExtensionSignatureSchemaVersion = 2;
inline constexpr std::string_view kExtensionSignatureTypeKestro = "kestro";

// One "Accept" value for each manifest type the program reads, most
// preferred first, as manifest reads send them.
internal::http::Header manifestAcceptHeaders();

// The API host of the default registry (requests for "docker.io" go here).
inline constexpr std::string_view kDefaultRegistryAPIHost = "registry-1.docker.io";

// The certificate directory of a registry: DockerCertPath; else
// DockerPerHostCertDirPath/<registry>; else the first existing of the
// per-user and system certs.d directories joined with the registry (the last
// candidate when none exists).
Result<std::string> dockerCertDir(const types::SystemContext* sys, const std::string& hostPort);

class dockerClient {
 public:
  ~dockerClient();
  dockerClient(const dockerClient&) = delete;
  dockerClient& operator=(const dockerClient&) = delete;

  // Settings filled in by the builders, before the first request; read-only
  // afterwards.
  types::DockerAuthConfig auth;
  std::string registryToken;  // a bearer token given by the user: no token is requested
  std::optional<LookasideURL> signatureBase;
  bool useSigstoreAttachments = false;
  authScope scope;

  const std::string& registry() const { return registry_; }
  const std::string& userAgent() const { return userAgent_; }
  const pkg::tlsclientconfig::Config& tlsClientConfig() const { return tls_; }
  const types::SystemContext* sys() const { return sys_.get(); }

  // Results of the ping; meaningful once detectProperties succeeded.
  std::string scheme() const;
  std::vector<challenge> challenges() const;
  bool supportsSignatures() const;

  // Runs the ping first (once per client; its failure is returned by every
  // later call), then sends method to scheme "://" registry path with the
  // extra headers (every value of each) and the optional body (not
  // retried). auth says whether authentication is attached; extraScope
  // asks for a token with one more scope (another repository, for mounts).
  // The answer is returned whatever its status; the caller reads and
  // destroys its body.
  // REQUIRES: path begins with "/".
  Result<internal::http::Response> makeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                               const internal::http::Header& headers, internal::io::Reader* body,
                                               sendAuth auth, const std::optional<authScope>& extraScope = {});

  // As makeRequest for a full URL (e.g. an upload location), with the body
  // length (-1: unknown) and without the ping: a 401 with an
  // insufficient_scope challenge is sent once more with that scope, and 429
  // answers of requests without a body are retried up to 4 times after the
  // wait they ask for (2 s, doubled each time, at most 60 s).
  // REQUIRES: detectProperties succeeded (makeRequest ran once).
  Result<internal::http::Response> makeRequestToResolvedURL(const Context& ctx, std::string_view method,
                                                            const internal::http::URL& url,
                                                            const internal::http::Header& headers,
                                                            internal::io::Reader* body, int64_t streamLen,
                                                            sendAuth auth,
                                                            const std::optional<authScope>& extraScope = {});

  // scheme "://" registry path.
  Result<internal::http::URL> resolveRequestURL(std::string_view path) const;

  // The ping, run at most once; later calls return the first result.
  Result<> detectProperties(const Context& ctx);

  // The HTTP client made by the ping (null before it), for requests that go
  // to other servers without authentication (foreign layer URLs).
  internal::http::Client* httpClient() const;

  // Closes idle connections.
  void Close();

  // Sets TLS verification off (insecure) or on for the requests of this
  // client, replacing what the registries configuration said for the
  // image name (a mirror has its own switch). The user's
  // DockerInsecureSkipTLSVerify still wins at the ping.
  // REQUIRES: before the first request.
  void setInsecureSkipTLSVerify(bool insecure) { tls_.InsecureSkipVerify = insecure; }

  // ---- reading (docker_client_get.cc) ----

  // The manifest tagOrDigest of ref's repository, with the media type the
  // registry gave it (parameters stripped; empty when missing or
  // unparsable), read up to the manifest size limit. The bytes are not
  // checked against a digest here; image views do that. Other answers than
  // 200: "reading manifest %s in %s: %w".
  Result<types::RawManifest> fetchManifest(const Context& ctx, const reference::Named& ref,
                                           const std::string& tagOrDigest);

  // A stream of the blob info.Digest of ref's repository and its size (-1
  // when unknown). Foreign-layer URLs are tried first, without credentials;
  // then the registry, where a download the network interrupts resumes with
  // a Range request. A blob found at the registry is recorded in cache
  // (null: record nothing). The stream is safe to read on another thread
  // than the caller's, and observes ctx; destroying it ends the transfer.
  Result<types::BlobStream> getBlob(const Context& ctx, const reference::Named& ref, const types::BlobInfo& info,
                                    types::BlobInfoCache* cache);

  // The first of urls that answers 200, fetched without authentication;
  // NotFound when none does.
  Result<types::BlobStream> getExternalBlob(const Context& ctx, const std::vector<std::string>& urls);

  // The OCI manifest of the sigstore attachments of digest in ref's
  // repository, or std::nullopt when the registry has none (it answers
  // "manifest unknown").
  Result<std::optional<manifest::OCI1>> getSigstoreAttachmentManifest(const Context& ctx,
                                                                      const reference::Named& ref,
                                                                      const internal::digest::Digest& digest);

  // The signatures of the registry's signature API extension for digest in
  // ref's repository: simple-signing signatures, in the registry's order.
  Result<std::vector<std::string>> getExtensionsSignatures(const Context& ctx, const reference::Named& ref,
                                                           const internal::digest::Digest& digest);
  // Every entry of that list as stored, whatever its type.
  Result<std::vector<extensionSignature>> getExtensionsSignatureList(const Context& ctx, const reference::Named& ref,
                                                                     const internal::digest::Digest& digest);

  // Replaces the wait between 429 retries (tests).
  using Sleeper = std::function<Result<>(const Context&, std::chrono::nanoseconds)>;
  void setSleeperForTesting(Sleeper s) { sleep_ = std::move(s); }

 private:
  friend Result<std::unique_ptr<dockerClient>> newDockerClient(const types::SystemContext* sys,
                                                                const std::string& registry,
                                                                const std::string& reference,
                                                                const ClientLookups& lookups);
  dockerClient() = default;

  Result<> detectPropertiesHelper(const Context& ctx);
  Result<> ping(const Context& ctx, const std::string& scheme);
  bool pingV1(const Context& ctx, const std::string& scheme);
  Result<internal::http::Response> makeRequestToResolvedURLOnce(const Context& ctx, std::string_view method,
                                                                const internal::http::URL& url,
                                                                const internal::http::Header& headers,
                                                                internal::io::Reader* body, int64_t streamLen,
                                                                sendAuth auth,
                                                                const std::optional<authScope>& extraScope);
  Result<> setupRequestAuth(const Context& ctx, internal::http::Request& req,
                            const std::optional<authScope>& extraScope);
  Result<std::string> bearerTokenFor(const Context& ctx, const challenge& c,
                                     const std::optional<authScope>& extraScope);
  Result<bearerToken> getBearerToken(const Context& ctx, const challenge& c, const std::vector<authScope>& scopes,
                                     bool sendCredentials);
  Result<bearerToken> getBearerTokenOAuth2(const Context& ctx, const challenge& c,
                                           const std::vector<authScope>& scopes);
  void logResponseWarnings(const internal::http::Response& res, const internal::http::URL& url);

  std::shared_ptr<const types::SystemContext> sys_;
  std::string registry_;
  std::string userAgent_;
  pkg::tlsclientconfig::Config tls_;
  Sleeper sleep_;

  // The ping's outcome.
  std::mutex detectMu_;
  bool detected_ = false;                      // Protected by detectMu_.
  std::optional<Error> detectPropertiesError_;  // Protected by detectMu_.
  // Written once by the ping under detectMu_, read afterwards.
  std::unique_ptr<internal::http::Client> client_;
  std::string scheme_;
  std::vector<challenge> challenges_;
  bool supportsSignatures_ = false;

  std::mutex tokenMu_;
  std::map<std::string, bearerToken> tokenCache_;  // Protected by tokenMu_.

  std::mutex reportedWarningsLock_;
  std::set<std::string> reportedWarnings_;  // Protected by reportedWarningsLock_.
};

// Builds a client for requests to registry (host[:port]; "docker.io" goes
// to its API host), with the certificate directory of registry and the
// registries configuration's decision for the image name reference.
// Errors: certificate directory failures, "loading registries: %w",
// "registry %s is blocked in %s or %s".
Result<std::unique_ptr<dockerClient>> newDockerClient(const types::SystemContext* sys, const std::string& registry,
                                                      const std::string& reference,
                                                      const ClientLookups& lookups = {});

// Builds a client for the repository of ref: credentials (from
// lookups.GetCredentials, else SystemContext::DockerAuthConfig), the bearer
// token of SystemContext::DockerBearerRegistryToken, the signature storage
// and the scope ("repository", the reference's path, actions). write says
// whether the client writes (destination, deletion).
Result<std::unique_ptr<dockerClient>> newDockerClientFromRef(const types::SystemContext* sys,
                                                             const reference::Named& ref, bool write,
                                                             std::string_view actions,
                                                             const ClientLookups& lookups = {});

// Checks a user name and password against registry: GET /v2/ with
// authentication. Ok for 200; otherwise the registry's error, wrapped in
// ErrUnauthorizedForCredentials for 401. Used by login.
Result<> CheckAuth(const Context& ctx, const types::SystemContext* sys, const std::string& username,
                   const std::string& password, const std::string& registry, const ClientLookups& lookups = {});

}  // namespace imgferry::docker
