// Reads arbitrary bytes as a credential file (both formats) and runs the
// lookups and edits of login and logout on it: every key the file names,
// then storing credentials, which must read back as stored and leave a file
// that reads again. Credential helpers named by the file are never run: the
// program search path is an empty directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_util.h"
#include "pkg/docker/config/config.h"
#include "pkg/docker/config/config_internal.h"

namespace config = imgferry::pkg::docker::config;
namespace types = imgferry::types;
using imgferry::Context;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "auth_file_fuzz";

struct scratch {
  std::string dir;
  std::string authFile;
  std::string registriesConf;
  config::authEnvironment env;
};

const scratch& setUp() {
  static const scratch s = [] {
    char d[] = "/tmp/auth-file-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    scratch out{d, std::string(d) + "/auth.json", std::string(d) + "/registries.conf", {}};
    FILE* f = std::fopen(out.registriesConf.c_str(), "wb");
    Check(f != nullptr && std::fclose(f) == 0, kTarget, "cannot write the registries configuration");
    ::setenv("PATH", d, 1);
    out.env.home = d;
    out.env.uid = ::getuid();
    return out;
  }();
  config::setAuthEnvironmentForTesting(&s.env);
  return s;
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, kTarget, "cannot write the scratch file");
  Check(std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0, kTarget, "cannot write the scratch file");
}

void keys(const Context& ctx, const types::SystemContext& sys, const config::dockerConfigFile& file, bool legacy) {
  int n = 0;
  for (const auto& [key, entry] : file.AuthConfigs) {
    if (++n > 16) break;
    (void)config::normalizeAuthFileKey(key, legacy);
    (void)config::registryOfKey(key);
    if (!config::validateKey(key)) continue;
    auto parents = config::authKeysForKey(key);
    Check(!parents.empty() && parents.front() == key, kTarget, "a key's lookup list does not start with the key");
    (void)config::GetCredentials(ctx, &sys, key);
  }
}

// A file that sends the registry to a helper answers from the helper, which
// is not there.
void storeAndReadBack(const Context& ctx, const types::SystemContext& sys, const config::dockerConfigFile& file,
                      std::string_view key) {
  if (file.CredHelpers.contains("registry.example.com")) return;
  const types::DockerAuthConfig want{"fuzz-user", "pass:word", ""};
  auto stored = config::SetCredentials(ctx, &sys, key, want.Username, want.Password);
  if (!stored) return;
  auto got = config::GetCredentials(ctx, &sys, key);
  Check(got.has_value(), kTarget, "stored credentials cannot be read back");
  Check(*got == want, kTarget, "stored credentials read back differently");
  (void)config::RemoveAuthentication(ctx, &sys, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const scratch& s = setUp();
  const Context ctx = Context::Background();
  for (bool legacy : {false, true}) {
    write(s.authFile, data, size);
    auto file = config::readJSONFile(s.authFile, legacy);
    if (!file) {
      Check(!file.error().Text().empty(), kTarget, "a refusal without text");
      continue;
    }
    types::SystemContext sys;
    sys.SystemRegistriesConfPath = s.registriesConf;
    (legacy ? sys.LegacyFormatAuthFilePath : sys.AuthFilePath) = s.authFile;
    keys(ctx, sys, *file, legacy);
    (void)config::GetCredentials(ctx, &sys, "registry.example.com/team/app");
    (void)config::GetCredentials(ctx, &sys, "docker.io");
    if (legacy) continue;
    storeAndReadBack(ctx, sys, *file, "registry.example.com/team");
    // The Docker-compatible file keeps what other tools wrote.
    write(s.authFile, data, size);
    types::SystemContext compat;
    compat.SystemRegistriesConfPath = s.registriesConf;
    compat.DockerCompatAuthFilePath = s.authFile;
    storeAndReadBack(ctx, compat, *file, "registry.example.com");
  }
  return 0;
}
