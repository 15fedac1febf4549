/*
 * Runs the local signing, verifying and dump commands against real files and a GnuPG home, calling
 * their run functions directly without the command line parser. The fixture writes the manifests,
 * key files and passphrase files into a temporary directory, and its sign and verify helpers wrap
 * one command run each. Most tests first make a signature with sign and then feed the resulting
 * file to the command under test. Error texts are compared in full where they can be predicted,
 * and by their beginning where the rest comes from the system or from GnuPG.
 */
#include "cmd/imgferry/standalone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/json/json.h"
#include "manifest/manifest.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ErrorText;
using testutil::GPGHome;

// Every test gets a fresh temporary directory with the same input files, while the GnuPG home
// comes from GPGHome::Shared and is only pointed to. Tests name files through path(), so
// signatures made by one test cannot be picked up by another.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = GPGHome::Shared();
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests may use
    // home without checking it for null.
    if (home == nullptr) GTEST_SKIP() << "no GnuPG home";
    gnupgHome.emplace("GNUPGHOME", home->dir().c_str());
    testutil::WriteFile(path("manifest.json"), manifest);
    // The added blank keeps the JSON equal in meaning but changes its bytes and so its digest,
    // which the wrong digest case needs.
    testutil::WriteFile(path("other.json"), manifest + " ");
    // Two keys, so that "any" has more than one candidate. The protected key and the one with a
    // signing subkey are left out.
    testutil::WriteFile(path("keys.gpg"), home->unprotectedKey().publicKey + home->ed25519Key().publicKey);
    testutil::WriteFile(path("pass"), home->protectedKey().passphrase + "\n");
    testutil::WriteFile(path("wrong-pass"), "wrong\n");
  }

  std::string path(std::string_view name) const { return (tmp.path() / name).string(); }

  // Also checks on every call, failed ones included, that the command printed nothing.
  Result<> sign(const std::vector<std::string>& args, std::string output, std::string passphraseFile = "") {
    standaloneSignOptions o{.output = std::move(output), .passphraseFile = std::move(passphraseFile)};
    internal::io::StringWriter out;
    auto r = o.run(args, out);
    EXPECT_EQ(out.str(), "");
    return r;
  }
  // Gives the printed text, or the error of the run. Callers that compare with value_or("") see a
  // failed run as empty text, which never equals an expected line.
  Result<std::string> verify(const std::vector<std::string>& args, std::string publicKeyFile = "") {
    standaloneVerifyOptions o{.publicKeyFile = std::move(publicKeyFile)};
    internal::io::StringWriter out;
    RETURN_IF_ERROR(o.run(args, out));
    return out.Take();
  }

  const GPGHome* home = nullptr;
  // Empty until SetUp knows the directory, since the variable cannot be set when the fixture is
  // constructed.
  std::optional<testutil::ScopedEnv> gnupgHome;
  testutil::TempDir tmp;
  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  // Must stay declared after manifest: members are initialised in the order of declaration, and
  // this one reads it.
  const std::string digest = manifest::Digest(manifest).value().String();
};

