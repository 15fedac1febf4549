/*
 * Embeds JSON web signatures in a JSON document under a member the caller names, and recovers the
 * original text from such a document. JSONSignature::New records where the content's members end
 * (formatLength_) and the bytes after that point (formatTail_). Sign stores both in a protected
 * header and signs that header together with the payload, and PrettySignature splices the
 * collected signatures in at the recorded position. ParsePretty goes the other way, rebuilding the
 * payload from the recorded length and tail. Keys are OpenSSL objects, identified by a hash of
 * their public half.
 */
#include "internal/manifest/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "internal/digest/digest.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/time.h"

namespace imgferry::internal::manifest::jws {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below release them.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct bnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct paramBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct paramFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct ecdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;

// The text of the oldest queued OpenSSL error (and clears the queue).
std::string sslError(std::string_view fallback) {
  // Later queue entries are dropped so that the next failure does not report a stale error. Code 0
  // means nothing was queued, hence the fallback text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string bytesOf(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Writes bn big-endian with leading zeros to exactly size bytes: 5 with size 4 gives 00 00 00 05.
// A number needing more bytes is an error, not a truncation.
Result<std::string> bnPadded(const BIGNUM* bn, int size) {
  std::string out(size, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size) != size)
    return Error("number does not fit the key size: " + sslError("BN_bn2binpad"), ErrorKind::Internal);
  return out;
}

// Base32 without padding characters. Only the low "bits" bits of buffer are still pending, at most
// 4 + 8 = 12, so older bits may shift out at the top and the mask with 31 hides the rest.
std::string base32(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. The byte 0x66 gives 01100 (M) and leaves
  // 110, which becomes 11000 (Y), so the result is "MY".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The key ID of a public key: SHA-256 of its PKIX DER, first 240 bits in
// base32, grouped by four.
Result<std::string> keyIDOf(EVP_PKEY* key) {
  // With a null der, i2d_PUBKEY allocates the buffer itself; the bytes are copied before it is
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return Error("encoding public key: " + sslError("i2d_PUBKEY"), ErrorKind::Internal);
  std::string derBytes = bytesOf(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string sum(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(derBytes.data(), derBytes.size(), reinterpret_cast<unsigned char*>(sum.data()), &len, EVP_sha256(),
                 nullptr) != 1)
    return Error("hashing public key: " + sslError("EVP_Digest"), ErrorKind::Internal);
  // 30 bytes are 240 bits, which divide evenly into 48 base32 characters: 12 groups of four, 59
  // characters with the colons. Changing the cut changes every key ID.
  std::string b32 = base32(std::string_view(sum).substr(0, 30));
  std::string out;
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (i) out += ':';
    out += b32.substr(i, 4);
  }
  return out;
}

// Turns collected parameters into a checked public key; bld stays owned by the caller. Failures to
// set up the library objects are Internal, while values that do not make a valid key are
// InvalidArgument.
Result<pkeyPtr> keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // The two pointers are tested before the init call, which needs a usable context.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
    return Error(sslError("cannot build key"), ErrorKind::Internal);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return Error("invalid key: " + sslError("the key parameters do not form a key"), ErrorKind::InvalidArgument);
  pkeyPtr key(raw);
  // The check needs a context made from the finished key; the one above is tied only to the
  // algorithm name.
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    return Error("invalid key: " + sslError("the public key fails its checks"), ErrorKind::InvalidArgument);
  return key;
}

// Returns the decoded bytes of a string member; "what" names the key kind in errors. The result
// may be empty, so callers check lengths themselves.
Result<std::string> jwkMember(const json::Value& jwk, std::string_view name, std::string_view what) {
  auto it = jwk.find(std::string(name));
  if (it == jwk.end() || !it->is_string())
    return Error(gofmt::Sprintf("JWK %s: %q member missing or not a string", what, name), ErrorKind::InvalidArgument);
  auto decoded = Base64URLDecode(it->get<std::string>());
  if (!decoded) return Errorf("JWK %s: %q member: %w", what, name, decoded.error());
  return std::move(*decoded);
}

Result<std::string> ecPublicJWKKeyID(const json::Value& jwk) {
  auto crvIt = jwk.find("crv");
  if (crvIt == jwk.end() || !crvIt->is_string())
    return Error("JWK EC Public Key: \"crv\" member missing or not a string", ErrorKind::InvalidArgument);
  std::string crv = crvIt->get<std::string>();
  // Bytes per coordinate: the curve's field size in bits, divided by 8 and rounded up, so P-521
  // needs 66.
  int size;
  if (crv == "P-256") {
    size = 32;
  } else if (crv == "P-384") {
    size = 48;
  } else if (crv == "P-521") {
    size = 66;
  } else {
    return Error(gofmt::Sprintf("JWK EC Public Key curve identifier not supported: %q", crv), ErrorKind::Unsupported);
  }
  ASSIGN_OR_RETURN(std::string x, jwkMember(jwk, "x", "EC Public Key"));
  ASSIGN_OR_RETURN(std::string y, jwkMember(jwk, "y", "EC Public Key"));
  // The lengths must be exact because x and y are joined next without any separator.
  if (x.size() != static_cast<size_t>(size) || y.size() != static_cast<size_t>(size))
    return Error("JWK EC Public Key: coordinate of the wrong length for " + crv, ErrorKind::InvalidArgument);
  // The uncompressed point format: a 0x04 byte, then x, then y, which makes 65 bytes for P-256.
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder refers to these strings rather than copying them, so crv and point must stay alive
  // and unchanged until keyFromParams has converted it.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return Error(sslError("cannot build key parameters"), ErrorKind::Internal);
  ASSIGN_OR_RETURN(pkeyPtr key, keyFromParams("EC", bld.get()), "JWK EC Public Key");
  return keyIDOf(key.get());
}

Result<std::string> rsaPublicJWKKeyID(const json::Value& jwk) {
  ASSIGN_OR_RETURN(std::string n, jwkMember(jwk, "n", "RSA Public Key"));
  ASSIGN_OR_RETURN(std::string e, jwkMember(jwk, "e", "RSA Public Key"));
  // BN_bin2bn would read empty input as zero, so it is refused here with a clearer message.
  if (n.empty() || e.empty()) return Error("JWK RSA Public Key: empty modulus or exponent", ErrorKind::InvalidArgument);
  // Modulus and exponent are unsigned big-endian numbers. Like the strings of the EC case, both
  // must outlive the conversion in keyFromParams.
  bnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  bnPtr be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return Error(sslError("cannot build key parameters"), ErrorKind::Internal);
  ASSIGN_OR_RETURN(pkeyPtr key, keyFromParams("RSA", bld.get()), "JWK RSA Public Key");
  return keyIDOf(key.get());
}

// Exactly the four blanks JSON allows; std::isspace would also accept vertical tab and form feed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The current time in whole seconds; if formatting fails, the result is an empty string rather
// than an error.
std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  Time t{static_cast<int64_t>(now), 0, 0};
  auto s = t.FormatRFC3339();
  return s ? *s : "";
}

}  // namespace

