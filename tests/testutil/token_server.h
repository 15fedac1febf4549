// A bearer-token server of our own for registries configured with token
// authentication, on a TestHTTPServer in the test process.
//
// It answers GET <realm>?service=..&scope=..&account=.. (Basic credentials
// optional) with {"token": ..., "expires_in": ..., "issued_at": ...}, and
// POST <realm> with an OAuth2 refresh-token form with {"access_token": ...}.
// Tokens are JWTs signed RS256 with the PKI's token key, with the header
// "kid" the registry expects (the key ID of the signing certificate's public
// key), and issuer, audience (the service), subject and "access" claims.
//
// Which actions a subject gets is decided by Grant (default: a known user
// gets what was asked for, an anonymous request only "pull"). Override lets a
// test answer a request itself (fault injection) before anything else.
//
// Thread-safe; the options must not change while the server runs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testutil/http_server.h"
#include "testutil/pki.h"

namespace imgferry::testutil {

struct TokenServerOptions {
  std::string Service = "imgferry-test-registry";
  std::string Issuer = "imgferry-test-issuer";
  // Users and their passwords, for Basic credentials on GET.
  std::map<std::string, std::string> Users;
  // Refresh tokens and the user each stands for, for the OAuth2 POST.
  std::map<std::string, std::string> RefreshTokens;
  // The actions granted to subject (empty: anonymous) on a repository,
  // given the requested ones.
  std::function<std::vector<std::string>(const std::string& subject, const std::string& repository,
                                         const std::vector<std::string>& requested)>
      Grant;
  std::function<std::optional<HTTPResponse>(const HTTPRequest&)> Override;
  int ExpiresIn = 300;
};

class TokenServer {
 public:
  // pki.TokenKey signs; pki.TokenCert is what the registry trusts.
  TokenServer(const TestPKI& pki, TokenServerOptions opts);

  bool ok() const { return http_.ok(); }
  // The token endpoint: "http://127.0.0.1:<port>/token".
  std::string Realm() const { return http_.URL() + "/token"; }
  const std::string& Service() const { return opts_.Service; }
  const std::string& Issuer() const { return opts_.Issuer; }
  const std::filesystem::path& RootCertBundle() const { return pki_.TokenCert; }

  // Requests received so far.
  std::vector<HTTPRequest> Requests() const { return http_.Requests(); }
  void ClearRequests() { http_.ClearRequests(); }
  TestHTTPServer& http() { return http_; }

  // A signed token for subject with the given access entries
  // (type "repository", name, actions).
  std::string Sign(const std::string& subject,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& access) const;

  // The key ID of a PEM certificate's public key, in the registry's form.
  static std::string KeyID(const std::filesystem::path& certPEM);

 private:
  HTTPResponse handle(const HTTPRequest& req);

  TestPKI pki_;
  TokenServerOptions opts_;
  std::string kid_;
  TestHTTPServer http_;
};

}  // namespace imgferry::testutil