TEST_F(StandaloneTest, SignThenVerify) {
  const auto& a = home->unprotectedKey();
  const auto& c = home->ed25519Key();
  ASSERT_OK(sign({path("manifest.json"), "example.com/app:1", a.fingerprint}, path("sig")));
  struct stat st {};
  ASSERT_EQ(::stat(path("sig").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644, with 077 it must have 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // Plain gpg accepts it too.
  auto gpg = home->Gpg({"--verify", path("sig")});
  EXPECT_EQ(gpg.status, 0) << gpg.err;

  const std::string want = "Signature verified using fingerprint " + a.fingerprint + ", digest " + digest + "\n";
  const std::vector<std::string> args = {path("manifest.json"), "example.com/app:1", a.fingerprint, path("sig")};
  // With the user's keys, with a key file, with "any" of a key file, with a
  // list naming it second.
  EXPECT_EQ(verify(args).value_or(""), want);
  EXPECT_EQ(verify(args, path("keys.gpg")).value_or(""), want);
  EXPECT_EQ(verify({args[0], args[1], "any", args[3]}, path("keys.gpg")).value_or(""), want);
  EXPECT_EQ(verify({args[0], args[1], c.fingerprint + "," + a.fingerprint, args[3]}, path("keys.gpg")).value_or(""),
            want);
  // A key that signs with a subkey is named by its primary fingerprint.
  const auto& sub = home->subkeySigningKey();
  testutil::WriteFile(path("sub.gpg"), sub.publicKey);
  ASSERT_OK(sign({path("manifest.json"), "example.com/app:1", sub.fingerprint}, path("sub-sig")));
  const std::string bySub = "Signature verified using fingerprint " + sub.fingerprint + ", digest " + digest + "\n";
  EXPECT_EQ(verify({args[0], args[1], sub.fingerprint, path("sub-sig")}).value_or(""), bySub);
  EXPECT_EQ(verify({args[0], args[1], "any", path("sub-sig")}, path("sub.gpg")).value_or(""), bySub);
  // The mismatch message names the subkey that made the signature, although the fingerprint
  // accepted above is the primary one.
  EXPECT_THAT(verify({args[0], args[1], a.fingerprint, path("sub-sig")}),
              ErrorText("Error verifying signature: Signature by " + sub.signingSubkey +
                        " does not match expected fingerprints [" + a.fingerprint + "]"));

  // The name is compared normalised.
  ASSERT_OK(sign({path("manifest.json"), "busybox", a.fingerprint}, path("familiar")));
  EXPECT_OK(verify({args[0], "docker.io/library/busybox", a.fingerprint, path("familiar")}));
}

TEST_F(StandaloneTest, PassphraseFile) {
  const auto& b = home->protectedKey();
  ASSERT_OK(sign({path("manifest.json"), "example.com/app:1", b.fingerprint}, path("sig"), path("pass")));
  EXPECT_OK(verify({path("manifest.json"), "example.com/app:1", b.fingerprint, path("sig")}));
  // The right passphrase was used just before, so these attempts also show that an earlier success
  // does not let a wrong one through. The second round checks that the first failure changes
  // nothing.
  for (int i = 0; i < 2; i++) {
    auto wrong = sign({path("manifest.json"), "example.com/app:1", b.fingerprint}, path("sig2"), path("wrong-pass"));
    EXPECT_THAT(wrong, ErrorText("Error creating signature: Bad passphrase"));
  }
  EXPECT_FALSE(fs::exists(path("sig2")));
}

TEST_F(StandaloneTest, SignFailures) {
  const auto& a = home->unprotectedKey();
  const std::string usage = "Usage: imgferry standalone-sign manifest docker-reference key-fingerprint -o signature";
  EXPECT_THAT(sign({path("manifest.json"), "example.com/app:1"}, path("sig")), ErrorText(usage));
  EXPECT_THAT(sign({path("manifest.json"), "example.com/app:1", a.fingerprint}, ""), ErrorText(usage));
  EXPECT_THAT(sign({path("missing.json"), "example.com/app:1", a.fingerprint}, path("sig")),
              ErrorText(StartsWith("Error reading " + path("missing.json") + ": ")));
  // A well-formed fingerprint for which the home has no key, so the failure comes from GnuPG and
  // not from the argument check.
  EXPECT_THAT(sign({path("manifest.json"), "example.com/app:1", "0123456789ABCDEF0123456789ABCDEF01234567"},
                   path("sig")),
              ErrorText("Error creating signature: No secret key"));
  EXPECT_THAT(sign({path("manifest.json"), "example.com/app:1", a.fingerprint}, path("no/such/dir/sig")),
              ErrorText(StartsWith("Error writing signature to " + path("no/such/dir/sig") + ": ")));
  // Several of the calls above were given this usable path and failed before writing, so none of
  // them may have left a file there.
  EXPECT_FALSE(fs::exists(path("sig")));
}

TEST_F(StandaloneTest, VerifyFailures) {
  const auto& a = home->unprotectedKey();
  const auto& c = home->ed25519Key();
  ASSERT_OK(sign({path("manifest.json"), "example.com/app:1", a.fingerprint}, path("sig")));
  const std::string m = path("manifest.json"), sig = path("sig");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string keyFile;
    // The whole expected text, or only its beginning when it ends in '*'. The loop cuts the star
    // off before comparing.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"three arguments", {m, "example.com/app:1", a.fingerprint}, "",
       "Usage: imgferry standalone-verify manifest docker-reference key-fingerprint signature"},
      // Refused before any file is read.
      {"any without key file", {path("none1"), "example.com/app:1", "any", path("none2")}, "",
       "Cannot use any fingerprint without a public key file"},
      {"missing manifest", {path("none"), "example.com/app:1", a.fingerprint, sig}, "",
       "Error reading manifest from " + path("none") + ": *"},
      {"missing signature", {m, "example.com/app:1", a.fingerprint, path("none")}, "",
       "Error reading signature from " + path("none") + ": *"},
      {"missing key file", {m, "example.com/app:1", a.fingerprint, sig}, path("none"),
       "Error reading public keys from " + path("none") + ": *"},
      {"wrong identity", {m, "example.com/app:2", a.fingerprint, sig}, "",
       "Error verifying signature: Docker reference example.com/app:1 does not match example.com/app:2"},
      {"wrong digest", {path("other.json"), "example.com/app:1", a.fingerprint, sig}, "",
       "Error verifying signature: Signature for docker digest \"" + digest + "\" does not match"},
      {"unknown fingerprint", {m, "example.com/app:1", c.fingerprint, sig}, "",
       "Error verifying signature: Signature by " + a.fingerprint + " does not match expected fingerprints [" +
           c.fingerprint + "]"},
      {"any in a longer list", {m, "example.com/app:1", "any," + c.fingerprint, sig}, path("keys.gpg"),
       "Error verifying signature: Signature by " + a.fingerprint + " does not match expected fingerprints [any " +
           c.fingerprint + "]"},
      {"key file without the key", {m, "example.com/app:1", "any", sig}, path("manifest.json"),
       "Error verifying signature: Invalid GPG signature: *"},
      {"not a signature", {m, "example.com/app:1", a.fingerprint, m}, "", "Error verifying signature: *"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = verify(cs.args, cs.keyFile);
    if (cs.err.back() == '*') {
      EXPECT_THAT(r, ErrorText(StartsWith(cs.err.substr(0, cs.err.size() - 1))));
    } else {
      EXPECT_THAT(r, ErrorText(cs.err));
    }
  }
}

TEST_F(StandaloneTest, UntrustedDump) {
  // The dump's timestamp is expected to end in "Z" below, which depends on the local time zone.
  // The tzset call makes the C library read the new value.
  testutil::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const auto& a = home->unprotectedKey();
  ASSERT_OK(sign({path("manifest.json"), "example.com/app:1", a.fingerprint}, path("sig")));
  internal::io::StringWriter out;
  ASSERT_OK(runUntrustedSignatureDump({path("sig")}, out));
  auto doc = nlohmann::ordered_json::parse(out.str());
  EXPECT_EQ(out.str().back(), '\n');
  // Checked as text because parsing would lose the layout: an indent of four blanks and the digest
  // as the first field.
  EXPECT_THAT(out.str(), StartsWith("{\n    \"UntrustedDockerManifestDigest\": \"" + digest + "\",\n"));
  EXPECT_EQ(doc["UntrustedDockerReference"], "example.com/app:1");
  EXPECT_EQ(doc["UntrustedCreatorID"], "kestro 5.29.2");
  EXPECT_THAT(doc["UntrustedTimestamp"].get<std::string>(), ::testing::EndsWith("Z"));
  // A fingerprint has 40 hex digits, so substr(24) leaves the last 16, the long key ID of OpenPGP.
  EXPECT_EQ(doc["UntrustedShortKeyIdentifier"], a.fingerprint.substr(24));

  EXPECT_THAT(runUntrustedSignatureDump({}, out),
              ErrorText("Usage: imgferry untrusted-signature-dump-without-verification signature"));
  EXPECT_THAT(runUntrustedSignatureDump({path("none")}, out),
              ErrorText(StartsWith("Error reading untrusted signature from " + path("none") + ": ")));
  EXPECT_THAT(runUntrustedSignatureDump({path("manifest.json")}, out),
              ErrorText("Error decoding untrusted signature: The input is not a signature"));
}

}  // namespace
}  // namespace imgferry::cmd
