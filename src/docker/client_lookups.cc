/*
 * Builds the two callbacks through which the registry client reads registry configuration and
 * stored credentials. Nothing is looked up here; the work happens when a callback runs.
 */
#include "docker/client_lookups.h"

#include "pkg/docker/config/config.h"
#include "pkg/sysregistriesv2/system_registries_v2.h"

namespace imgferry::docker {

ClientLookups configuredClientLookups(const Context& ctx) {
  ClientLookups l;
  l.FindRegistry = [](const types::SystemContext* sys, const std::string& imageName) -> Result<RegistryDecision> {
    ASSIGN_OR_RETURN(std::optional<pkg::sysregistriesv2::Registry> reg,
                     pkg::sysregistriesv2::FindRegistry(sys, imageName));
    RegistryDecision d;
    // No matching entry is not an error: the default decision stands.
    if (!reg) return d;
    d.Insecure = reg->Endpoint.Insecure;
    d.Blocked = reg->Blocked;
    d.Prefix = reg->Prefix;
    const auto paths = pkg::sysregistriesv2::newConfigWrapper(sys);
    d.ConfigPath = paths.configPath;
    // The per-user directory wins when there is one.
    d.ConfigDirPath = paths.userConfigDirPath.empty() ? paths.configDirPath : paths.userConfigDirPath;
    return d;
  };
  // Captures ctx by reference, hence the lifetime rule on the result.
  l.GetCredentials = [&ctx](const types::SystemContext* sys, const reference::Named& ref) {
    return pkg::docker::config::GetCredentialsForRef(ctx, sys, ref);
  };
  return l;
}

}  // namespace imgferry::docker
