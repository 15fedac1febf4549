/*
 * Makes keys and certificates by running openssl step by step in one directory. The paths in the
 * result are filled in before the first command runs, and the first failing command ends the chain
 * and leaves its message in Error, so a caller must check ok() before using any file. SharedPKI
 * keeps one such set for the whole process.
 */
#include "testutil/pki.h"

#include <mutex>

namespace imgferry::testutil {

namespace {

// Returns success as a bool so that steps can be chained, and keeps openssl's stderr as the
// reason.
bool run(TestPKI& pki, const std::vector<std::string>& argv) {
  RunResult r = Run(argv);
  if (r.status == 0) return true;
  pki.Error = "openssl failed: " + r.err;
  return false;
}

}  // namespace

TestPKI MakeTestPKI(const std::filesystem::path& dir) {
  TestPKI p;
  p.Dir = dir;
  p.CACert = dir / "ca.crt";
  p.CAKey = dir / "ca.key";
  p.ServerCert = dir / "server.crt";
  p.ServerKey = dir / "server.key";
  p.ClientCert = dir / "client.cert";
  p.ClientKey = dir / "client.key";
  p.TokenCert = dir / "token.crt";
  p.TokenKey = dir / "token.key";
  std::filesystem::create_directories(dir);
  const std::string ext = (dir / "server.ext").string();
  const std::string clientExt = (dir / "client.ext").string();
  // TLS clients match the host against these names. An address needs an IP entry, as a DNS entry
  // with the same text would not match.
  WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  WriteFile(clientExt, "extendedKeyUsage=clientAuth\n");
  auto genEC = [&](const std::filesystem::path& key) {
    return run(p, {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                   key.string()});
  };
  // Makes a signing request with the key, then lets the CA sign it. The extensions come from
  // extFile, because openssl does not copy those of a request by default. CAcreateserial makes the
  // CA's serial file if there is none yet.
  auto sign = [&](const std::filesystem::path& key, const std::filesystem::path& cert, const std::string& cn,
                  const std::string& extFile) {
    const std::string csr = cert.string() + ".csr";
    return run(p, {"openssl", "req", "-new", "-key", key.string(), "-subj", "/CN=" + cn, "-out", csr}) &&
           run(p, {"openssl", "x509", "-req", "-in", csr, "-CA", p.CACert.string(), "-CAkey", p.CAKey.string(),
                   "-CAcreateserial", "-days", "2", "-extfile", extFile, "-out", cert.string()});
  };
  // The order matters: sign needs the CA's key and certificate on disk. In the last command,
  // -nodes leaves the token key unencrypted, so nothing asks for a passphrase.
  if (!genEC(p.CAKey) ||
      !run(p, {"openssl", "req", "-x509", "-new", "-key", p.CAKey.string(), "-subj", "/CN=imgferry test CA", "-days",
               "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
               "-out", p.CACert.string()}) ||
      !genEC(p.ServerKey) || !sign(p.ServerKey, p.ServerCert, "127.0.0.1", ext) || !genEC(p.ClientKey) ||
      !sign(p.ClientKey, p.ClientCert, "imgferry test client", clientExt) ||
      !run(p, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p.TokenKey.string(), "-subj",
               "/CN=imgferry test token issuer", "-days", "2", "-out", p.TokenCert.string()}))
    return p;
  return p;
}

const TestPKI& SharedPKI() {
  // dir is static so that the files last until the process exits. A failed openssl run is kept
  // too: the lambda returns normally, so later callers get the same Error and no second try.
  static std::once_flag once;
  static std::unique_ptr<TempDir> dir;
  static TestPKI pki;
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>();
    pki = MakeTestPKI(dir->path() / "pki");
  });
  return pki;
}

}  // namespace imgferry::testutil
