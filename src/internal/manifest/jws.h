// The JSON Web Signature envelope of signed schema 1 manifests ("pretty"
// signatures): the manifest document with a "signatures" member appended
// before its closing brace. Each signature's protected header records how
// long the signed payload is ("formatLength") and what followed it
// ("formatTail"), so the payload can be cut back out of the signed document.
//
// Only what the system needs is here: reading the payload back out of a
// signed document, and signing a document with a fresh, throw-away ECDSA
// P-256 key. Nothing verifies these signatures; they only make the document
// well-formed for registries that insist on signed schema 1 manifests.
//
// A JSONSignature is used by one thread at a time; the functions are
// thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/json/json.h"

namespace imgferry::internal::manifest::jws {

// base64url without padding.
std::string Base64URLEncode(std::string_view data);
// Removes newlines and blanks, restores the padding and decodes. A length of
// 1 modulo 4 gives "illegal base64url string".
Result<std::string> Base64URLDecode(std::string_view text);

// An ECDSA P-256 private key (OpenSSL), generated for one signing.
class ECPrivateKey {
 public:
  // "error generating EC P-256 key: %s" on failure.
  static Result<std::unique_ptr<ECPrivateKey>> Generate();
  ~ECPrivateKey();
  ECPrivateKey(const ECPrivateKey&) = delete;
  ECPrivateKey& operator=(const ECPrivateKey&) = delete;

  // The public key as a JSON Web Key: {"crv","kid","kty","x","y"}.
  Result<json::Value> PublicJWK() const;
  // The key ID: base32 of the first 30 bytes of the SHA-256 of the public
  // key's PKIX DER, in twelve ":"-separated groups of four.
  Result<std::string> KeyID() const;
  // r||s, each 32 bytes big-endian, of the ECDSA signature of SHA-256(data).
  Result<std::string> Sign(std::string_view data) const;

 private:
  struct Impl;
  explicit ECPrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks that a JSON Web Key is a usable public key (EC P-256/P-384/P-521 or
// RSA), returning its key ID. Errors describe what is wrong with the key.
Result<std::string> ParsePublicJWK(const json::Value& jwk);

class JSONSignature {
 public:
  // Prepares content (a JSON object) for signing. "invalid json content"
  // when its last non-blank character is not "}" or the member before it
  // ends with ",".
  static Result<JSONSignature> New(std::string_view content);

  // Reads the envelope of a signed document whose signatures are in the
  // member signatureKey. Errors: "error unmarshalling content: %s", "missing
  // signature key", "error unmarshalling signatures: %s", "base64 decode
  // error: %s", "error unmarshalling protected header: %s", "missing
  // formatted length", "missing formatted tail", "base64 decode error on
  // tail: %s", "conflicting format length", "conflicting format tail",
  // "error unmarshalling public key: %s", "invalid format length".
  static Result<JSONSignature> ParsePretty(std::string_view content, std::string_view signatureKey);

  // The signed payload (the document without its signatures).
  Result<std::string> Payload() const;

  // Adds a signature by key over the payload, stamped with the current time.
  Result<> Sign(const ECPrivateKey& key);

  // The document with its signatures in member signatureKey. "no
  // signatures" when there are none.
  Result<std::string> PrettySignature(std::string_view signatureKey) const;

 private:
  struct signature {
    json::Value header;  // {"jwk": ..., "alg": ..., "x5c": ...}
    std::string signature;
    std::string protectedHeader;
    std::string keyID;
  };
  JSONSignature() = default;

  std::string payload_;  // base64url of the signed bytes
  int64_t formatLength_ = 0;
  std::string formatTail_;
  std::string indent_;
  std::vector<signature> signatures_;
};

// The names the rest of the system knows these operations by.
inline Result<JSONSignature> NewJSONSignature(std::string_view content) { return JSONSignature::New(content); }
inline Result<JSONSignature> ParsePrettySignature(std::string_view content, std::string_view signatureKey) {
  return JSONSignature::ParsePretty(content, signatureKey);
}

}  // namespace imgferry::internal::manifest::jws