// Starts from standard base64, drops the padding and swaps the two letters that are special in
// URLs: the bytes fb ff give "+/8=" and then "-_8".
std::string Base64URLEncode(std::string_view data) {
  std::string out = codec::Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Maps the text back to the standard alphabet and restores the padding so that codec::Base64Decode
// can do the work. Spaces and newlines are skipped, and text that already carries its padding
// passes through.
Result<std::string> Base64URLDecode(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\n' || c == ' ') continue;
    // The standard alphabet's two letters are not part of this one.
    if (c == '+' || c == '/') {
      return Error(gofmt::Sprintf("illegal base64 data at input byte %d", s.size()), ErrorKind::Syntax);
    }
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // The length modulo 4 tells how much padding was dropped: "-_8" has three characters and gets
  // one "=". A remainder of 1 cannot occur in valid text, since one character carries 6 bits, less
  // than a byte.
  switch (s.size() % 4) {
    case 0:
      break;
    case 2:
      s += "==";
      break;
    case 3:
      s += "=";
      break;
    default:
      return Error("illegal base64url string", ErrorKind::Syntax);
  }
  return codec::Base64Decode(s);
}

struct ECPrivateKey::Impl {
  pkeyPtr key;
};

ECPrivateKey::ECPrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying a unique_ptr<Impl> needs the full type.
ECPrivateKey::~ECPrivateKey() = default;

// The curve is fixed: the 32-byte numbers in PublicJWK and Sign, the "P-256" name and the "ES256"
// label all rely on it and would have to change together with it.
Result<std::unique_ptr<ECPrivateKey>> ECPrivateKey::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr)
    return Errorf("error generating EC P-256 key: %s", sslError("key generation failed"));
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  return std::unique_ptr<ECPrivateKey>(new ECPrivateKey(std::move(impl)));
}

Result<std::string> ECPrivateKey::KeyID() const { return keyIDOf(impl_->key.get()); }

