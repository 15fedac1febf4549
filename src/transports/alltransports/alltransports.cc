/*
 * Fills the transport registry and resolves names of the form transport:reference against it. The
 * two lookup functions call RegisterBuiltins first, so they work even when another file's static
 * initialiser runs before this one's. The first colon separates the transport from the rest, which
 * the transport itself parses.
 */
#include "transports/alltransports/alltransports.h"

#include <mutex>

#include "directory/directory_transport.h"
#include "docker/archive/transport.h"
#include "docker/daemon/transport.h"
#include "docker/docker_transport.h"
#include "internal/gofmt/gofmt.h"
#include "oci/archive/oci_archive_transport.h"
#include "oci/layout/oci_transport.h"
#include "transports/transports.h"

namespace imgferry::transports::alltransports {

namespace {

// A transport this program knows by name but does not include; its names
// fail with a clear message instead of "unknown transport".
const StubTransport& ostreeTransport() {
  // Never freed, because the registry keeps a pointer to it until the program exits.
  static const StubTransport* t = new StubTransport("ostree");
  return *t;
}

[[maybe_unused]] const bool registeredAtStartup = (RegisterBuiltins(), true);

}  // namespace

void RegisterBuiltins() {
  static std::once_flag once;
  // Running this twice would be fatal, since the registry aborts the program on a duplicate name.
  std::call_once(once, [] {
    // Each built-in transport adds one line here.
    Register(directory::Transport());
    Register(docker::Transport());
    Register(docker::archive::Transport());
    Register(docker::daemon::Transport());
    Register(oci::layout::Transport());
    Register(oci::archive::Transport());
    Register(ostreeTransport());
  });
}

Result<std::shared_ptr<const types::ImageReference>> ParseImageName(std::string_view imgName) {
  RegisterBuiltins();
  size_t colon = imgName.find(':');
  if (colon == std::string_view::npos)
    return Error(
        internal::gofmt::Sprintf("Invalid image name \"%s\", expected colon-separated transport:reference", imgName),
        ErrorKind::InvalidReference);
  std::string_view transportName = imgName.substr(0, colon);
  const types::ImageTransport* transport = Get(transportName);
  if (transport == nullptr)
    return Error(internal::gofmt::Sprintf("Invalid image name \"%s\", unknown transport \"%s\"", imgName, transportName),
                 ErrorKind::UnknownTransport);
  return transport->ParseReference(imgName.substr(colon + 1));
}

const types::ImageTransport* TransportFromImageName(std::string_view imageName) {
  RegisterBuiltins();
  size_t colon = imageName.find(':');
  if (colon == std::string_view::npos) return nullptr;
  return Get(imageName.substr(0, colon));
}

bool HonoursDirCompressionSettings(const types::ImageTransport& transport) {
  // Compares object identity, not names, so it relies on directory::Transport() returning the same
  // object each time.
  return &transport == &directory::Transport();
}

}  // namespace imgferry::transports::alltransports
