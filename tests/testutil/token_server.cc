/*
 * Answers token requests over HTTP and signs the tokens it hands out. The constructor derives the
 * key ID from the certificate once and binds handle to the HTTP server; each request then settles
 * who is asking, turns the scopes into granted actions through Grant, and passes both to Sign.
 * Sign can also be called directly by a test, to get a token without a request. It reads the
 * private key file on each call, so that file must stay in place as long as tokens are needed.
 * Requests run on several threads, and handle and Sign only read the shared members and keep their
 * working data local.
 */
#include "testutil/token_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/http/url.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/jws.h"
#include "internal/strings/strings.h"

namespace imgferry::testutil {

namespace {

// Emits 5 bits at a time, highest first, and pads the last group with zero bits on the right
// instead of adding "=". The single byte 0xFF gives 31 ("7"), then the remaining 111 becomes
// 11100, which is 28 ("4"): "74". At most 12 bits are pending, so older bits shifted out of buffer
// no longer matter.
std::string base32NoPad(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

HTTPResponse jsonAnswer(int status, const nlohmann::json& j) {
  HTTPResponse r;
  r.Status = status;
  r.Body = j.dump();
  r.Header("Content-Type", "application/json");
  return r;
}

}  // namespace

// Hashes the DER form of the public key with SHA-256, keeps the first 30 of the 32 bytes and
// writes them in base32 as 12 groups of four joined by colons, 59 characters in all. The result is
// empty when the file cannot be opened or holds no readable certificate.
std::string TokenServer::KeyID(const std::filesystem::path& certPEM) {
  FILE* f = std::fopen(certPEM.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  // A null der makes i2d_PUBKEY allocate the buffer, which is why OPENSSL_free releases it. The
  // key from X509_get0_pubkey still belongs to cert, so cert is freed only after the encoding.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (len <= 0) return {};
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), sum);
  OPENSSL_free(der);
  const std::string b32 = base32NoPad(sum, 30);  // 240 bits: 48 characters
  std::string out;
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (i) out += ':';
    out += b32.substr(i, 4);
  }
  return out;
}

// Members are initialized in the order they are declared. http_ comes last, so kid_ and the
// options exist before it and outlive it on destruction.
TokenServer::TokenServer(const TestPKI& pki, TokenServerOptions opts)
    : pki_(pki), opts_(std::move(opts)), kid_(KeyID(pki.TokenCert)),
      http_([this](const HTTPRequest& r) { return handle(r); }) {
  if (!opts_.Grant) {
    opts_.Grant = [](const std::string& subject, const std::string&, const std::vector<std::string>& requested) {
      // An anonymous request for pull and push gets pull; one for push alone gets an empty list,
      // which still leads to a signed token.
      if (!subject.empty()) return requested;
      std::vector<std::string> out;
      for (const auto& a : requested)
        if (a == "pull") out.push_back(a);
      return out;
    };
  }
}

// Builds header.claims.signature, each part in base64url. The result is an empty string when the
// key file cannot be opened or parsed.
std::string TokenServer::Sign(const std::string& subject,
                              const std::vector<std::pair<std::string, std::vector<std::string>>>& access) const {
  namespace jws = internal::manifest::jws;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  unsigned char rnd[12];
  RAND_bytes(rnd, sizeof rnd);
  // nbf lies 10 seconds in the past so that a verifier whose clock runs slightly behind still
  // accepts a new token. The 12 random bytes make a 20-character jti, which tells apart tokens
  // issued within the same second.
  nlohmann::json claims = {
      {"iss", opts_.Issuer}, {"sub", subject}, {"aud", opts_.Service}, {"exp", now + opts_.ExpiresIn},
      {"nbf", now - 10},     {"iat", now},     {"jti", base32NoPad(rnd, sizeof rnd)},
  };
  nlohmann::json acc = nlohmann::json::array();
  for (const auto& [name, actions] : access) acc.push_back({{"type", "repository"}, {"name", name}, {"actions", actions}});
  claims["access"] = acc;
  const nlohmann::json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"kid", kid_}};
  // The signature covers exactly these bytes, so the same string is reused in the return value and
  // the JSON is not dumped again.
  const std::string signingInput = jws::Base64URLEncode(header.dump()) + "." + jws::Base64URLEncode(claims.dump());

  FILE* f = std::fopen(pki_.TokenKey.c_str(), "r");
  if (f == nullptr) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::string sig;
  // The call with a null buffer only reports the largest possible signature size. The second call
  // writes the signature and sets sigLen to the real length, to which sig is then cut; a 2048-bit
  // RSA key gives 256 bytes.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) == 1) {
    sig.resize(sigLen);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1)
      sig.resize(sigLen);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return signingInput + "." + jws::Base64URLEncode(sig);
}

