/*
 * Tests the signer against real GnuPG keys in a shared test home. The fixture points GNUPGHOME at
 * that home, because NewSigner works on the default one, and skips the tests when there is none.
 * Signatures are then verified in a separate keyring, so success does not rest on the home that
 * made them.
 */
#include "signature/simplesigning/signer.h"

#include <gtest/gtest.h>

#include "docker/reference/reference.h"
#include "manifest/manifest.h"
#include "signature/docker.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::signature::simplesigning {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::GPGHome;

std::shared_ptr<const docker::reference::Named> named(std::string_view s) {
  return docker::reference::ParseNormalizedNamed(s).value();
}

class SimpleSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = GPGHome::Shared();
    if (home == nullptr) GTEST_SKIP() << "no GnuPG home";
    gnupgHome.emplace("GNUPGHOME", home->dir().c_str());
  }
  const GPGHome* home = nullptr;
  // Held by the fixture so the override lasts for the whole test body, and optional because the
  // directory is known only in SetUp.
  std::optional<testutil::ScopedEnv> gnupgHome;
  const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
};

TEST_F(SimpleSignerTest, SignsWithTheDefaultHome) {
  for (const auto* key : {&home->unprotectedKey(), &home->protectedKey()}) {
    SCOPED_TRACE(key->fingerprint);
    std::vector<Option> opts = {WithKeyFingerprint(key->fingerprint)};
    // The unprotected key has an empty passphrase, so this covers signing both with and without
    // the option.
    if (!key->passphrase.empty()) opts.push_back(WithPassphrase(key->passphrase));
    auto signer = NewSigner(opts);
    ASSERT_OK(signer);
    EXPECT_EQ((*signer)->ProgressMessage(), "Signing image using simple signing");
    auto sig = (*signer)->SignImageManifest(Context::Background(), manifest, *named("example.com/app:1"));
    ASSERT_OK(sig);
    // The signer returns the base type; the cast confirms the format and gives access to the
    // signature bytes.
    auto* simple = dynamic_cast<const internal::signature::SimpleSigning*>(sig->get());
    ASSERT_NE(simple, nullptr);
    // This keyring is built from the one public key under test.
    auto e = newEphemeralGPGSigningMechanism({key->publicKey});
    ASSERT_OK(e);
    EXPECT_OK(VerifyImageManifestSignatureUsingKeyIdentityList(simple->UntrustedSignature(), manifest,
                                                               "example.com/app:1", *e->mechanism,
                                                               {key->fingerprint}));
    EXPECT_OK((*signer)->Close());
  }
}

TEST_F(SimpleSignerTest, Refusals) {
  EXPECT_THAT(NewSigner({}), ErrorText("no key identity provided for simple signing"));
  // "K" need not name a real key: the line break is refused while the options are applied, before
  // any signing.
  EXPECT_THAT(NewSigner({WithKeyFingerprint("K"), WithPassphrase("a\nb")}),
              ErrorText("invalid passphrase: must not contain a line break"));

  auto signer = NewSigner({WithKeyFingerprint(home->unprotectedKey().fingerprint)});
  ASSERT_OK(signer);
  EXPECT_THAT((*signer)->SignImageManifest(Context::Background(), manifest, *named("example.com/app")),
              ErrorText("reference example.com/app can’t be signed, it has neither a tag nor a digest"));
  EXPECT_OK((*signer)->Close());

  // A wrong passphrase does not stop NewSigner; it shows up only when signing needs the key.
  auto wrong = NewSigner({WithKeyFingerprint(home->protectedKey().fingerprint), WithPassphrase("wrong")});
  ASSERT_OK(wrong);
  EXPECT_THAT((*wrong)->SignImageManifest(Context::Background(), manifest, *named("example.com/app:1")),
              ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_OK((*wrong)->Close());
}

}  // namespace
}  // namespace imgferry::signature::simplesigning
