// Signing as users meet it: the built binary signing during a copy, a trust
// policy that demands a GPG signature, and the standalone signing commands,
// with real GnuPG keys. Also shows that no key material or passphrase
// reaches the debug log and that no gpg-agent is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/manifest/json_codec.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::GPGHome;
using testutil::RunResult;

class E2ESigning : public ::testing::Test {
 protected:
  void SetUp() override {
    home = GPGHome::Shared();
    if (home == nullptr) GTEST_SKIP() << "no GnuPG home";
    fs::create_directories(tmp.path() / "tmp");
    fs::copy(testutil::SourceDir() / "examples" / "hello", path("a"), fs::copy_options::recursive);
    testutil::WriteFile(path("a.gpg"), home->unprotectedKey().publicKey);
    testutil::WriteFile(path("c.asc"), home->ed25519Key().armoredPublicKey);
    testutil::WriteFile(path("pass"), home->protectedKey().passphrase + "\n");
  }

  std::string path(std::string_view name) const { return (tmp.path() / name).string(); }

  // The binary with the test keys as the user's keys, and throw-away
  // keyrings below our own temporary directory.
  RunResult run(const std::vector<std::string>& args) {
    return testutil::RunImgferry(args, "", {"GNUPGHOME=" + home->dir(), "TMPDIR=" + path("tmp")});
  }

  // A policy for dir: images: a signature by the key in keyMember, for
  // registry.example.com/app:v1.
  std::string policy(const std::string& name, const std::string& keyMember) {
    const std::string text =
        R"({"default":[{"type":"reject"}],"transports":{"dir":{"":[{"type":"signedBy","keyType":"GPGKeys",)" +
        keyMember + R"(,"signedIdentity":{"type":"exactReference","dockerReference":"registry.example.com/app:v1"}}]}}})";
    testutil::WriteFile(path(name), text);
    return path(name);
  }

  // True when dir holds no manifest and no blob.
  static bool copiedNothing(const fs::path& dir) {
    if (!fs::exists(dir)) return true;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "version") return false;
    return true;
  }

  const GPGHome* home = nullptr;
  testutil::TempDir tmp;
};

TEST_F(E2ESigning, SignDuringCopyThenCopyUnderPolicy) {
  const auto& a = home->unprotectedKey();
  RunResult signedCopy = run({"--insecure-policy", "copy", "--sign-by", a.fingerprint, "--sign-identity",
                              "registry.example.com/app:v1", "dir:" + path("a"), "dir:" + path("b")});
  ASSERT_EQ(signedCopy.status, 0) << signedCopy.err;
  EXPECT_THAT(signedCopy.out, HasSubstr("Creating signature: Signing image using simple signing\nStoring signatures\n"));
  ASSERT_TRUE(fs::exists(path("b/signature-1")));
  // Plain gpg agrees.
  EXPECT_EQ(home->Gpg({"--verify", path("b/signature-1")}).status, 0);

  // Trusted: the key in a file, and the same key inline.
  const std::string byA = policy("a.json", R"("keyPath":")" + path("a.gpg") + "\"");
  RunResult trusted = run({"--policy", byA, "copy", "dir:" + path("b"), "dir:" + path("c")});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(testutil::ReadFile(path("c/manifest.json")), testutil::ReadFile(path("b/manifest.json")));
  EXPECT_EQ(testutil::ReadFile(path("c/signature-1")), testutil::ReadFile(path("b/signature-1")));

  // Another key: refused, nothing copied.
  const std::string byC = policy("c.json", R"("keyPath":")" + path("c.asc") + "\"");
  RunResult otherKey = run({"--policy", byC, "copy", "dir:" + path("b"), "dir:" + path("d")});
  EXPECT_EQ(otherKey.status, 1);
  EXPECT_THAT(otherKey.err, HasSubstr("Source image rejected: Invalid GPG signature: "));
  EXPECT_TRUE(copiedNothing(path("d")));

  // One byte of the manifest changed: refused for its digest, nothing copied.
  fs::copy(path("b"), path("b2"), fs::copy_options::recursive);
  std::string manifest = testutil::ReadFile(path("b2/manifest.json"));
  const size_t at = manifest.find("\"size\":") + 7;
  manifest[at] = manifest[at] == '1' ? '2' : '1';
  testutil::WriteFile(path("b2/manifest.json"), manifest);
  RunResult changed = run({"--policy", byA, "copy", "dir:" + path("b2"), "dir:" + path("e")});
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.err, HasSubstr("Source image rejected: Signature for digest sha256:"));
  EXPECT_THAT(changed.err, HasSubstr(" does not match"));
  EXPECT_TRUE(copiedNothing(path("e")));

  // A format conversion would invalidate the signature; dropping it allows
  // the conversion.
  RunResult converted = run({"--policy", byA, "copy", "--format", "oci", "dir:" + path("b"), "dir:" + path("f")});
  EXPECT_EQ(converted.status, 1);
  // (The log line escapes the quotes of the message.)
  EXPECT_THAT(converted.err, HasSubstr("Manifest must be converted to type "));
  EXPECT_THAT(converted.err, HasSubstr("application/vnd.oci.image.manifest.v1+json"));
  EXPECT_THAT(converted.err, HasSubstr("to be written to destination, but we cannot modify it: "));
  EXPECT_THAT(converted.err, HasSubstr("Would invalidate signatures"));
  EXPECT_TRUE(copiedNothing(path("f")));
  RunResult dropped = run({"--policy", byA, "copy", "--remove-signatures", "--format", "oci", "dir:" + path("b"),
                           "dir:" + path("g")});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_THAT(testutil::ReadFile(path("g/manifest.json")), HasSubstr("application/vnd.oci.image.manifest.v1+json"));
  EXPECT_FALSE(fs::exists(path("g/signature-1")));
  EXPECT_THAT(dropped.out, Not(HasSubstr("signatures")));

  // A directory has no name of its own to sign for.
  RunResult noIdentity =
      run({"--insecure-policy", "copy", "--sign-by", a.fingerprint, "dir:" + path("a"), "dir:" + path("h")});
  EXPECT_EQ(noIdentity.status, 1);
  EXPECT_THAT(noIdentity.err, HasSubstr("Cannot determine canonical Docker reference for destination dir:" + path("h")));

  // Every throw-away keyring is gone, and so is its agent.
  EXPECT_TRUE(fs::is_empty(path("tmp")));
  auto underTmp = [&](const std::string& homedir) { return homedir.rfind(path("tmp") + "/", 0) == 0; };
  EXPECT_TRUE(testutil::WaitForNoGPGAgents(underTmp).empty());
}