// Exports the public half only, with the members in the order they are added below.
Result<json::Value> ECPrivateKey::PublicJWK() const {
  BIGNUM* rx = nullptr;
  BIGNUM* ry = nullptr;
  // A null output pointer makes OpenSSL allocate the number, which the caller then owns.
  if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &rx) != 1 ||
      EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &ry) != 1) {
    // The first read may have succeeded before the second failed; BN_free ignores null, so both
    // are released without asking which.
    BN_free(rx);
    BN_free(ry);
    return Error("reading public key: " + sslError("no EC coordinates"), ErrorKind::Internal);
  }
  bnPtr x(rx), y(ry);
  // Padding matters when a coordinate starts with zero bytes: unpadded it would be shorter than 32
  // bytes, and ecPublicJWKKeyID would refuse the key.
  ASSIGN_OR_RETURN(std::string xb, bnPadded(x.get(), 32));
  ASSIGN_OR_RETURN(std::string yb, bnPadded(y.get(), 32));
  ASSIGN_OR_RETURN(std::string kid, KeyID());
  json::Value jwk = json::Value::object();
  jwk["crv"] = "P-256";
  jwk["kid"] = kid;
  jwk["kty"] = "EC";
  jwk["x"] = Base64URLEncode(xb);
  jwk["y"] = Base64URLEncode(yb);
  return jwk;
}

// OpenSSL yields a DER-encoded ECDSA signature, while ES256 in JWS wants r and s as two 32-byte
// numbers joined together, so the result is decoded and written again as 64 bytes.
Result<std::string> ECPrivateKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // Passing a null buffer only asks for the largest possible signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Error(sslError("signing failed"), ErrorKind::Internal);
  std::string der(len, '\0');
  // This call sets len to the real size, which may be below the buffer's, so decoding must use len
  // and not der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Error(sslError("signing failed"), ErrorKind::Internal);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, ecdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Error(sslError("cannot decode the signature"), ErrorKind::Internal);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed or used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  ASSIGN_OR_RETURN(std::string rb, bnPadded(r, 32));
  ASSIGN_OR_RETURN(std::string sb, bnPadded(s, 32));
  return rb + sb;
}

// Checks a public key given as JSON and returns its ID, computed from the key parameters. A "kid"
// member may be absent but must be a string when present.
Result<std::string> ParsePublicJWK(const json::Value& jwk) {
  if (!jwk.is_object()) return Error("JWK Public Key: not a JSON object", ErrorKind::InvalidArgument);
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string())
    return Error("JWK Public Key: \"kty\" member missing or not a string", ErrorKind::InvalidArgument);
  std::string type = kty->get<std::string>();
  // Only a placeholder: both supported types overwrite it and any other type returns first.
  Result<std::string> kid = Error("");
  if (type == "EC") {
    kid = ecPublicJWKKeyID(jwk);
  } else if (type == "RSA") {
    kid = rsaPublicJWKKeyID(jwk);
  } else {
    return Error(gofmt::Sprintf("JWK Public Key type not supported: %q", type), ErrorKind::Unsupported);
  }
  if (!kid) return kid;
  auto given = jwk.find("kid");
  if (given != jwk.end() && !given->is_string())
    return Error("JWK Public Key: \"kid\" member is not a string", ErrorKind::InvalidArgument);
  return kid;
}

// Prepares content for signing and keeps its bytes exactly as given. The parsed value only serves
// to confirm that it is a JSON object.
Result<JSONSignature> JSONSignature::New(std::string_view content) {
  ASSIGN_OR_RETURN(json::Value parsed, json::Parse(content));
  if (!parsed.is_object()) return codec::TypeError(parsed, "", "map");

  JSONSignature js;
  // The indentation is whatever stands between "{\n" and the first quote, three spaces for a
  // document indented that way. Content that does not start with "{\n" leaves indent_ empty, which
  // makes PrettySignature write compactly.
  if (content.size() > 2 && content[0] == '{' && content[1] == '\n') {
    size_t quote = content.find('"', 2);
    if (quote != std::string_view::npos) js.indent_ = std::string(content.substr(2, quote - 2));
  }

  size_t close = content.size();
  while (close > 0 && isBlank(content[close - 1])) close--;
  if (close == 0 || content[close - 1] != '}') return Error("invalid json content", ErrorKind::InvalidArgument);
  close--;  // index of the closing brace
  // Steps back over the blanks before the closing brace to the end of the last member. In a
  // 13-byte document of "{", newline, three spaces, "a": 1, newline and "}", the brace is at 12
  // and last becomes 11.
  size_t last = close;
  while (last > 0 && isBlank(content[last - 1])) last--;
  // PrettySignature adds its own comma at this position, so one must not be there already.
  if (last == 0 || content[last - 1] == ',') return Error("invalid json content", ErrorKind::InvalidArgument);
  // Invariant: the first formatLength_ bytes of payload_ followed by formatTail_ are payload_
  // again. The tail includes any blanks after the brace.
  js.formatLength_ = static_cast<int64_t>(last);
  js.formatTail_ = std::string(content.substr(last));
  js.payload_ = std::string(content);
  return js;
}

