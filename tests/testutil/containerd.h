// A private containerd for tests: its own root, state directory, sockets and
// configuration under a directory of the test, started through
// ServerProcess and stopped with it. Nothing of the machine's own containerd
// (if any) is touched. ctr talks to it through its socket, in the namespace
// "imgferry-test".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::testutil {

class Containerd {
 public:
  // Starts containerd under dir (created if missing). Returns null, with
  // *whyNot saying why, where containerd cannot run: not installed, not
  // root, or it does not come up.
  static std::unique_ptr<Containerd> Start(const std::filesystem::path& dir, std::string* whyNot);

  // Runs ctr with args against this containerd.
  RunResult Ctr(const std::vector<std::string>& args) const;

  const std::filesystem::path& socket() const { return socket_; }
  std::string Log() const { return server_->Log(); }

 private:
  Containerd(std::filesystem::path socket, std::unique_ptr<ServerProcess> server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  std::filesystem::path socket_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace imgferry::testutil
