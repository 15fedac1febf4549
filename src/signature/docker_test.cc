/*
 * Runs signing and verification end to end with real GnuPG keys, plus a stub mechanism for the
 * case without passphrases. The fixture signs with the shared test home and verifies through a
 * separate throw-away keyring that holds public keys only. Tests then vary one input at a time and
 * compare exact error texts, so rewording a refusal in the code means changing it here too.
 */
#include "signature/docker.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "manifest/manifest.h"
#include "signature/simple.h"
#include "signature/gpg_testing.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::GPGHome;

// The config digest is 64 times the letter c: well formed, though no config with that digest is
// needed, since only the manifest's own bytes are hashed.
const std::string kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
    std::string(64, 'c') + R"(","size":2},"layers":[]})";

// Signing uses mech from the base fixture and checking uses verifier, so a signature has to verify
// with nothing but the imported public keys. The passphrase-protected key is left out of verifier;
// the test that needs it makes its own keyring.
class DockerSignatureTest : public gpgTest {
 protected:
  void SetUp() override {
    gpgTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function; going on would
    // dereference a null home when there is no GnuPG.
    if (setUpFailed()) return;
    auto e = newEphemeralGPGSigningMechanism({home->unprotectedKey().publicKey, home->ed25519Key().publicKey});
    ASSERT_OK(e);
    verifier = std::move(*e);
  }

  std::string sign(std::string_view manifest, std::string_view ref, const testutil::GPGTestKey& key) {
    auto sig = SignDockerManifestWithOptions(manifest, ref, *mech, key.fingerprint, {.Passphrase = key.passphrase});
    // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a
    // string. After a failure the test goes on with an empty signature.
    EXPECT_OK(sig);
    return sig.value_or("");
  }

  // Owns the mechanism, whose destructor removes the throw-away keyring when the fixture goes.
  ephemeralGPGSigningMechanism verifier;
};

TEST_F(DockerSignatureTest, RoundTrip) {
  const auto& a = home->unprotectedKey();
  const std::string sig = sign(kManifest, "example.com/app:1", a);
  // The signing key is second in the list, so the match cannot come from looking at the first
  // entry alone, and keyIdentity has to name the key that really signed.
  auto v = VerifyImageManifestSignatureUsingKeyIdentityList(sig, kManifest, "example.com/app:1", *verifier.mechanism,
                                                            {home->ed25519Key().fingerprint, a.fingerprint});
  ASSERT_OK(v);
  EXPECT_EQ(v->keyIdentity, a.fingerprint);
  EXPECT_EQ(v->signature.DockerManifestDigest, manifest::Digest(kManifest).value());
  EXPECT_EQ(v->signature.DockerReference, "example.com/app:1");

  // The payload as another OpenPGP reader sees it.
  auto payload = home->Gpg({"--decrypt"}, sig);
  ASSERT_EQ(payload.status, 0) << payload.err;
  auto doc = internal::json::Parse(payload.out);
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["critical"]["type"], "kestro container signature");
  EXPECT_EQ((*doc)["critical"]["image"]["docker-manifest-digest"], manifest::Digest(kManifest).value().String());
  EXPECT_EQ((*doc)["optional"]["creator"], "kestro 5.29.2");
  // Only the type is checked, as the value depends on when the test runs.
  EXPECT_TRUE((*doc)["optional"]["timestamp"].is_number_integer());
}

TEST_F(DockerSignatureTest, PassphraseProtectedKey) {
  const auto& b = home->protectedKey();
  auto e = newEphemeralGPGSigningMechanism({b.publicKey});
  ASSERT_OK(e);
  const std::string sig = sign(kManifest, "example.com/app:1", b);
  EXPECT_OK(VerifyImageManifestSignatureUsingKeyIdentityList(sig, kManifest, "example.com/app:1", *e->mechanism,
                                                             {b.fingerprint}));
  // GnuPG's bad passphrase error has to arrive as PermissionDenied, so that callers can tell it
  // from a missing key, which is NotFound.
  EXPECT_THAT(SignDockerManifestWithOptions(kManifest, "example.com/app:1", *mech, b.fingerprint,
                                            {.Passphrase = "wrong"}),
              ErrorIs(ErrorKind::PermissionDenied));
  // Refused before the mechanism is called, so the text after the break never reaches gpg.
  EXPECT_THAT(SignDockerManifestWithOptions(kManifest, "example.com/app:1", *mech, b.fingerprint,
                                            {.Passphrase = "two\nlines"}),
              ErrorText("invalid passphrase: must not contain a line break"));
}

