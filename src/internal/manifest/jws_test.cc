/*
 * Exercises the signed schema 1 envelope from both ends: documents signed with a fresh key must
 * give back their exact payload, and malformed envelopes must fail with the documented error
 * texts. The signing tests run New, Sign and PrettySignature in that order, then recover the
 * payload from the output with ParsePretty or through Digest. Signatures are checked by a verifier
 * built directly on OpenSSL, so a mistake in the signing path cannot cancel itself out. The key
 * tests compare key IDs and feed ParsePublicJWK both good and damaged keys.
 */
#include "internal/manifest/jws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "internal/manifest/manifest.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::manifest::jws {
namespace {

using testing::HasSubstr;
using testutil::ErrorText;

// Returns the content of a test data file; rel is relative to the manifest testdata directory in
// the source tree.
std::string fixture(const std::string& rel) {
  return testutil::ReadFile(testutil::SourceDir() / "src/manifest/testdata" / rel);
}

// Verifies an ES256 signature (r||s) over data with the public key of a JWK,
// independently of the code under test's signing path.
bool verifyES256(const json::Value& jwk, std::string_view data, std::string_view rs) {
  auto x = Base64URLDecode(jwk.at("x").get<std::string>());
  auto y = Base64URLDecode(jwk.at("y").get<std::string>());
  // The halves of rs are read at fixed offsets below, so any length other than 64 must be turned
  // away before any OpenSSL object exists.
  if (!x || !y || rs.size() != 64) return false;
  // 0x04 marks an uncompressed point, so for P-256 the encoding is 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  // The builder keeps a pointer to these bytes, so point has to stay alive and unchanged until
  // OSSL_PARAM_BLD_to_param copies them.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Stays null if the import fails, for instance for a point off the curve; the check before
  // verification relies on that.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they must
  // not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies DER signatures, not raw r||s. With der null, i2d_ECDSA_SIG allocates the
  // buffer, which is released with OPENSSL_free.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compares with 1 because OpenSSL may report errors as negative values, which would count as
  // true. The digest is taken over data here, so callers pass the unhashed text.
  bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, derLen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Failures above are folded into ok instead of returning early, so this cleanup runs on each
  // path that allocated something.
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// The inputs leave different remainders modulo 3, which is where padding would appear: "a" encodes
// to two characters, "ab" to three and "abc" to four.
TEST(JWSBase64URL, RoundTripAndErrors) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd", "\x00\x01"}) {
    std::string enc = Base64URLEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(enc.find('+'), std::string::npos);
    EXPECT_EQ(enc.find('/'), std::string::npos);
    auto dec = Base64URLDecode(enc);
    ASSERT_OK(dec);
    EXPECT_EQ(*dec, s);
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, which are "-", "_" and "8"; the first two
  // are where the URL alphabet departs from the standard one.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // Blanks and newlines are ignored.
  auto spaced = Base64URLDecode("YW J j\nZA");
  ASSERT_OK(spaced);
  EXPECT_EQ(*spaced, "abcd");
  // Five characters leave 1 modulo 4, and a single leftover character carries 6 bits, too few for
  // a byte.
  EXPECT_THAT(Base64URLDecode("abcde"), ErrorText("illegal base64url string"));
  // Four characters pass the length check, so the error comes from "+", which belongs to the
  // standard alphabet and not to this one.
  EXPECT_THAT(Base64URLDecode("ab+c"), ErrorText(HasSubstr("illegal base64 data")));
  EXPECT_THAT(Base64URLDecode("a!bc"), ErrorText(HasSubstr("illegal base64 data")));
}

// Signs a document without whitespace and checks the layout, the cryptographic signature, the
// protected header and the recovered payload.
TEST(JSONSignature, SignCompactDocument) {
  const std::string doc = R"({"schemaVersion":1,"name":"x"})";
  auto key = ECPrivateKey::Generate();
  ASSERT_OK(key);
  auto js = JSONSignature::New(doc);
  ASSERT_OK(js);
  ASSERT_OK(js->Sign(**key));
  auto out = js->PrettySignature("signatures");
  ASSERT_OK(out);
  // The payload, a comma, the member, and the closing brace as last byte.
  EXPECT_TRUE(out->starts_with(R"({"schemaVersion":1,"name":"x","signatures":[{"header":{"jwk":{"crv":"P-256","kid":")"))
      << *out;
  EXPECT_EQ(out->back(), '}');
  EXPECT_EQ(out->find('\n'), std::string::npos);
  EXPECT_EQ(GuessMIMEType(*out), DockerV2Schema1SignedMediaType);

  // The signature verifies against the embedded key, over protected.payload.
  auto parsed = json::Parse(*out);
  ASSERT_OK(parsed);
  const json::Value& sig = parsed->at("signatures").at(0);
  EXPECT_EQ(sig.at("header").at("alg"), "ES256");
  std::string protectedB64 = sig.at("protected").get<std::string>();
  auto rs = Base64URLDecode(sig.at("signature").get<std::string>());
  ASSERT_OK(rs);
  // The signed text is the protected header and the payload, both base64url, joined by a dot. The
  // payload is not stored in the envelope, so it is encoded again from doc.
  EXPECT_TRUE(verifyES256(sig.at("header").at("jwk"), protectedB64 + "." + Base64URLEncode(doc), *rs));
  auto header = Base64URLDecode(protectedB64);
  ASSERT_OK(header);
  // The document is 30 bytes long: 29 come before the closing brace, and the tail "}" encodes to
  // "fQ". The member order matters because the match is on the raw text.
  EXPECT_THAT(*header, testing::MatchesRegex(
                           R"(\{"formatLength":29,"formatTail":"fQ","time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"\})"));

  // The payload comes back out, so the digest is that of the original.
  auto back = JSONSignature::ParsePretty(*out, "signatures");
  ASSERT_OK(back);
  auto payload = back->Payload();
  ASSERT_OK(payload);
  EXPECT_EQ(*payload, doc);
  auto d = Digest(*out);
  ASSERT_OK(d);
  EXPECT_EQ(*d, digest::Digest::FromBytes(doc));
}

// The signatures member must follow the document's own two-space indentation. The signed text ends
// at the brace although doc ends with a newline, so the matching digest shows that the newline is
// restored from the recorded tail.
TEST(JSONSignature, SignIndentedDocument) {
  const std::string doc = "{\n  \"schemaVersion\": 1,\n  \"name\": \"x\"\n}\n";
  auto key = ECPrivateKey::Generate();
  ASSERT_OK(key);
  auto js = JSONSignature::New(doc);
  ASSERT_OK(js);
  ASSERT_OK(js->Sign(**key));
  auto out = js->PrettySignature("signatures");
  ASSERT_OK(out);
  EXPECT_TRUE(out->starts_with("{\n  \"schemaVersion\": 1,\n  \"name\": \"x\",\n  \"signatures\": [\n    {\n"
                               "      \"header\": {\n        \"jwk\": {\n"))
      << *out;
  EXPECT_TRUE(out->ends_with("\n    }\n  ]\n}")) << *out;
  auto d = Digest(*out);
  ASSERT_OK(d);
  EXPECT_EQ(*d, digest::Digest::FromBytes(doc));

  // Signing again gives other bytes, the same digest.
  auto js2 = JSONSignature::New(doc);
  ASSERT_OK(js2);
  ASSERT_OK(js2->Sign(**key));
  auto out2 = js2->PrettySignature("signatures");
  ASSERT_OK(out2);
  // ECDSA uses a fresh random nonce for each signature, so the outputs differ even when both carry
  // the same time stamp.
  EXPECT_NE(*out, *out2);
  auto d2 = Digest(*out2);
  ASSERT_OK(d2);
  EXPECT_EQ(*d, *d2);
}

// An array is valid JSON but still refused, since there is no object to append a member to. An
// empty object is accepted, and fails later because Sign was never called.
TEST(JSONSignature, NewRefusesBadContent) {
  EXPECT_THAT(JSONSignature::New(R"({"a":1,})"), ErrorText(HasSubstr("invalid JSON")));
  EXPECT_THAT(JSONSignature::New("[1]"), testutil::ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(JSONSignature::New("nope"), testutil::ErrorIs(ErrorKind::Syntax));
  auto js = JSONSignature::New("{}");
  ASSERT_OK(js);
  EXPECT_THAT(js->PrettySignature("signatures"), ErrorText("no signatures"));
}

TEST(JSONSignature, ParseFixture) {
  std::string doc = fixture("schema1-signed/manifest.json");
  auto js = JSONSignature::ParsePretty(doc, "signatures");
  ASSERT_OK(js);
  auto payload = js->Payload();
  ASSERT_OK(payload);
  // Compared byte for byte, since any change in whitespace would change the digest.
  EXPECT_EQ(*payload, fixture("schema1-signed/payload.json"));

  // The key ID of the fixture's key (computed by openssl and coreutils) is
  // the one this module computes.
  auto parsed = json::Parse(doc);
  ASSERT_OK(parsed);
  const json::Value& jwk = parsed->at("signatures").at(0).at("header").at("jwk");
  auto kid = ParsePublicJWK(jwk);
  ASSERT_OK(kid);
  EXPECT_EQ(*kid, jwk.at("kid").get<std::string>());
}

// Builds a document with one signature entry around the given protected header. A non-empty
// extraHeader is spliced in before "alg" and so must end with a comma. The signature "AA" is a
// single zero byte, which is enough because parsing does not verify it.
std::string signedWith(const std::string& protectedJSON, const std::string& extraHeader = "") {
  return R"({"schemaVersion":1,"signatures":[{"header":{)" + extraHeader + R"("alg":"ES256"},"signature":"AA","protected":")" +
         Base64URLEncode(protectedJSON) + R"("}]})";
}