// The order matters: Override comes before even the path check, and the caller's identity must be
// settled before Grant is asked. A request without usable scopes still gets a token, with an empty
// access list.
HTTPResponse TokenServer::handle(const HTTPRequest& req) {
  if (opts_.Override)
    if (auto r = opts_.Override(req)) return *r;
  if (req.Path != "/token") return HTTPResponse{.Status = 404};
  namespace http = internal::http;
  const bool post = req.Method == "POST";
  // Form fields are appended after the query's. Scopes from both add up, while for refresh_token
  // and grant_type the later value wins, so the form overrides the query.
  http::Values params = http::ParseQuery(req.Query);
  if (post)
    for (auto& kv : http::ParseQuery(req.Body)) params.push_back(kv);
  std::string subject;
  std::vector<std::string> scopes;
  std::string refresh, grantType;
  for (const auto& [k, v] : params) {
    if (k == "scope") scopes.push_back(v);
    if (k == "refresh_token") refresh = v;
    if (k == "grant_type") grantType = v;
  }
  const std::string authz = req.Headers.Get("Authorization");
  // Without Basic credentials subject stays empty, which Grant takes as anonymous. Credentials
  // that are present must match: a wrong password gives 401 and does not fall back to anonymous.
  if (authz.rfind("Basic ", 0) == 0) {
    auto decoded = internal::manifest::codec::Base64Decode(authz.substr(6));
    const std::string creds = decoded ? *decoded : std::string();
    // Splitting at the first colon lets a password contain colons: "ann:a:b" is user "ann" with
    // password "a:b". With no colon the whole text is the user name and the password is empty.
    const size_t colon = creds.find(':');
    const std::string user = creds.substr(0, colon);
    const std::string pass = colon == std::string::npos ? std::string() : creds.substr(colon + 1);
    auto it = opts_.Users.find(user);
    if (it == opts_.Users.end() || it->second != pass)
      return jsonAnswer(401, {{"errors", {{{"code", "UNAUTHORIZED"}, {"message", "invalid credentials"}}}}});
    subject = user;
  }
  // A POST takes its subject from the refresh token, replacing one set by Basic credentials above.
  if (post) {
    auto it = opts_.RefreshTokens.find(refresh);
    if (grantType != "refresh_token" || it == opts_.RefreshTokens.end())
      return jsonAnswer(401, {{"error", "invalid_grant"}});
    subject = it->second;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> access;
  for (const auto& s : scopes) {
    // repository:<name>:<actions>
    size_t a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b || s.substr(0, a) != "repository") continue;
    const std::string name = s.substr(a + 1, b - a - 1);
    auto granted = opts_.Grant(subject, name, internal::strings::Split(s.substr(b + 1), ","));
    // The entry is added even when granted is empty, so the token names the repository but allows
    // nothing on it.
    access.emplace_back(name, granted);
  }
  const std::string token = Sign(subject, access);
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char issued[32];
  std::tm utc{};
  ::gmtime_r(&t, &utc);  // requests are answered on several threads
  std::strftime(issued, sizeof issued, "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (post) return jsonAnswer(200, {{"access_token", token}, {"expires_in", opts_.ExpiresIn}, {"issued_at", issued}});
  return jsonAnswer(200, {{"token", token}, {"expires_in", opts_.ExpiresIn}, {"issued_at", issued}});
}

}  // namespace imgferry::testutil