TEST_F(DockerSignatureTest, SignedSchema1IsDigestedWithoutItsSignatures) {
  auto s1 = manifest::AddDummyV2S1Signature(
      R"({"schemaVersion":1,"name":"app","tag":"1","architecture":"amd64","fsLayers":[],"history":[]})");
  ASSERT_OK(s1);
  const std::string sig = sign(*s1, "example.com/app:1", home->unprotectedKey());
  auto v = VerifyImageManifestSignatureUsingKeyIdentityList(sig, *s1, "example.com/app:1", *verifier.mechanism,
                                                            {home->unprotectedKey().fingerprint});
  ASSERT_OK(v);
  EXPECT_EQ(v->signature.DockerManifestDigest, manifest::Digest(*s1).value());
  // The digest of the raw bytes, signatures included, must differ; otherwise the equality above
  // would hold even if nothing were stripped.
  EXPECT_NE(v->signature.DockerManifestDigest, internal::digest::Digest::FromBytes(*s1));
}

TEST_F(DockerSignatureTest, Refusals) {
  const auto& a = home->unprotectedKey();
  const auto& c = home->ed25519Key();
  // One good signature serves the whole table; each case changes a single argument of the
  // verification, so the refusal can only come from that argument.
  const std::string sig = sign(kManifest, "example.com/app:1", a);
  const std::string digest = manifest::Digest(kManifest).value().String();
  struct Case {
    std::string name;
    std::string manifest, reference;
    std::vector<std::string> keys;
    std::string err;
  };
  // The other manifest differs by one trailing space, enough to change its digest, and the error
  // quotes the digest that was signed, not the one computed. The other repository shows up
  // expanded in its error, as the expected name is normalised before comparing.
  const std::vector<Case> cases = {
      {"other key", kManifest, "example.com/app:1", {c.fingerprint},
       "Signature by " + a.fingerprint + " does not match expected fingerprints [" + c.fingerprint + "]"},
      {"no keys", kManifest, "example.com/app:1", {}, "Signature by " + a.fingerprint + " does not match expected fingerprints []"},
      {"other manifest", kManifest + " ", "example.com/app:1", {a.fingerprint},
       "Signature for docker digest \"" + digest + "\" does not match"},
      {"other tag", kManifest, "example.com/app:2", {a.fingerprint},
       "Docker reference example.com/app:1 does not match example.com/app:2"},
      {"other repository", kManifest, "busybox", {a.fingerprint},
       "Docker reference example.com/app:1 does not match docker.io/library/busybox"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = VerifyImageManifestSignatureUsingKeyIdentityList(sig, cs.manifest, cs.reference, *verifier.mechanism, cs.keys);
    EXPECT_THAT(r, ErrorText(cs.err));
    // The kind is checked besides the text because callers can branch on it without reading the
    // message.
    EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidSignature));
  }
  // The expected name is normalised, and so is the signed one.
  const std::string familiar = sign(kManifest, "busybox:latest", a);
  EXPECT_OK(VerifyImageManifestSignatureUsingKeyIdentityList(familiar, kManifest, "docker.io/library/busybox:latest",
                                                             *verifier.mechanism, {a.fingerprint}));
  // Signing does not parse the reference, which is what lets this test produce a valid signature
  // over an invalid name.
  const std::string invalid = sign(kManifest, "Not/A:Reference:", a);
  EXPECT_THAT(VerifyImageManifestSignatureUsingKeyIdentityList(invalid, kManifest, "example.com/app:1",
                                                               *verifier.mechanism, {a.fingerprint}),
              ErrorText("Invalid docker reference Not/A:Reference: in signature"));
  // Here the expected name is the invalid one, so the call fails before it looks at the signature.
  // Only the failure is asserted, not its kind.
  EXPECT_FALSE(VerifyImageManifestSignatureUsingKeyIdentityList(sig, kManifest, "Not Valid", *verifier.mechanism,
                                                                {a.fingerprint})
                   .has_value());
}