// Checks the error for each kind of damaged envelope, then for two signatures that disagree about
// the payload's format.
TEST(JSONSignature, ParseErrors) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // prefix of the error text
  };
  std::string tail = Base64URLEncode("}");
  // Each row breaks one thing and keeps what surrounds it well-formed, so the expected prefix
  // points at that fault. A JSON null counts as a document without the member, while an array
  // fails to unmarshal. The off-curve point has coordinates of the right 32-byte size, so its
  // length cannot be the reason for refusal.
  const std::vector<Case> cases = {
      {"not JSON", "{", "error unmarshalling content: "},
      {"not an object", "[]", "error unmarshalling content: "},
      {"no member", R"({"schemaVersion":1})", "missing signature key"},
      {"null document", "null", "missing signature key"},
      {"member not a list", R"({"signatures":{}})", "error unmarshalling signatures: "},
      {"entry not an object", R"({"signatures":[3]})", "error unmarshalling signatures: "},
      {"protected not text", R"({"signatures":[{"protected":1}]})", "error unmarshalling signatures: "},
      {"bad base64", R"({"signatures":[{"protected":"a"}]})", "base64 decode error: illegal base64url string"},
      {"header not JSON", signedWith("{"), "error unmarshalling protected header: "},
      {"header not object", signedWith("[]"), "error unmarshalling protected header: "},
      {"no length", signedWith(R"({"formatTail":"fQ"})"), "missing formatted length"},
      {"length not number", signedWith(R"({"formatLength":"1","formatTail":"fQ"})"), "missing formatted length"},
      {"no tail", signedWith(R"({"formatLength":1})"), "missing formatted tail"},
      {"bad tail", signedWith(R"({"formatLength":1,"formatTail":"a"})"), "base64 decode error on tail: "},
      {"length too big", signedWith(R"({"formatLength":100000,"formatTail":"fQ"})"), "invalid format length"},
      {"negative length", signedWith(R"({"formatLength":-5,"formatTail":"fQ"})"), "invalid format length"},
      {"bad key", signedWith(R"({"formatLength":1,"formatTail":"fQ"})", R"("jwk":{"kty":"EC","crv":"P-256"},)"),
       "error unmarshalling public key: "},
      {"unknown key type", signedWith(R"({"formatLength":1,"formatTail":"fQ"})", R"("jwk":{"kty":"oct"},)"),
       "error unmarshalling public key: "},
      {"point not on curve",
       signedWith(R"({"formatLength":1,"formatTail":"fQ"})",
                  R"("jwk":{"kty":"EC","crv":"P-256","x":")" + Base64URLEncode(std::string(32, '\x01')) +
                      R"(","y":")" + Base64URLEncode(std::string(32, '\x02')) + R"("},)"),
       "error unmarshalling public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = JSONSignature::ParsePretty(c.doc, "signatures");
    EXPECT_THAT(r, ErrorText(testing::StartsWith(c.want)));
  }

  // p1 and p2 differ in length alone, p1 and p3 in tail alone, so each pair below can trigger just
  // one of the two conflicts.
  std::string p1 = Base64URLEncode(R"({"formatLength":1,"formatTail":")" + tail + R"("})");
  std::string p2 = Base64URLEncode(R"({"formatLength":2,"formatTail":")" + tail + R"("})");
  std::string p3 = Base64URLEncode(R"({"formatLength":1,"formatTail":")" + Base64URLEncode("\n}") + R"("})");
  EXPECT_THAT(JSONSignature::ParsePretty(R"({"signatures":[{"protected":")" + p1 + R"("},{"protected":")" + p2 + R"("}]})",
                                         "signatures"),
              ErrorText("conflicting format length"));
  EXPECT_THAT(JSONSignature::ParsePretty(R"({"signatures":[{"protected":")" + p1 + R"("},{"protected":")" + p3 + R"("}]})",
                                         "signatures"),
              ErrorText("conflicting format tail"));
}

