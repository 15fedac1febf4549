// "signedBy" with real GnuPG keys and signatures, through the built-in
// verifier.
#include <gtest/gtest.h>

#include "internal/manifest/json_codec.h"
#include "manifest/manifest.h"
#include "signature/docker.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "signature/policy_testing.h"
#include "signature/gpg_testing.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

using policytest::fakeImage;
using policytest::fakeReference;
using policytest::fakeTransport;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::GPGHome;

const fakeTransport& registryLike() {
  static const fakeTransport t("docker");
  return t;
}

// Runs signedBy from end to end: signs a manifest with a test key, builds a policy from JSON, and
// evaluates an image carrying the signatures. Keys and the signing mechanism come from gpgTest.
class SignedByGPGTest : public gpgTest {
 protected:
  void SetUp() override {
    gpgTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before home is used.
    if (setUpFailed()) return;
    keyA = tmp.str() + "/a.gpg";
    keyC = tmp.str() + "/c.asc";
    testutil::WriteFile(keyA, home->unprotectedKey().publicKey);
    // keyC is stored armored, unlike keyA, so the keyPaths case reads key files in two encodings.
    testutil::WriteFile(keyC, home->ed25519Key().armoredPublicKey);
    // Keyrings go below tmp, so that their agents can be found.
    keyringTmp.emplace("TMPDIR", tmp.str().c_str());
  }

  std::string sign(const testutil::GPGTestKey& key, std::string_view manifest, std::string_view ref) {
    auto sig = SignDockerManifestWithOptions(manifest, ref, *mech, key.fingerprint, {.Passphrase = key.passphrase});
    EXPECT_OK(sig);
    // The failed expectation above does not stop the test, so an empty signature stands in for the
    // missing value.
    return sig.value_or("");
  }

  // A policy whose default is one signedBy requirement with the given key
  // member(s) and identity matcher.
  Result<bool> evaluate(const std::string& keyMembers, const std::string& identity,
                        const std::vector<std::string>& sigs) {
    const std::string text = R"({"default":[{"type":"signedBy","keyType":"GPGKeys",)" + keyMembers +
                             R"(,"signedIdentity":)" + identity + "}]}";
    auto policy = NewPolicyFromBytes(text);
    if (!policy) return policy.error();
    auto pc = NewPolicyContext(*policy);
    if (!pc) return pc.error();
    internal::private_::SignatureList list;
    for (const auto& s : sigs) list.push_back(internal::signature::SimpleSigningFromBlob(s));
    fakeImage img(ref, manifest, list);
    auto r = (*pc)->IsRunningImageAllowed(Context::Background(), img);
    // Destroy succeeds only from Ready, so this also checks that the evaluation gave the context
    // back after a denial or an error.
    EXPECT_OK((*pc)->Destroy());
    return r;
  }

  testutil::TempDir tmp;
  // Optional because its value depends on tmp and is set in SetUp. Being declared after tmp, it is
  // destroyed before it.
  std::optional<testutil::ScopedEnv> keyringTmp;
  std::string keyA, keyC;
  std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","layers":[]})";
  std::string digest = manifest::Digest(manifest).value().String();
  std::shared_ptr<const fakeReference> ref = fakeReference::Docker(registryLike(), "example.com/app:1");
  const std::string exact = R"({"type":"exactReference","dockerReference":"example.com/app:1"})";
  const std::string repoDigestOrExact = R"({"type":"matchRepoDigestOrExact"})";
};

