// The registry client's lookups wired to the configuration modules: the
// registries configuration (blocked and insecure registries), the credential
// store, and the signature-storage configuration. Every registry source,
// destination, tag listing and deletion builds its clients with these.
#pragma once

#include "docker/docker_client.h"
#include "internal/context/context.h"

namespace imgferry::docker {

// Lookups that run credential helpers under ctx (a helper that hangs is
// stopped when ctx ends). The result may be used while ctx lives.
ClientLookups configuredLookups(const Context& ctx);

}  // namespace imgferry::docker
