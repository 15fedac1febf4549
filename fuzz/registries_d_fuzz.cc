// Reads arbitrary bytes as a file of the signature storage configuration
// (YAML) and asks the loaded configuration where the signatures of a few
// images are read and written, and whether attachments are used.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "docker/reference/reference.h"
#include "docker/registries_d.h"
#include "fuzz/fuzz_util.h"

namespace docker = imgferry::docker;
namespace reference = imgferry::docker::reference;
namespace digest = imgferry::internal::digest;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "registries_d_fuzz";

const char* const kNames[] = {"docker.io/library/busybox:latest", "registry.example.com/team/app:v1",
                              "registry.example.com:5000/a/b/c:x"};

// The directory is made once, on the first call, and kept for the life of the process. Each run
// overwrites the same fuzz.yaml in it, so the merge never sees a file left by an earlier input.
const std::string& scratchDir() {
  static const std::string dir = [] {
    char d[] = "/tmp/registries-d-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratchDir() + "/fuzz.yaml";
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, kTarget, "cannot write the scratch file");
  // The result of fclose counts too, since buffered bytes may fail to reach the disk only when
  // they are flushed there.
  Check(std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0, kTarget, "cannot write the scratch file");

  auto config = docker::loadAndMergeConfig(scratchDir());
  if (!config) {
    Check(!config.error().Text().empty(), kTarget, "a refusal without text");
    return 0;
  }
  Check(*config != nullptr, kTarget, "a null configuration without an error");
  // A fixed digest, so the signature URLs built below vary only with the configuration, the image
  // name and the direction.
  const auto d = digest::Digest::FromBytes("manifest");
  for (const char* n : kNames) {
    auto named = reference::ParseNormalizedNamed(n);
    Check(named.has_value(), kTarget, "a fixed name does not parse");
    // Reading and writing are asked for separately because a configuration can give them different
    // locations.
    for (bool write : {false, true}) {
      auto base = (*config)->lookasideStorageBaseURL(**named, false, write);
      if (base) {
        (void)base->Redacted();
        auto url = docker::lookasideStorageURL(*base, d, 0);
        auto again = docker::LookasideURL::Parse(url.String());
        Check(again.has_value(), kTarget, "a signature URL does not parse again");
        // Comparing paths catches missing escapes: a '?' from the configured base, written out
        // bare, would start the query when read back and cut the path short.
        Check(again->Path() == url.Path(), kTarget, "a signature URL's path changes when written out");
      }
      (void)(*config)->lookasideStorageBaseURL(**named, true, write);
    }
    (void)(*config)->useSigstoreAttachments(**named, false);
  }
  return 0;
}
