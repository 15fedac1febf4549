#include "signature/mechanism.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "signature/gpg_testing.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::GPGHome;

class GPGMechanismTest : public gpgTest {
 protected:
  void TearDown() override {
    if (mech) EXPECT_OK(mech->Close());
  }

  // A signature made by plain gpg.
  std::string gpgSign(const std::string& data, const std::vector<std::string>& keys) {
    std::vector<std::string> args;
    for (const auto& k : keys) args.insert(args.end(), {"--local-user", k});
    args.push_back("--sign");
    auto r = home->Gpg(args, data);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  const std::string payload = R"({"critical":{},"optional":{}})";
};

TEST_F(GPGMechanismTest, OurSignaturesVerifyWithPlainGPG) {
  for (const auto* key : {&home->unprotectedKey(), &home->ed25519Key(), &home->protectedKey()}) {
    SCOPED_TRACE(key->fingerprint);
    auto sig = mech->SignWithPassphrase(payload, key->fingerprint, key->passphrase);
    ASSERT_OK(sig);
    // Binary, not armoured, and the payload is inside.
    EXPECT_NE(static_cast<unsigned char>((*sig)[0]) & 0x80, 0);
    testutil::TempDir tmp;
    testutil::WriteFile(tmp.path() / "sig", *sig);
    auto verified = home->Gpg({"--status-fd", "1", "--verify", (tmp.path() / "sig").string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("[GNUPG:] VALIDSIG " + key->fingerprint));
    auto decoded = home->Gpg({"--decrypt", (tmp.path() / "sig").string()});
    EXPECT_EQ(decoded.out, payload);

    auto back = mech->Verify(*sig);
    ASSERT_OK(back);
    EXPECT_EQ(back->contents, payload);
    EXPECT_EQ(back->keyIdentity, key->fingerprint);
  }
}

TEST_F(GPGMechanismTest, SignaturesOfPlainGPGVerify) {
  auto back = mech->Verify(gpgSign(payload, {home->ed25519Key().fingerprint}));
  ASSERT_OK(back);
  EXPECT_EQ(back->contents, payload);
  EXPECT_EQ(back->keyIdentity, home->ed25519Key().fingerprint);
  EXPECT_EQ(back->primaryKeyIdentity, home->ed25519Key().fingerprint);

  // A key that signs with its subkey: both fingerprints are reported.
  const auto& sub = home->subkeySigningKey();
  back = mech->Verify(gpgSign(payload, {sub.fingerprint}));
  ASSERT_OK(back);
  EXPECT_EQ(back->keyIdentity, sub.signingSubkey);
  EXPECT_EQ(back->primaryKeyIdentity, sub.fingerprint);
}

TEST_F(GPGMechanismTest, PassphraseIsAskedEveryTime) {
  const auto& key = home->protectedKey();
  // Repeated, and after a success: the agent caches nothing, so a wrong
  // passphrase can never ride on an earlier right one.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto wrong = mech->SignWithPassphrase(payload, key.fingerprint, "wrong passphrase");
    EXPECT_THAT(wrong, ErrorIs(ErrorKind::PermissionDenied));
    EXPECT_THAT(wrong, ErrorText("Bad passphrase"));
    EXPECT_OK(mech->SignWithPassphrase(payload, key.fingerprint, key.passphrase));
  }
  // Without a passphrase gpg would need a pinentry; there is none.
  EXPECT_FALSE(mech->Sign(payload, key.fingerprint).has_value());
  // The context is left without the passphrase hook: unprotected keys work.
  EXPECT_OK(mech->Sign(payload, home->unprotectedKey().fingerprint));
}

TEST_F(GPGMechanismTest, UnknownKeyCannotSign) {
  auto r = mech->Sign(payload, "0123456789ABCDEF0123456789ABCDEF01234567");
  EXPECT_THAT(r, ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(r, ErrorText("No secret key"));
}

TEST_F(GPGMechanismTest, RefusedSignatures) {
  const auto& a = home->unprotectedKey();
  const auto& c = home->ed25519Key();
  EXPECT_THAT(mech->Verify(gpgSign(payload, {a.fingerprint, c.fingerprint})),
              ErrorText("Unexpected GPG signature count 2"));
  EXPECT_THAT(mech->Verify("not a signature at all"), ErrorIs(ErrorKind::InvalidSignature));

  // One changed byte of the signed body (stored uncompressed, so that it
  // can be found).
  auto uncompressed = home->Gpg({"--compress-algo", "none", "--local-user", a.fingerprint, "--sign"},
                                std::string(200, 'x'));
  ASSERT_EQ(uncompressed.status, 0) << uncompressed.err;
  const std::string sig = uncompressed.out;
  ASSERT_OK(mech->Verify(sig));
  std::string tampered = sig;
  const size_t at = tampered.find("xxxxxxxx");
  ASSERT_NE(at, std::string::npos);
  tampered[at] = 'y';
  auto r = mech->Verify(tampered);
  EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidSignature));