TEST_F(SignedByGPGTest, Outcomes) {
  const auto& a = home->unprotectedKey();
  const auto& b = home->protectedKey();
  const auto& c = home->ed25519Key();
  const std::string good = sign(a, manifest, "example.com/app:1");
  const std::string byC = sign(c, manifest, "example.com/app:1");
  // One added newline gives the signed manifest another digest. The signature itself is genuine,
  // so it must fail on the digest comparison and not on the OpenPGP check.
  const std::string otherDigest = sign(a, manifest + "\n", "example.com/app:1");
  const std::string otherIdentity = sign(a, manifest, "example.com/app:2");
  const std::string keyPath = R"("keyPath":")" + keyA + "\"";
  const std::string keyPaths = R"("keyPaths":[")" + keyC + R"(",")" + keyA + "\"]";
  const std::string keyData = R"("keyData":")" + internal::manifest::codec::Base64Encode(a.publicKey) + "\"";

  struct Case {
    std::string name;
    std::string keys;
    std::string identity;
    std::vector<std::string> sigs;
    std::string err;  // empty: allowed
  };
  // One acceptable signature is enough, even after one that fails verification, as in the case
  // with byC before good. If none is acceptable, a single reason is reported by itself, while
  // several are joined with "; " in the order of the signatures.
  const std::vector<Case> cases = {
      {"keyPath", keyPath, exact, {good}, ""},
      {"keyPaths", keyPaths, exact, {byC}, ""},
      {"keyData", keyData, repoDigestOrExact, {good}, ""},
      {"a good one among bad ones", keyPath, exact, {byC, good}, ""},
      {"signed by a subkey of the key",
       R"("keyData":")" + internal::manifest::codec::Base64Encode(home->subkeySigningKey().publicKey) + "\"", exact,
       {sign(home->subkeySigningKey(), manifest, "example.com/app:1")}, ""},
      {"protected key's signature", R"("keyData":")" + internal::manifest::codec::Base64Encode(b.publicKey) + "\"", exact,
       {sign(b, manifest, "example.com/app:1")}, ""},
      {"other digest", keyPath, exact, {otherDigest},
       "Signature for digest " + manifest::Digest(manifest + "\n").value().String() + " does not match"},
      {"other identity", keyPath, exact, {otherIdentity}, "Signature for identity example.com/app:2 is not accepted"},
      {"two bad", keyData, repoDigestOrExact, {otherDigest, otherIdentity},
       "None of the signatures were accepted, reasons: Signature for digest " +
           manifest::Digest(manifest + "\n").value().String() +
           " does not match; Signature for identity example.com/app:2 is not accepted"},
      {"no signature", keyPath, exact, {}, "A signature was required, but no signature exists"},
      {"key file without keys", R"("keyData":")" + internal::manifest::codec::Base64Encode("not a key") + "\"", exact,
       {good}, "No public keys imported"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = evaluate(cs.keys, cs.identity, cs.sigs);
    if (cs.err.empty()) {
      ASSERT_OK(r);
      EXPECT_TRUE(*r);
    } else {
      EXPECT_THAT(r, ErrorText(cs.err));
      // Applies to the refusals in the table. An OpenPGP failure has a different kind and is
      // therefore tested separately below.
      EXPECT_THAT(r, ErrorIs(ErrorKind::PolicyRejected));
    }
  }
  // A signature by another key: the keyring holds only the requirement's
  // keys, so the OpenPGP check itself refuses it.
  auto otherKey = evaluate(keyPath, exact, {byC});
  // Only the start and one fragment are compared, because the rest of the text comes from GnuPG.
  EXPECT_THAT(otherKey, ErrorText(testing::StartsWith("Invalid GPG signature: ")));
  EXPECT_THAT(otherKey, ErrorText(testing::HasSubstr("No public key")));
  EXPECT_THAT(otherKey, ErrorIs(ErrorKind::InvalidSignature));

  // Every keyring was removed, with its agent.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()) ||
              std::distance(std::filesystem::directory_iterator(tmp.path()), {}) == 2);  // the two key files
  // Searching from position 0 only makes rfind a prefix test. The added slash keeps a directory
  // such as "/tmp/x1" from matching "/tmp/x10/home".
  auto underTmp = [&](const std::string& homedir) { return homedir.rfind(tmp.str() + "/", 0) == 0; };
  EXPECT_TRUE(testutil::WaitForNoGPGAgents(underTmp).empty());
}

TEST_F(SignedByGPGTest, GarbageSignatureIsRejected) {
  const std::string keyPath = R"("keyPath":")" + keyA + "\"";
  // The escape ends before "g", which is not a hexadecimal digit, so the data is one byte 0x89 and
  // seven letters, eight bytes in all.
  auto r = evaluate(keyPath, exact, {std::string("\x89garbage", 8)});
  EXPECT_FALSE(r.has_value());
  // The signature is good, so the absent key file is the only flaw. Its read error must come
  // through as NotFound rather than as a policy rejection.
  auto missing = evaluate(R"("keyPath":")" + tmp.str() + "/missing\"", exact, {sign(home->unprotectedKey(), manifest, "example.com/app:1")});
  EXPECT_THAT(missing, ErrorIs(ErrorKind::NotFound));
}

}  // namespace
}  // namespace imgferry::signature
