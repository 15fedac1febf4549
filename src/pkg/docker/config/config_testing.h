// Test scaffolding of the credential store: a private home and runtime
// directory, a registries configuration naming the helpers, and the
// stand-in helper programs on PATH.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/manifest/json_codec.h"
#include "pkg/docker/config/config_internal.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::docker::config::configtest {

// Standard Base64 of "user:password", as credential files hold it.
inline std::string authOf(std::string_view user, std::string_view password) {
  return internal::manifest::codec::Base64Encode(std::string(user) + ":" + std::string(password));
}

// Every test gets its own directories; nothing outside them is read or
// written while the object lives.
class credStoreEnv {
 public:
  credStoreEnv() {
    env_.home = (dir_.path() / "home").string();
    env_.xdgRuntimeDir = (dir_.path() / "run").string();
    env_.uid = 4242;
    std::filesystem::create_directories(env_.xdgRuntimeDir);
    std::filesystem::create_directories(env_.home);
    setAuthEnvironmentForTesting(&env_);
    // The stand-in helpers, by name.
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    auto script = testutil::SourceDir() / "src/pkg/docker/config/testdata/fake-credential-helper";
    for (const char* mode : {"fail", "garbage", "huge", "hang", "token", "notfound", "leak", "echo", "args"})
      std::filesystem::create_symlink(script, bin_ / (std::string("docker-credential-imgferry-") + mode));
    const char* oldPath = ::getenv("PATH");
    path_ = std::make_unique<testutil::ScopedEnv>(
        "PATH", (bin_.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin")).c_str());
  }
  ~credStoreEnv() { setAuthEnvironmentForTesting(nullptr); }
  credStoreEnv(const credStoreEnv&) = delete;
  credStoreEnv& operator=(const credStoreEnv&) = delete;

  authEnvironment& env() { return env_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string primaryFile() const { return env_.xdgRuntimeDir + "/stowbox/auth.json"; }
  std::string home(std::string_view rel) const { return env_.home + "/" + std::string(rel); }

  // A system context whose registries configuration lists helpers (a fresh
  // file each time, so the configuration cache never hands out an old one).
  types::SystemContext withHelpers(const std::vector<std::string>& helpers) {
    static std::atomic<int> counter{0};
    std::string conf = (dir_.path() / ("registries-" + std::to_string(counter++) + ".conf")).string();
    std::string text = "credential-helpers = [";
    for (size_t i = 0; i < helpers.size(); ++i) text += (i ? ", \"" : "\"") + helpers[i] + "\"";
    testutil::WriteFile(conf, text + "]\n");
    types::SystemContext sys;
    sys.SystemRegistriesConfPath = conf;
    sys.SystemRegistriesConfDirPath = (dir_.path() / "no-drop-ins").string();
    return sys;
  }
  types::SystemContext filesOnly() { return withHelpers({"stowbox-auth.json"}); }

 private:
  testutil::TempDir dir_;
  authEnvironment env_;
  std::filesystem::path bin_;
  std::unique_ptr<testutil::ScopedEnv> path_;
};

inline unsigned fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace imgferry::pkg::docker::config::configtest