TEST_F(DockerSignatureTest, DocumentSignedByPlainGPG) {
  const auto& c = home->ed25519Key();
  // The creator and the timestamp stay unset, as in a document written by another tool;
  // verification must not depend on them.
  untrustedSignature doc{.untrustedDockerManifestDigest = manifest::Digest(kManifest).value().String(),
                         .untrustedDockerReference = "example.com/app:7"};
  auto payload = marshalUntrustedSignature(doc);
  ASSERT_OK(payload);
  // gpg itself signs the payload, bypassing the mechanism's Sign, so this checks that Verify
  // accepts a message made elsewhere.
  auto gpgSig = home->Gpg({"--local-user", c.fingerprint, "--sign"}, *payload);
  ASSERT_EQ(gpgSig.status, 0) << gpgSig.err;
  auto v = VerifyImageManifestSignatureUsingKeyIdentityList(gpgSig.out, kManifest, "example.com/app:7",
                                                            *verifier.mechanism, {c.fingerprint});
  ASSERT_OK(v);
  EXPECT_EQ(v->keyIdentity, c.fingerprint);

  // Reads the same signature without checking it against expected values; the results are claims
  // only.
  auto info = GetUntrustedSignatureInformationWithoutVerifying(gpgSig.out);
  ASSERT_OK(info);
  EXPECT_EQ(info->UntrustedDockerReference, "example.com/app:7");
  // The fingerprint has 40 hex digits; dropping the first 24 leaves the last 16, which are the
  // 64-bit key ID.
  EXPECT_EQ(info->UntrustedShortKeyIdentifier, c.fingerprint.substr(24));
  EXPECT_FALSE(info->UntrustedCreatorID.has_value());
  EXPECT_FALSE(info->UntrustedTimestamp.has_value());
}

// A mechanism that cannot take passphrases.
class plainMechanism final : public SigningMechanism {
 public:
  Result<> Close() override { return Ok(); }
  Result<> SupportsSigning() override { return Ok(); }
  // Echoes the payload behind a prefix, so the test can look into what would have been signed. It
  // derives from SigningMechanism directly, which makes the cast to the passphrase type fail.
  Result<std::string> Sign(std::string_view input, std::string_view) override { return "signed:" + std::string(input); }
  Result<Verified> Verify(std::string_view) override { return Error("no"); }
  Result<Untrusted> UntrustedSignatureContents(std::string_view) override { return Error("no"); }
};

TEST(SignDockerManifest, MechanismWithoutPassphrases) {
  plainMechanism m;
  EXPECT_THAT(SignDockerManifestWithOptions(kManifest, "example.com/app:1", m, "K", {.Passphrase = "p"}),
              ErrorText("signing mechanism does not support passphrases"));
  // Without a passphrase the same mechanism is acceptable, and the call falls through to plain
  // Sign.
  auto sig = SignDockerManifestWithOptions(kManifest, "example.com/app:1", m, "K", {});
  ASSERT_OK(sig);
  EXPECT_THAT(*sig, HasSubstr("\"docker-reference\":\"example.com/app:1\""));
  // An empty reference is stopped when the payload is marshalled, before Sign is reached; the stub
  // would have signed anything.
  EXPECT_THAT(SignDockerManifestWithOptions(kManifest, "", m, "K", {}), ErrorText("Unexpected empty signature content"));
}

}  // namespace
}  // namespace imgferry::signature