  // A key the keyring does not hold.
  auto other = newEphemeralGPGSigningMechanism({c.publicKey});
  ASSERT_OK(other);
  auto unknown = other->mechanism->Verify(sig);
  EXPECT_THAT(unknown, ErrorText(StartsWith("Invalid GPG signature: gpgme_signature{")));
  EXPECT_THAT(unknown, ErrorText(HasSubstr("No public key")));
  EXPECT_THAT(unknown, ErrorIs(ErrorKind::InvalidSignature));
}

TEST(GPGEphemeralMechanism, ImportsVerifiesAndLeavesNothing) {
  const GPGHome* home = GPGHome::Shared();
  if (home == nullptr) GTEST_SKIP();
  const auto& a = home->unprotectedKey();
  const auto& b = home->protectedKey();
  const auto& c = home->ed25519Key();
  testutil::TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.str().c_str());
  auto underTmp = [&](const std::string& homedir) { return homedir.rfind(tmp.str() + "/", 0) == 0; };

  // Binary and armoured blobs, one of them holding two keys.
  auto e = newEphemeralGPGSigningMechanism({a.publicKey, b.armoredPublicKey + c.armoredPublicKey});
  ASSERT_OK(e);
  EXPECT_EQ(e->keyIdentities, (std::vector<std::string>{a.fingerprint, b.fingerprint, c.fingerprint}));
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(tmp.path())) dirs.push_back(entry.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_THAT(dirs[0].filename().string(), StartsWith("stowbox-ephemeral-gpg-"));

  auto sig = std::unique_ptr<SigningMechanismWithPassphrase>(newGPGSigningMechanismInDirectory(home->dir()).value())
                 ->Sign("payload", c.fingerprint);
  ASSERT_OK(sig);
  auto v = e->mechanism->Verify(*sig);
  ASSERT_OK(v);
  EXPECT_EQ(v->keyIdentity, c.fingerprint);

  // gpg needed no agent for any of this.
  EXPECT_TRUE(testutil::GPGAgents(underTmp).empty());
  // One started there anyway (by a tool that ignores gpg's configuration)
  // is stopped when the keyring closes, and the directory removed.
  auto started = testutil::Run({"gpg-connect-agent", "--homedir", dirs[0].string(), "/bye"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_FALSE(testutil::GPGAgents(underTmp).empty());
  EXPECT_OK(e->mechanism->Close());
  EXPECT_FALSE(fs::exists(dirs[0]));
  EXPECT_TRUE(testutil::WaitForNoGPGAgents(underTmp).empty());
  EXPECT_OK(e->mechanism->Close());  // again: nothing to do
  EXPECT_THAT(e->mechanism->Verify(*sig), ErrorIs(ErrorKind::Internal));

  // Input that holds no key imports nothing (and still cleans up).
  {
    auto none = newEphemeralGPGSigningMechanism({"no key here", ""});
    ASSERT_OK(none);
    EXPECT_TRUE(none->keyIdentities.empty());
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(testutil::WaitForNoGPGAgents(underTmp).empty());
}

TEST(GPGEphemeralMechanism, UntrustedContentsNeedNoKey) {
  const GPGHome* home = GPGHome::Shared();
  if (home == nullptr) GTEST_SKIP();
  const auto& a = home->unprotectedKey();
  auto e = newEphemeralGPGSigningMechanism({std::string()});
  ASSERT_OK(e);
  auto signedByA = home->Gpg({"--local-user", a.fingerprint, "--sign"}, "the body");
  ASSERT_EQ(signedByA.status, 0);
  auto u = e->mechanism->UntrustedSignatureContents(signedByA.out);
  ASSERT_OK(u);
  EXPECT_EQ(u->contents, "the body");
  EXPECT_EQ(u->shortKeyIdentifier, a.fingerprint.substr(24));

  auto literalOnly = home->Gpg({"--store"}, "just data");
  ASSERT_EQ(literalOnly.status, 0);
  for (const std::string& input : {std::string("garbage"), literalOnly.out}) {
    auto r = e->mechanism->UntrustedSignatureContents(input);
    EXPECT_THAT(r, ErrorText("The input is not a signature"));
    EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidSignature));
  }
}

}  // namespace
}  // namespace imgferry::signature
