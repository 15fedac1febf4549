// The registry client's view of the configuration modules: whether the
// registries configuration blocks a registry or reaches it without TLS
// verification, and the credentials the credential store holds for a
// repository. Every registry source, destination, tag listing and deletion
// builds its client with these.
#pragma once

#include "docker/docker_client.h"
#include "internal/context/context.h"

namespace imgferry::docker {

// Lookups backed by pkg/sysregistriesv2 and pkg/docker/config. Credential
// helpers run under ctx, which must outlive every use of the result.
ClientLookups configuredClientLookups(const Context& ctx);

}  // namespace imgferry::docker
