// Reads arbitrary bytes as a registries configuration file, in both the
// main file's role (either format) and a drop-in's (the current format
// only), and asks the loaded configuration what the pull and login paths
// ask: the entry governing a name, its pull sources, the search list.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "docker/reference/reference.h"
#include "fuzz/fuzz_util.h"
#include "pkg/sysregistriesv2/system_registries_v2_internal.h"

namespace reg = imgferry::pkg::sysregistriesv2;
namespace reference = imgferry::docker::reference;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "registries_conf_fuzz";

const char* const kNames[] = {
    "docker.io/library/busybox:latest", "example.com/team/app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "registry.example.com:5000/a/b:v1", "sub.example.com/app:latest", "localhost/x:y",
};

const std::string& scratchFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/registries-conf-fuzz-XXXXXX";
    Check(::mkdtemp(dir) != nullptr, kTarget, "cannot make a scratch directory");
    return std::string(dir) + "/registries.conf";
  }();
  return path;
}

void query(const reg::parsedConfig& config) {
  for (const char* n : kNames) {
    auto named = reference::ParseNormalizedNamed(n);
    Check(named.has_value(), kTarget, "a fixed name does not parse");
    auto r = reg::findRegistryWithParsedConfig(config, (*named)->String());
    if (!r) continue;
    auto sources = r->PullSourcesFromReference(*named);
    if (!sources) continue;
    Check(!sources->empty(), kTarget, "an entry without pull sources");
    for (const auto& s : *sources) Check(s.Reference != nullptr, kTarget, "a pull source without a reference");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, kTarget, "cannot write the scratch file");
  Check(std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0, kTarget, "cannot write the scratch file");

  for (bool forceV2 : {false, true}) {
    auto loaded = reg::loadConfigFile(path, forceV2);
    if (!loaded) {
      Check(!loaded.error().Text().empty(), kTarget, "a refusal without text");
      continue;
    }
    query(loaded->config);
    reg::parsedConfig merged;
    reg::updateWithConfigurationFrom(merged, *loaded);
    reg::updateWithConfigurationFrom(merged, *loaded);
    query(merged);
  }
  return 0;
}
