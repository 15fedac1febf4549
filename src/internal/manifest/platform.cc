/*
 * Works out which platforms to look for in a multi-platform list, in order of preference.
 * WantedPlatforms takes the user's choices first, fills gaps from the host platform, and spreads
 * the variant into the others that can run there. MatchesPlatform compares exactly, so all
 * knowledge of compatibility lies in the order and content of that list. The host platform is the
 * build target unless a test override is set; the override is shared by the process and guarded by
 * one mutex.
 */
#include "internal/manifest/platform.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/log/log.h"

namespace imgferry::internal::manifest {
namespace {

std::mutex& hostMu() {
  static std::mutex mu;
  return mu;
}
// Protected by hostMu().
std::optional<HostPlatform>& hostOverride() {
  static std::optional<HostPlatform> h;
  return h;
}

// Fixed by the compiler's target, not asked of the running kernel: a 32-bit arm build reports
// "arm" on a 64-bit machine too. The little-endian tests must precede the plain ones for the same
// processor, which would otherwise match first.
std::string_view nativeArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

// The result is a view into s and lives no longer than its storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return out;
}

// The value of the first "key: value" line whose key matches, or nothing.
std::optional<std::string> cpuInfoValue(std::string_view cpuinfo, std::string_view key) {
  size_t pos = 0;
  // The last line may lack a newline: end then becomes the size and pos moves one past it, which
  // ends the loop.
  while (pos <= cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', pos);
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(pos, end - pos);
    size_t colon = line.find(':');
    // Compares the whole trimmed key without regard to ASCII case, so "CPU architecture\t: 8"
    // answers to "Cpu architecture" with "8". Only the first colon splits the line.
    if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == lower(key))
      return lower(trim(line.substr(colon + 1)));
    pos = end + 1;
  }
  return std::nullopt;
}

// Variants each architecture can run, most capable first.
const std::vector<std::string>* compatibleVariants(std::string_view arch) {
  static const std::vector<std::string> kArm = {"v8", "v7", "v6", "v5"};
  static const std::vector<std::string> kArm64 = {"v8"};
  if (arch == "arm") return &kArm;
  if (arch == "arm64") return &kArm64;
  // Null means that no variant order is known, as for amd64.
  return nullptr;
}

// An unreadable file is no error: "" means the variant is unknown, and WantedPlatforms then tries
// every variant it lists.
std::string detectVariant(const HostPlatform& host) {
  std::ifstream in(host.CPUInfoPath);
  if (!in) {
    log::Debugf("Couldn't read %s to find the CPU variant", host.CPUInfoPath);
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return "";
  return VariantFromCPUInfo(text.str());
}

}  // namespace

HostPlatform NativeHostPlatform() { return HostPlatform{.OS = "linux", .Architecture = std::string(nativeArchitecture())}; }

HostPlatform CurrentHostPlatform() {
  std::lock_guard lock(hostMu());
  // Returns a copy made under the lock, so callers can use it while the override changes.
  if (hostOverride()) return *hostOverride();
  return NativeHostPlatform();
}

ScopedHostPlatformForTesting::ScopedHostPlatformForTesting(HostPlatform host) {
  std::lock_guard lock(hostMu());
  // Keeping the earlier override lets scopes nest, provided they end in reverse order.
  previous_ = hostOverride();
  hostOverride() = std::move(host);
}

ScopedHostPlatformForTesting::~ScopedHostPlatformForTesting() {
  std::lock_guard lock(hostMu());
  hostOverride() = previous_;
}

std::string VariantFromCPUInfo(std::string_view cpuinfo) {
  static constexpr std::string_view kPattern = "Cpu architecture";
  std::optional<std::string> value = cpuInfoValue(cpuinfo, kPattern);
  if (!value) {
    log::Debugf("getCPUInfo for pattern: %s not found", kPattern);
    return "";
  }
  const std::string& v = *value;
  // The value arrives in lower case, so "AArch64" and "7M" in the text match too.
  if (v == "8" || v == "aarch64") return "v8";
  if (v == "7" || v == "7m" || v == "?(12)" || v == "?(13)" || v == "?(14)" || v == "?(15)" || v == "?(16)" ||
      v == "?(17)")
    return "v7";
  if (v == "6" || v == "6tej") return "v6";
  if (v == "5" || v == "5t" || v == "5te" || v == "5tej") return "v5";
  if (v == "4" || v == "4t") return "v4";
  if (v == "3") return "v3";
  return "";
}

std::vector<ocispec::Platform> WantedPlatforms(const types::SystemContext* sys) {
  HostPlatform host = CurrentHostPlatform();
  std::string arch;
  std::string variant;
  // Naming an architecture turns detection off, even if it equals the host's; the variant then
  // comes from VariantChoice or stays empty.
  if (sys != nullptr && !sys->ArchitectureChoice.empty()) {
    arch = sys->ArchitectureChoice;
  } else {
    arch = host.Architecture;
    if (arch == "arm" || arch == "arm64") variant = detectVariant(host);
  }
  if (sys != nullptr && !sys->VariantChoice.empty()) variant = sys->VariantChoice;
  std::string os = sys != nullptr && !sys->OSChoice.empty() ? sys->OSChoice : host.OS;

  std::vector<std::string> variants;
  const std::vector<std::string>* compatible = compatibleVariants(arch);
  if (!variant.empty()) {
    bool found = false;
    if (compatible != nullptr) {
      for (size_t i = 0; i < compatible->size(); i++) {
        if ((*compatible)[i] == variant) {
          // Keeps the chosen variant and the less capable ones: arm with "v7" gives v7, v6, v5,
          // then the empty variant added below.
          variants.assign(compatible->begin() + static_cast<std::ptrdiff_t>(i), compatible->end());
          found = true;
          break;
        }
      }
    }
    // A variant outside the list, such as "v4" on arm, is tried alone before the empty one.
    if (!found) variants = {variant};
    variants.emplace_back("");
  } else {
    // With no variant known, images that name none come first; arm gives "", v8, v7, v6, v5, and
    // amd64 just "".
    variants = {""};
    if (compatible != nullptr) variants.insert(variants.end(), compatible->begin(), compatible->end());
  }

  std::vector<ocispec::Platform> out;
  for (auto& v : variants) out.push_back(ocispec::Platform{.Architecture = arch, .OS = os, .Variant = std::move(v)});
  return out;
}

bool MatchesPlatform(const ocispec::Platform& image, const ocispec::Platform& wanted) {
  return image.Architecture == wanted.Architecture && image.OS == wanted.OS && image.Variant == wanted.Variant;
}

}  // namespace imgferry::internal::manifest
