// A bind mount for tests that need a second name for a directory which no
// path comparison can see through. Mounting needs privileges that a test run
// often lacks; then ok() is false, why() says so, and the test skips.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace imgferry::testutil {

// Mounts source on target (an existing directory) for the life of the
// object. Declare it after the TempDir that holds target: the mount must be
// gone before the directory is removed, or the removal would reach through
// it into source.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot bind-mount here (needs root or CAP_SYS_ADMIN): " + std::string(std::strerror(errno));
    }
  }
  ~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace imgferry::testutil
