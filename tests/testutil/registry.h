// Debian's docker-registry (2.8.2) started for tests on a free loopback port
// with a generated configuration, in one of its modes:
//
//   plain HTTP                     RegistryOptions{}
//   TLS (throw-away CA)            {.TLS = true}
//   mutual TLS                     {.TLS = true, .ClientCertRequired = true}
//   Basic auth (htpasswd -B)       {.BasicUsers = {{"user", "pass"}}} (with or without TLS)
//   Bearer token auth              {.Token = &tokenServer} (a TokenServer of ours)
//
// For TLS modes CertsDir() is a certs.d base directory holding
// "<host:port>/ca.crt" (and client.cert/client.key for mutual TLS): give it
// to a client as SystemContext::DockerPerHostCertDirPath.
//
// Starting takes a few hundred milliseconds: share one server across a
// suite (SetUpTestSuite, or a gtest Environment). The server is stopped, its
// storage removed, when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "testutil/pki.h"
#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::testutil {

class TokenServer;

struct RegistryOptions {
  bool TLS = false;
  bool ClientCertRequired = false;  // implies TLS
  // Basic authentication with these users (htpasswd -B).
  std::map<std::string, std::string> BasicUsers;
  // Token authentication through this server (realm, service, issuer,
  // signing certificate).
  const TokenServer* Token = nullptr;
  bool DeleteEnabled = true;
  // Extra lines appended to the generated YAML configuration.
  std::string ExtraConfig;
};

class RegistryServer {
 public:
  // Starts a registry; null (with *why set) when it cannot run here.
  static std::unique_ptr<RegistryServer> Start(const RegistryOptions& opts, std::string* why);
  ~RegistryServer();

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "https://127.0.0.1:<port>" or "http://...".
  std::string URL() const { return (tls_ ? "https://" : "http://") + HostPort(); }
  bool TLS() const { return tls_; }
  // certs.d base directory (TLS modes; empty otherwise).
  const std::filesystem::path& CertsDir() const { return certsDir_; }
  const std::filesystem::path& StorageDir() const { return storage_; }
  const std::filesystem::path& ConfigPath() const { return config_; }
  std::string Log() const { return process_ ? process_->Log() : std::string(); }

 private:
  RegistryServer() = default;
  TempDir dir_;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path certsDir_, storage_, config_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace imgferry::testutil
