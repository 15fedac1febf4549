// "experimental-image-proxy [command options] IMAGE" (hidden): serves images
// to one client process over the socket passed as --sockfd; the protocol
// itself lives in proxy_server.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::cmd {

// The options of the proxy command, filled by flag parsing. The image group
// points at shared, so both live here.
struct proxyOptions {
  globalOptions* global = nullptr;
  flagGroup<sharedImageOptions> shared;
  flagGroup<imageOptions> image;  // no prefix
  int sockFd = 0;                 // --sockfd

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& out);
};

std::unique_ptr<internal::cli::Command> proxyCmd(globalOptions* global);

}  // namespace imgferry::cmd