Result<std::string> JSONSignature::Payload() const { return payload_; }

// Adds one signature and may be called repeatedly with different keys. Every step that can fail
// comes before the push_back, so an error leaves signatures_ as it was.
Result<> JSONSignature::Sign(const ECPrivateKey& key) {
  json::Value protectedHeader = json::Value::object();
  // Length and tail go into the protected header so that the signature covers them as well as the
  // payload.
  protectedHeader["formatLength"] = formatLength_;
  protectedHeader["formatTail"] = Base64URLEncode(formatTail_);
  protectedHeader["time"] = nowRFC3339();
  // Encoded once, and the same text is both signed and stored; encoding the header anew could give
  // other bytes, which the signature would not match.
  std::string protectedB64 = Base64URLEncode(json::Marshal(protectedHeader));
  std::string signingInput = protectedB64 + "." + Base64URLEncode(payload_);

  auto sig = key.Sign(signingInput);
  if (!sig) return Errorf("error producing signature: %s", sig.error());
  ASSIGN_OR_RETURN(json::Value jwk, key.PublicJWK(), "error producing signature");
  ASSIGN_OR_RETURN(std::string kid, key.KeyID(), "error producing signature");

  signature s;
  s.header = json::Value::object();
  s.header["jwk"] = std::move(jwk);
  // ES256 means ECDSA on P-256 with SHA-256, which is what ECPrivateKey generates and signs with.
  s.header["alg"] = "ES256";
  s.signature = Base64URLEncode(*sig);
  s.protectedHeader = std::move(protectedB64);
  s.keyID = std::move(kid);
  signatures_.push_back(std::move(s));
  return Ok();
}

// Returns the payload with the signature list added as its last member, named signatureKey. At
// least one Sign must have succeeded before.
Result<std::string> JSONSignature::PrettySignature(std::string_view signatureKey) const {
  if (signatures_.empty()) return Error("no signatures", ErrorKind::InvalidArgument);
  std::vector<const signature*> sorted;
  for (const auto& s : signatures_) sorted.push_back(&s);
  // Ordering by key ID and then by signature text makes the output independent of the order in
  // which the keys signed. The pointers refer to signatures_, which does not change during this
  // call.
  std::stable_sort(sorted.begin(), sorted.end(), [](const signature* a, const signature* b) {
    if (a->keyID != b->keyID) return a->keyID < b->keyID;
    return a->signature < b->signature;
  });
  json::Value list = json::Value::array();
  for (const signature* s : sorted) {
    json::Value entry = json::Value::object();
    entry["header"] = s->header;
    entry["signature"] = s->signature;
    entry["protected"] = s->protectedHeader;
    list.push_back(std::move(entry));
  }

  // Drops the tail, meaning the closing brace and the blanks around it; the comma, the new member
  // and a fresh brace take its place.
  std::string out = payload_.substr(0, static_cast<size_t>(formatLength_));
  out += ",";
  if (!indent_.empty()) {
    // The indentation is passed as the line prefix too, because the list sits one level inside the
    // document.
    out += "\n" + indent_ + json::QuoteString(signatureKey) + ": " + json::MarshalIndent(list, indent_, indent_) + "\n";
  } else {
    out += json::QuoteString(signatureKey) + ":" + json::Marshal(list);
  }
  out += "}";
  return out;
}