TEST_F(E2ESigning, NoSecretsInTheDebugLog) {
  const auto& b = home->protectedKey();
  RunResult signedCopy = run({"--debug", "--insecure-policy", "copy", "--sign-by", b.fingerprint,
                              "--sign-passphrase-file", path("pass"), "--sign-identity", "registry.example.com/app:v1",
                              "dir:" + path("a"), "dir:" + path("b")});
  ASSERT_EQ(signedCopy.status, 0) << signedCopy.err;
  const std::string keyData = internal::manifest::codec::Base64Encode(b.publicKey);
  const std::string byB = policy("b.json", R"("keyData":")" + keyData + "\"");
  RunResult verified = run({"--debug", "--policy", byB, "copy", "dir:" + path("b"), "dir:" + path("c")});
  ASSERT_EQ(verified.status, 0) << verified.err;

  for (const RunResult* r : {&signedCopy, &verified}) {
    const std::string all = r->out + r->err;
    EXPECT_THAT(all, HasSubstr("level=debug"));
    EXPECT_THAT(all, Not(HasSubstr(b.passphrase)));
    // Neither the key inline nor any piece of it.
    EXPECT_THAT(all, Not(HasSubstr(keyData.substr(0, 24))));
    EXPECT_THAT(all, Not(HasSubstr(keyData.substr(keyData.size() / 2, 24))));
    EXPECT_THAT(all, Not(HasSubstr("PGP PUBLIC KEY")));
  }
}

TEST_F(E2ESigning, StandaloneCommands) {
  const auto& a = home->unprotectedKey();
  RunResult signedFile = run({"standalone-sign", "-o", path("sig"), path("a/manifest.json"),
                              "registry.example.com/app:v1", a.fingerprint});
  ASSERT_EQ(signedFile.status, 0) << signedFile.err;
  EXPECT_EQ(signedFile.out, "");
  RunResult verified = run({"standalone-verify", "--public-key-file", path("a.gpg"), path("a/manifest.json"),
                            "registry.example.com/app:v1", "any", path("sig")});
  ASSERT_EQ(verified.status, 0) << verified.err;
  const std::string digest = testutil::RunImgferry({"manifest-digest", path("a/manifest.json")}).out;
  EXPECT_EQ(verified.out, "Signature verified using fingerprint " + a.fingerprint + ", digest " + digest);

  RunResult wrongName = run({"standalone-verify", path("a/manifest.json"), "registry.example.com/app:v2",
                             a.fingerprint, path("sig")});
  EXPECT_EQ(wrongName.status, 1);
  EXPECT_THAT(wrongName.err, HasSubstr("Error verifying signature: Docker reference registry.example.com/app:v1 does "
                                       "not match registry.example.com/app:v2"));

  RunResult dump = run({"untrusted-signature-dump-without-verification", path("sig")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  auto doc = nlohmann::ordered_json::parse(dump.out);
  EXPECT_EQ(doc["UntrustedDockerReference"], "registry.example.com/app:v1");
  EXPECT_EQ(doc["UntrustedShortKeyIdentifier"], a.fingerprint.substr(24));

  // The dump is hidden from the help; the other two are listed.
  RunResult help = testutil::RunImgferry({"--help"});
  EXPECT_THAT(help.out, HasSubstr("standalone-sign"));
  EXPECT_THAT(help.out, HasSubstr("standalone-verify"));
  EXPECT_THAT(help.out, Not(HasSubstr("untrusted-signature-dump")));
}

}  // namespace
}  // namespace imgferry
