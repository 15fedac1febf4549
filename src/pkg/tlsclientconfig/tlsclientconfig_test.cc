/*
 * Exercises loading TLS material from a directory of certificate files, and the translation of TLS
 * cipher suite names to an OpenSSL cipher list. The directory tests copy files of the shared test
 * PKI into a temporary directory under names that decide their role, then look at the returned
 * error or at the Config that SetupCertificates filled.
 */
#include "pkg/tlsclientconfig/tlsclientconfig.h"

#include "testutil/pki.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::tlsclientconfig {
namespace {

namespace fs = std::filesystem;

TEST(SetupCertificates, LoadsRootsAndClientPairs) {
  const auto& pki = testutil::SharedPKI();
  ASSERT_TRUE(pki.ok()) << pki.Error;
  testutil::TempDir dir;
  fs::copy_file(pki.CACert, dir.path() / "ca.crt");
  fs::copy_file(pki.ClientCert, dir.path() / "client.cert");
  fs::copy_file(pki.ClientKey, dir.path() / "client.key");
  testutil::WriteFile(dir.path() / "notes.txt", "ignored");
  // A .crt file without a certificate in it must not fail the whole directory.
  testutil::WriteFile(dir.path() / "junk.crt", "not a certificate at all");
  Config c;
  ASSERT_OK(SetupCertificates(dir.str(), &c));
  ASSERT_TRUE(c.RootCAs.has_value());
  // The system's roots come first, then ours.
  auto system = SystemRootsPEM();
  ASSERT_OK(system);
  EXPECT_EQ(c.RootCAs->substr(0, system->size()), *system);
  // Strictly larger, because a bundle equal to the system roots would mean that ca.crt was
  // dropped.
  EXPECT_GT(c.RootCAs->size(), system->size());
  ASSERT_EQ(c.Certificates.size(), 1u);
  EXPECT_EQ(c.Certificates[0].CertPath, (dir.path() / "client.cert").string());
}

TEST(SetupCertificates, MissingOrMismatchedFiles) {
  const auto& pki = testutil::SharedPKI();
  ASSERT_TRUE(pki.ok()) << pki.Error;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, fs::path>> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a cert without its key", {{"c.cert", pki.ClientCert}},
       "missing key c.key for client certificate c.cert. Note that CA certificates should use the extension .crt"},
      {"a key without its cert", {{"c.key", pki.ClientKey}}, "missing client certificate c.cert for key c.key"},
      {"a pair that does not belong together", {{"c.cert", pki.ClientCert}, {"c.key", pki.ServerKey}},
       "tls: private key does not match public key"},
      {"a cert file without PEM", {{"c.cert", pki.Dir / "server.ext"}, {"c.key", pki.ClientKey}},
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh directory for each case: a c.cert left from the first would complete the pair that
    // the second needs incomplete.
    testutil::TempDir dir;
    // The copy renames the source, so the server's key can pose as c.key and get past the check
    // for missing files to the comparison of the pair.
    for (const auto& [name, src] : tc.files) fs::copy_file(src, dir.path() / name);
    Config c;
    EXPECT_THAT(SetupCertificates(dir.str(), &c), testutil::ErrorText(tc.want));
  }
}

TEST(SetupCertificates, MissingDirectoryLoadsNothing) {
  Config c;
  EXPECT_OK(SetupCertificates("/nonexistent/certs.d/host:5000", &c));
  // Not even the system roots are loaded here; an unset RootCAs is distinct from a bundle holding
  // only those.
  EXPECT_FALSE(c.RootCAs.has_value());
  EXPECT_TRUE(c.Certificates.empty());
}

TEST(CipherSuites, DefaultsMapToOpenSSLNames) {
  EXPECT_EQ(OpenSSLCipherList(DefaultCipherSuites()),
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
            "ECDHE-RSA-AES128-SHA");
  // The RC4 suite is left out without leaving an empty element or a stray colon.
  EXPECT_EQ(OpenSSLCipherList({"TLS_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"}), "ECDHE-RSA-AES128-SHA");
}

}  // namespace
}  // namespace imgferry::pkg::tlsclientconfig
