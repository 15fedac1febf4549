/*
 * Runs a private Docker engine and shares one instance across the test binary. Start makes a
 * temporary directory, writes the configuration and any TLS material there, launches dockerd and
 * waits until its listeners respond. SharedDockerd does this once and keeps either the engine or
 * the reason for failure. A gtest environment drops the engine after the last test, and its
 * destructor stops the process before deleting the directory.
 */
#include "testutil/dockerd.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "testutil/pki.h"

namespace imgferry::testutil {

namespace fs = std::filesystem;

namespace {

// Debian's client, even where another "docker" comes first on PATH.
std::string dockerClient() {
  if (fs::exists("/usr/bin/docker")) return "/usr/bin/docker";
  return "docker";
}

std::string dockerdBinary() {
  if (fs::exists("/usr/sbin/dockerd")) return "/usr/sbin/dockerd";
  return "dockerd";
}

}  // namespace

bool DockerPingReady(const fs::path& socket) {
  int fd = ConnectUnixSocket(socket);
  if (fd < 0) return false;
  bool ok = false;
  // HTTP/1.0 asks for a plain answer on a connection that is not kept alive. A status line such as
  // "HTTP/1.0 200 OK" contains " 200 ", with both spaces, which is what the search below looks
  // for.
  const std::string req = "GET /_ping HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      ok = std::strstr(buf, " 200 ") != nullptr;
    }
  }
  ::close(fd);
  return ok;
}

std::unique_ptr<Dockerd> Dockerd::Start(std::string* reason) {
  if (::geteuid() != 0) {
    *reason = "the Docker engine tests need root (dockerd runs as root)";
    return nullptr;
  }
  if (!HaveProgram(dockerdBinary()) || !HaveProgram(dockerClient())) {
    *reason = "dockerd or the docker client is not installed";
    return nullptr;
  }
  // Short: Unix socket paths are limited to 108 bytes, and the engine puts
  // its containerd's sockets below the exec root too.
  std::string tmpl = "/tmp/dk-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *reason = "cannot create a directory for dockerd";
    return nullptr;
  }
  // From here on the early return relies on the destructor, which stops the process if there is
  // one and removes the directory.
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->dir_ = tmpl;
  d->socket_ = d->dir_ / "s.sock";
  // Naming an empty configuration explicitly keeps dockerd from reading the machine's own
  // daemon.json.
  WriteFile(d->dir_ / "daemon.json", "{}");
  std::vector<std::string> tlsArgs;
  if (const TestPKI& pki = SharedPKI(); pki.ok()) {
    fs::create_directories(d->TLSCertDir());
    fs::copy_file(pki.CACert, d->TLSCertDir() / "ca.pem");
    fs::copy_file(pki.ClientCert, d->TLSCertDir() / "cert.pem");
    fs::copy_file(pki.ClientKey, d->TLSCertDir() / "key.pem");
    // A nonzero port doubles as the sign that TLS is on: TLSHost and the readiness check below
    // both test it. Without a usable PKI it stays 0 and the engine has its Unix socket alone.
    d->tlsPort_ = FreePort();
    tlsArgs = {"--tlsverify",
               "--tlscacert",
               pki.CACert.string(),
               "--tlscert",
               pki.ServerCert.string(),
               "--tlskey",
               pki.ServerKey.string(),
               "-H",
               "tcp://127.0.0.1:" + std::to_string(d->tlsPort_)};
  }
  std::vector<std::string> argv{
      dockerdBinary(),
      "--config-file",
      (d->dir_ / "daemon.json").string(),
      "--storage-driver",
      "vfs",
      "--iptables=false",
      "--ip-forward=false",
      "--ip-masq=false",
      "--bridge=none",
      "--data-root",
      (d->dir_ / "data").string(),
      "--exec-root",
      (d->dir_ / "x").string(),
      "--pidfile",
      (d->dir_ / "dockerd.pid").string(),
      "-H",
      "unix://" + d->socket_.string(),
  };
  argv.insert(argv.end(), tlsArgs.begin(), tlsArgs.end());
  d->proc_ = std::make_unique<ServerProcess>(argv, d->dir_ / "dockerd.log");
  const fs::path sock = d->socket_;
  const int tlsPort = d->tlsPort_;
  if (!d->proc_->WaitReady([&] { return DockerPingReady(sock) && (tlsPort == 0 || TcpReady(tlsPort)); },
                           std::chrono::seconds(90))) {
    std::string log = d->proc_->Log();
    // Keeps the tail, where the cause of a failed start usually stands: a log of 5000 bytes is cut
    // to its bytes from 3000 on.
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    *reason = "dockerd did not start here (missing kernel support?); its log ends:\n" + log;
    return nullptr;
  }
  return d;
}

Dockerd::~Dockerd() {
  // The engine has to be gone before its directory is, since its data, sockets and log lie there.
  // The error_code overload below keeps a failed removal from throwing out of the destructor.
  if (proc_) proc_->Stop(std::chrono::seconds(20));
  proc_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

RunResult Dockerd::Docker(const std::vector<std::string>& args, const std::string& stdinData) const {
  std::vector<std::string> argv{dockerClient(), "-H", Host()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A configuration directory of its own keeps the user's settings out.
  return Run(argv, stdinData, {"DOCKER_CONFIG=" + (dir_ / "client").string()});
}

std::string Dockerd::Log() const { return proc_ ? proc_->Log() : std::string(); }

namespace {

struct sharedEngine {
  std::once_flag once;
  std::unique_ptr<Dockerd> engine;
  std::string reason;
};

sharedEngine& shared() {
  // Allocated and never deleted, so it stays valid during static destruction. The engine inside is
  // released by the environment's TearDown instead.
  static sharedEngine* s = new sharedEngine();
  return *s;
}

// Stops the shared engine when the test binary ends, whatever the tests did.
class dockerdEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { shared().engine.reset(); }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new dockerdEnvironment());

}  // namespace

Dockerd* SharedDockerd() {
  auto& s = shared();
  // Concurrent first callers wait here for the one start. A failed start is not tried again: later
  // calls return null at once and the reason stays as it was set.
  std::call_once(s.once, [&] { s.engine = Dockerd::Start(&s.reason); });
  return s.engine.get();
}

std::string DockerdSkipReason() { return shared().reason; }

}  // namespace imgferry::testutil
