// The platforms an instance of a multi-platform image is chosen for: the one
// the user asked for, or the machine's own, with the architecture variants
// that can also run there.
//
// The machine's platform comes from a process-wide source that tests can
// replace (ScopedHostPlatformForTesting), so that choice can be tested as if
// on another machine. All functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manifest/oci_spec.h"
#include "types/system_context.h"

namespace imgferry::internal::manifest {

// What this process runs on, in OCI naming ("linux", "amd64"), and where the
// processor description is read from for the variant of arm machines.
struct HostPlatform {
  std::string OS;
  std::string Architecture;
  std::string CPUInfoPath = "/proc/cpuinfo";
};

// The platform this program was built for (the real machine's).
HostPlatform NativeHostPlatform();
// NativeHostPlatform(), or the replacement installed for a test.
HostPlatform CurrentHostPlatform();

// Installs a replacement host platform for its lifetime. Not for nesting
// across threads; tests use one at a time.
class ScopedHostPlatformForTesting {
 public:
  explicit ScopedHostPlatformForTesting(HostPlatform host);
  ~ScopedHostPlatformForTesting();
  ScopedHostPlatformForTesting(const ScopedHostPlatformForTesting&) = delete;
  ScopedHostPlatformForTesting& operator=(const ScopedHostPlatformForTesting&) = delete;

 private:
  std::optional<HostPlatform> previous_;
};

// The arm variant named by a processor description (the text of
// /proc/cpuinfo), or "" when it names none that is known.
std::string VariantFromCPUInfo(std::string_view cpuinfo);

// The platforms to look for in a list, best first (see the variant
// compatibility rules in platform.cc). sys may be null.
std::vector<ocispec::Platform> WantedPlatforms(const types::SystemContext* sys);

// True when architecture, OS and variant are equal; OS version and features
// are not compared.
bool MatchesPlatform(const ocispec::Platform& image, const ocispec::Platform& wanted);

}  // namespace imgferry::internal::manifest
