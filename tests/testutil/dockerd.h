// A private Docker engine for the tests: Debian's dockerd, run as root with
// the vfs storage driver, no iptables and no bridge, its data root, exec
// root, pid file and API socket in a temporary directory of its own (the
// engine starts its own containerd there too). It never touches the
// machine's engine.
//
// Besides its socket the engine listens on a loopback TCP port with TLS
// (certificates of the test PKI, client certificates required), when the
// PKI could be made: TLSHost() and TLSCertDir() (a directory with "ca.pem",
// "cert.pem" and "key.pem", as the engine's clients expect).
//
// The engine is started once for the whole test binary, on first use, and
// stopped when the binary ends. Where it cannot run (not root, missing
// kernel support), SharedDockerd() returns null and SkipReason() says why;
// tests then skip with that text:
//
//   auto* engine = testutil::SharedDockerd();
//   if (engine == nullptr) GTEST_SKIP() << testutil::DockerdSkipReason();
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::testutil {

class Dockerd {
 public:
  // Starts an engine and waits until its API answers /_ping. On failure
  // returns null and sets *reason.
  static std::unique_ptr<Dockerd> Start(std::string* reason);
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  // The engine's address, "unix://" and the socket path.
  std::string Host() const { return "unix://" + socket_.string(); }
  const std::filesystem::path& Socket() const { return socket_; }
  // "tcp://127.0.0.1:<port>" of the TLS listener; empty without one.
  std::string TLSHost() const {
    return tlsPort_ == 0 ? std::string() : "tcp://127.0.0.1:" + std::to_string(tlsPort_);
  }
  // The client's certificate directory for TLSHost().
  std::filesystem::path TLSCertDir() const { return dir_ / "client-certs"; }

  // Runs the docker command-line client against this engine.
  RunResult Docker(const std::vector<std::string>& args, const std::string& stdinData = "") const;

  // The engine's log so far, for failure messages.
  std::string Log() const;

 private:
  Dockerd() = default;

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int tlsPort_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// True when GET /_ping on the Unix socket answers 200.
bool DockerPingReady(const std::filesystem::path& socket);

// The engine shared by the test binary, started at the first call; null
// when it cannot run.
Dockerd* SharedDockerd();
// Why SharedDockerd() returned null.
std::string DockerdSkipReason();

}  // namespace imgferry::testutil
