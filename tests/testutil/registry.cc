/*
 * Writes a docker-registry configuration into a temporary directory and runs the registry on a
 * loopback port until the object goes away. The storage and auth sections are built once; the
 * port, the TLS files and the process are made anew for each try. The returned object owns both
 * directory and process, and its URL and certificate directory belong to the port that worked.
 */
#include "testutil/registry.h"

#include <sstream>

#include "testutil/token_server.h"

namespace imgferry::testutil {

std::unique_ptr<RegistryServer> RegistryServer::Start(const RegistryOptions& opts, std::string* why) {
  if (!HaveProgram("docker-registry")) {
    *why = "docker-registry is not installed";
    return nullptr;
  }
  std::unique_ptr<RegistryServer> r(new RegistryServer());
  // A client certificate can only be asked for over TLS, so ClientCertRequired alone turns it on.
  r->tls_ = opts.TLS || opts.ClientCertRequired;
  r->storage_ = r->dir_.path() / "storage";
  r->config_ = r->dir_.path() / "config.yml";
  std::filesystem::create_directories(r->storage_);

  std::ostringstream y;
  y << "version: 0.1\n"
       "log:\n  level: info\n  accesslog:\n    disabled: true\n"
       "storage:\n  filesystem:\n    rootdirectory: "
    << r->storage_.string() << "\n  delete:\n    enabled: " << (opts.DeleteEnabled ? "true" : "false") << "\n";

  const TestPKI* pki = nullptr;
  if (r->tls_ || opts.Token != nullptr) {
    pki = &SharedPKI();
    if (!pki->ok()) {
      *why = pki->Error;
      return nullptr;
    }
  }
  // The two kinds of authentication exclude each other: with BasicUsers set, Token is left out of
  // the configuration.
  if (!opts.BasicUsers.empty()) {
    if (!HaveProgram("htpasswd")) {
      *why = "htpasswd (apache2-utils) is not installed";
      return nullptr;
    }
    std::string lines;
    for (const auto& [user, pass] : opts.BasicUsers) {
      RunResult h = Run({"htpasswd", "-Bbn", user, pass});
      if (h.status != 0) {
        *why = "htpasswd failed: " + h.err;
        return nullptr;
      }
      // htpasswd -n ends its output with an empty line, so only the first line, user:hash, is
      // kept.
      lines += h.out.substr(0, h.out.find('\n')) + "\n";
    }
    WriteFile(r->dir_.path() / "htpasswd", lines);
    y << "auth:\n  htpasswd:\n    realm: imgferry-test\n    path: " << (r->dir_.path() / "htpasswd").string() << "\n";
  } else if (opts.Token != nullptr) {
    y << "auth:\n  token:\n    realm: " << opts.Token->Realm() << "\n    service: " << opts.Token->Service()
      << "\n    issuer: " << opts.Token->Issuer() << "\n    rootcertbundle: " << opts.Token->RootCertBundle().string()
      << "\n";
  }

  // Another process can take the port between FreePort() and the registry's own bind, so a failed
  // start is tried again with a new port, three times in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r->port_ = FreePort();
    std::ostringstream h;
    h << "http:\n  addr: 127.0.0.1:" << r->port_ << "\n  secret: imgferry-test-secret\n";
    if (r->tls_) {
      h << "  tls:\n    certificate: " << pki->ServerCert.string() << "\n    key: " << pki->ServerKey.string() << "\n";
      if (opts.ClientCertRequired) h << "    clientcas:\n      - " << pki->CACert.string() << "\n";
      const auto hostDir = r->dir_.path() / "certs.d" / r->HostPort();
      std::filesystem::create_directories(hostDir);
      std::filesystem::copy_file(pki->CACert, hostDir / "ca.crt");
      if (opts.ClientCertRequired) {
        std::filesystem::copy_file(pki->ClientCert, hostDir / "client.cert");
        std::filesystem::copy_file(pki->ClientKey, hostDir / "client.key");
      }
      r->certsDir_ = r->dir_.path() / "certs.d";
    }
    WriteFile(r->config_, y.str() + h.str() + opts.ExtraConfig);
    r->process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"docker-registry", "serve", r->config_.string()}, r->dir_.path() / "registry.log");
    const int port = r->port_;
    if (r->process_->WaitReady([port] { return TcpReady(port); })) return r;
    *why = "docker-registry did not start: " + r->process_->Log();
    r->process_.reset();
    // The directory inside is named after the port that failed. Left behind, it would sit beside
    // the next one, and copy_file would throw if the same port came up again.
    if (r->tls_) std::filesystem::remove_all(r->dir_.path() / "certs.d");
  }
  return nullptr;
}

RegistryServer::~RegistryServer() {
  if (process_) process_->Stop();
}

}  // namespace imgferry::testutil
