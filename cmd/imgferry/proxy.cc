#include "cmd/imgferry/proxy.h"

#include <csignal>

#include "cmd/imgferry/proxy_server.h"
#include "cmd/imgferry/utils.h"

namespace imgferry::cmd {

namespace cli = internal::cli;
namespace io = internal::io;

Result<> proxyOptions::run(const std::vector<std::string>&, io::Writer&) {
  // A client that closes a pipe or the socket early costs a transfer or the
  // conversation an error, never the process its life.
  std::signal(SIGPIPE, SIG_IGN);
  const proxyServerOptions server{
      .newSystemContext = [this] { return image.opts->newSystemContext(); },
      .getPolicyContext = [this] { return global->getPolicyContext(); },
  };
  // Images are opened without a deadline: the client decides how long the
  // conversation lasts.
  return serveImageProxy(Context::Background(), sockFd, server);
}

std::unique_ptr<cli::Command> proxyCmd(globalOptions* global) {
  auto opts = std::make_shared<proxyOptions>();
  opts->global = global;
  opts->shared = sharedImageFlags();
  opts->image = imageFlags(global, opts->shared.opts.get(), nullptr, "", "");

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "experimental-image-proxy [command options] IMAGE",
      .Short = "Interactive proxy for fetching container images (EXPERIMENTAL)",
      .Long = "Run imgferry as a proxy, supporting HTTP requests to fetch manifests and blobs.",
      .Example = "imgferry experimental-image-proxy --sockfd 3",
      .Hidden = true,
      .Args = cli::ExactArgs(0),
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  cli::FlagSet& fs = cmd->Flags();
  fs.AddFlagSet(*opts->shared.flags);
  fs.AddFlagSet(*opts->image.flags);
  fs.IntVar(&opts->sockFd, "sockfd", "", 0, "Serve on opened socket pair (default 0/stdin)");
  return cmd;
}

}  // namespace imgferry::cmd