TEST(ParsePublicJWK, RSA) {
  // The key size is a variadic argument that OpenSSL reads as size_t, so the cast is required.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  ASSERT_NE(key, nullptr);
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which the test then has to
  // free.
  BIGNUM* bn = nullptr;
  BIGNUM* be = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &be), 1);
  // Gives the big-endian bytes without leading zeros, the form in which a JWK carries n and e.
  auto bytes = [](const BIGNUM* b) {
    std::string out(BN_num_bytes(b), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  };
  std::string n = bytes(bn), e = bytes(be);
  BN_free(bn);
  BN_free(be);
  EVP_PKEY_free(key);

  json::Value jwk = {{"kty", "RSA"}, {"n", Base64URLEncode(n)}, {"e", Base64URLEncode(e)}};
  auto kid = ParsePublicJWK(jwk);
  ASSERT_OK(kid);
  // 30 bytes are 240 bits, or 48 base32 characters; the 11 colons between the groups bring it to
  // 59.
  EXPECT_EQ(kid->size(), 59u);  // 48 characters in 12 groups
  json::Value noE = {{"kty", "RSA"}, {"n", Base64URLEncode(n)}};
  EXPECT_THAT(ParsePublicJWK(noE), testutil::ErrorIs(ErrorKind::InvalidArgument));
  // An even modulus is no RSA key.
  n.back() &= '\xfe';
  json::Value even = {{"kty", "RSA"}, {"n", Base64URLEncode(n)}, {"e", Base64URLEncode(e)}};
  EXPECT_THAT(ParsePublicJWK(even), testutil::ErrorIs(ErrorKind::InvalidArgument));
}

// Checks the shape of the key ID, and that the ID computed from the exported public key equals the
// one from the private key object.
TEST(ECPrivateKey, KeyIDShape) {
  auto key = ECPrivateKey::Generate();
  ASSERT_OK(key);
  auto kid = (*key)->KeyID();
  ASSERT_OK(kid);
  EXPECT_THAT(*kid, testing::MatchesRegex("([A-Z2-7]{4}:){11}[A-Z2-7]{4}"));
  auto jwk = (*key)->PublicJWK();
  ASSERT_OK(jwk);
  // The first 20 characters run exactly through the "kid" name, which pins the member order
  // without depending on the random key.
  EXPECT_EQ(json::Marshal(*jwk).substr(0, 20), R"({"crv":"P-256","kid")");
  auto again = ParsePublicJWK(*jwk);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *kid);
}

}  // namespace
}  // namespace imgferry::internal::manifest::jws
