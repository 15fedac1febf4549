/*
 * Brings up a private containerd daemon and runs ctr commands against it. Start checks for the
 * programs and for root, writes a configuration whose paths lie under the given directory,
 * launches the daemon and polls it until it answers. The object it returns owns the process, and
 * Ctr reaches the daemon through the stored socket path.
 */
#include "testutil/containerd.h"

#include <unistd.h>

namespace imgferry::testutil {

namespace fs = std::filesystem;

std::unique_ptr<Containerd> Containerd::Start(const fs::path& dir, std::string* whyNot) {
  if (!HaveProgram("containerd") || !HaveProgram("ctr")) {
    *whyNot = "containerd or ctr is not installed";
    return nullptr;
  }
  if (::geteuid() != 0) {
    *whyNot = "containerd needs root";
    return nullptr;
  }
  fs::create_directories(dir);
  const fs::path socket = dir / "containerd.sock";
  // Only what image import and export need: no CRI, no container runtime
  // set-up, no network services.
  WriteFile(dir / "config.toml",
            "version = 2\n"
            "root = \"" + (dir / "root").string() + "\"\n"
            "state = \"" + (dir / "state").string() + "\"\n"
            "disabled_plugins = [\"io.containerd.grpc.v1.cri\", \"io.containerd.internal.v1.opt\","
            " \"io.containerd.tracing.processor.v1.otlp\", \"io.containerd.internal.v1.tracing\"]\n"
            "[grpc]\n  address = \"" + socket.string() + "\"\n"
            "[ttrpc]\n  address = \"" + socket.string() + ".ttrpc\"\n"
            "[debug]\n  address = \"\"\n"
            "[metrics]\n  address = \"\"\n");
  auto server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"containerd", "--config", (dir / "config.toml").string()}, dir / "containerd.log");
  // The object is built before the daemon is known to be up, because the readiness check calls Ctr
  // on it. If the 30 seconds run out, returning null destroys it together with its ServerProcess,
  // so the log is copied into whyNot first.
  std::unique_ptr<Containerd> c(new Containerd(socket, std::move(server)));
  bool up = c->server_->WaitReady([&] { return UnixSocketReady(socket) && c->Ctr({"version"}).status == 0; },
                                  std::chrono::seconds(30));
  if (!up) {
    *whyNot = "containerd did not start: " + c->server_->Log();
    return nullptr;
  }
  return c;
}

RunResult Containerd::Ctr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ctr", "--address", socket_.string(), "--namespace", "imgferry-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

}  // namespace imgferry::testutil