// Reads a document in PrettySignature's form and recovers the text that was signed. It first
// collects the signature entries, then takes length and tail from their protected headers, and
// last cuts the payload out of content.
Result<JSONSignature> JSONSignature::ParsePretty(std::string_view content, std::string_view signatureKey) {
  auto parsed = json::Parse(content);
  if (!parsed) return Errorf("error unmarshalling content: %s", parsed.error()).WithKind(ErrorKind::Syntax);
  // null reads as an object without members.
  if (parsed->is_null()) *parsed = json::Value::object();
  if (!parsed->is_object())
    return Errorf("error unmarshalling content: %s", codec::TypeError(*parsed, "", "map")).WithKind(ErrorKind::Syntax);
  auto sigBlock = parsed->find(std::string(signatureKey));
  if (sigBlock == parsed->end()) return Error("missing signature key", ErrorKind::InvalidArgument);

  struct parsedSignature {
    json::Value header;
    std::string signature;
    std::string protectedHeader;
  };
  std::vector<parsedSignature> sigs;
  auto badSigs = [](const Error& e) {
    return Errorf("error unmarshalling signatures: %s", e).WithKind(ErrorKind::Syntax);
  };
  // A null list is treated as an empty one and ends in the "no signatures" error below.
  if (!sigBlock->is_null()) {
    if (!sigBlock->is_array()) return badSigs(codec::TypeError(*sigBlock, "", "list of signatures"));
    for (const auto& e : *sigBlock) {
      parsedSignature ps;
      auto ok = codec::ExpectObject(e, "signature", "signature");
      if (!ok) return badSigs(ok.error());
      // A null entry is not skipped: it is added with empty members and meets the same header
      // checks as the others.
      if (*ok) {
        if (const json::Value* h = codec::Member(e, "header")) {
          // Checked by hand because the header is kept as a raw Value, and the codec's decoder for
          // those accepts any type.
          if (!h->is_null() && !h->is_object()) return badSigs(codec::TypeError(*h, "signature.header", "header"));
          ps.header = *h;
        }
        if (auto r = codec::Field(e, "signature", "signature", ps.signature); !r) return badSigs(r.error());
        if (auto r = codec::Field(e, "signature", "protected", ps.protectedHeader); !r) return badSigs(r.error());
      }
      sigs.push_back(std::move(ps));
    }
  }
  // A signed document must carry at least one signature: without one there
  // is no format length, and the payload would silently be empty.
  if (sigs.empty()) return Error("no signatures", ErrorKind::InvalidArgument);

  JSONSignature js;
  bool first = true;
  // There is only one payload, so all entries must agree on length and tail: the first sets them
  // and the others are compared with it.
  for (const auto& ps : sigs) {
    auto header = Base64URLDecode(ps.protectedHeader);
    if (!header) return Errorf("base64 decode error: %s", header.error()).WithKind(ErrorKind::Syntax);
    auto ph = json::Parse(*header);
    if (!ph) return Errorf("error unmarshalling protected header: %s", ph.error()).WithKind(ErrorKind::Syntax);
    if (!ph->is_object())
      return Errorf("error unmarshalling protected header: %s", codec::TypeError(*ph, "", "map"))
          .WithKind(ErrorKind::Syntax);
    auto lenIt = ph->find("formatLength");
    if (lenIt == ph->end() || !lenIt->is_number()) return Error("missing formatted length", ErrorKind::InvalidArgument);
    auto tailIt = ph->find("formatTail");
    if (tailIt == ph->end() || !tailIt->is_string()) return Error("missing formatted tail", ErrorKind::InvalidArgument);
    auto tail = Base64URLDecode(tailIt->get<std::string>());
    if (!tail) return Errorf("base64 decode error on tail: %s", tail.error()).WithKind(ErrorKind::Syntax);

    // Read as a double, so 11.0 is accepted like 11. The 9e15 bound lies just below 2^53, up to
    // which doubles hold every integer exactly, and it keeps the cast within int64; anything
    // beyond becomes -1.
    double raw = lenIt->get<double>();
    // Lengths that cannot be a position in any document are refused below.
    int64_t length = std::isfinite(raw) && std::fabs(raw) < 9e15 ? static_cast<int64_t>(raw) : -1;
    if (first) {
      js.formatLength_ = length;
      js.formatTail_ = *tail;
      first = false;
    } else {
      if (length != js.formatLength_) return Error("conflicting format length", ErrorKind::InvalidArgument);
      if (*tail != js.formatTail_) return Error("conflicting format tail", ErrorKind::InvalidArgument);
    }
    // An entry may do without "jwk", but one that is present and not null must form a valid EC or
    // RSA key, or the whole document is refused.
    if (ps.header.is_object()) {
      if (const json::Value* jwk = codec::Member(ps.header, "jwk"); jwk != nullptr && !jwk->is_null()) {
        auto kid = ParsePublicJWK(*jwk);
        if (!kid) return Errorf("error unmarshalling public key: %s", kid.error()).WithKind(ErrorKind::InvalidArgument);
      }
    }
  }
  // A negative length would cut before the start of the document.
  if (js.formatLength_ < 0 || static_cast<uint64_t>(js.formatLength_) > content.size())
    return Error("invalid format length", ErrorKind::InvalidArgument);
  // With length 11 and a tail of newline and "}", the 13-byte example from New comes back and
  // everything from the added comma on is gone. The result carries no signatures and no
  // indentation, so PrettySignature needs a new Sign first and then writes compactly.
  js.payload_ = std::string(content.substr(0, static_cast<size_t>(js.formatLength_))) + js.formatTail_;
  return js;
}

}  // namespace imgferry::internal::manifest::jws
