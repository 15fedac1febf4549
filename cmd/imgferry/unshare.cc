/*
 * Decides whether the process must run again in a user namespace before it uses local image
 * storage, and maps program names to helper entry points. reexecIfNecessaryForImages looks for a
 * storage image name, maybeReexec asks needsUserNamespace about the current capabilities, and the
 * installed function does the re-execution. The map and the function pointer are shared by the
 * process without a lock, so they have to be set before other threads read them.
 */
#include "cmd/imgferry/unshare.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/log/log.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::cmd {

namespace {

// The function-local static is built on first use, so registerEntryPoint also works from static
// initialisers in other source files, whatever order they run in. std::less<> lets findEntryPoint
// search by string_view without building a string.
std::map<std::string, entryPoint, std::less<>>& entryPoints() {
  static std::map<std::string, entryPoint, std::less<>> m;
  return m;
}

userNamespaceReexec gReexec = nullptr;

constexpr int kNeededCapabilities[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER,
                                       CAP_FSETID, CAP_MKNOD,        CAP_SETFCAP};

}  // namespace

void registerEntryPoint(std::string name, entryPoint main) { entryPoints()[std::move(name)] = main; }

entryPoint findEntryPoint(std::string_view argv0) {
  auto& m = entryPoints();
  auto it = m.find(argv0);
  return it == m.end() ? nullptr : it->second;
}

void setUserNamespaceReexec(userNamespaceReexec reexec) { gReexec = reexec; }

Result<bool> needsUserNamespace() {
  // Asking with version 0 makes the kernel report the version it speaks
  // (the call itself fails with EINVAL then).
  __user_cap_header_struct header{.version = 0, .pid = 0};
  if (::syscall(SYS_capget, &header, nullptr) != 0 && errno != EINVAL) {
    return Errorf("error reading the current capabilities sets: %w",
                  internal::errors::PosixError("capget", errno));
  }
  if (header.version != _LINUX_CAPABILITY_VERSION_3 && header.version != _LINUX_CAPABILITY_VERSION_2 &&
      header.version != _LINUX_CAPABILITY_VERSION_1) {
    return Errorf("error reading the current capabilities sets: %w",
                  Error(internal::gofmt::Sprintf("unknown capability version %#x", header.version),
                        ErrorKind::Unsupported));
  }
  // Versions 2 and 3 take two 32-bit words per set; version 1 one.
  __user_cap_data_struct data[2] = {};
  // Pid 0 means the calling thread. The version reported by the first call stays in the header,
  // and this call needs it to succeed.
  header.pid = 0;
  if (::syscall(SYS_capget, &header, data) != 0) {
    return Errorf("error loading the current capabilities sets: %w",
                  internal::errors::PosixError("capget", errno));
  }
  const size_t words = header.version == _LINUX_CAPABILITY_VERSION_1 ? 1 : 2;
  for (int cap : kNeededCapabilities) {
    const size_t word = static_cast<size_t>(cap) / 32;
    // One missing capability is enough. CAP_SETFCAP is 31, which gives word 0 and bit 31; the
    // unsigned 1 keeps that shift well defined.
    if (word >= words || !(data[word].effective & (uint32_t{1} << (cap % 32)))) return true;
  }
  return false;
}

Result<> maybeReexec() {
  ASSIGN_OR_RETURN(bool needed, needsUserNamespace());
  if (!needed) return Ok();
  if (!gReexec) {
    // Without local storage there is nothing that needs the namespace.
    internal::log::Debugf("Missing capabilities for local storage; re-execution is not available in this build");
    return Ok();
  }
  return gReexec();
}

Result<> reexecIfNecessaryForImages(const std::vector<std::string>& imageNames) {
  for (const auto& name : imageNames) {
    const auto* transport = transports::alltransports::TransportFromImageName(name);
    // The first storage name settles the matter, and later names are not looked at.
    if (transport && transport->Name() == "stowbox-storage") return maybeReexec();
  }
  return Ok();
}

}  // namespace imgferry::cmd
