/*
 * Fills a ClientLookups with three lambdas that adapt the configuration modules to the registry
 * client. Each reads its configuration through the SystemContext of the call, so nothing but the
 * captured ctx is kept between calls. Failures reach the caller as the error of the Result.
 */
#include "docker/lookups.h"

#include "docker/registries_d.h"
#include "pkg/docker/config/config.h"
#include "pkg/sysregistriesv2/system_registries_v2.h"

namespace imgferry::docker {

namespace sysregistriesv2 = pkg::sysregistriesv2;

ClientLookups configuredLookups(const Context& ctx) {
  ClientLookups l;
  l.FindRegistry = [](const types::SystemContext* sys, const std::string& imageName) -> Result<RegistryDecision> {
    ASSIGN_OR_RETURN(auto reg, sysregistriesv2::FindRegistry(sys, imageName));
    RegistryDecision d;
    // A name that no configured registry matches is no error: the caller gets a
    // default-constructed decision without configuration paths.
    if (!reg) return d;
    const sysregistriesv2::configWrapper paths = sysregistriesv2::newConfigWrapper(sys);
    d.Insecure = reg->Endpoint.Insecure;
    d.Blocked = reg->Blocked;
    d.Prefix = reg->Prefix;
    d.ConfigPath = paths.configPath;
    // The user's directory wins over the other one; only one of them is reported.
    d.ConfigDirPath = !paths.userConfigDirPath.empty() ? paths.userConfigDirPath : paths.configDirPath;
    return d;
  };
  l.GetCredentials = [ctx](const types::SystemContext* sys, const reference::Named& ref) {
    return pkg::docker::config::GetCredentialsForRef(ctx, sys, ref);
  };
  l.SignatureStorageFor = [](const types::SystemContext* sys, const reference::Named& ref,
                             bool write) -> Result<SignatureStorage> {
    ASSIGN_OR_RETURN(auto conf, loadRegistryConfiguration(sys));
    // A bare name stands for an image whose digest is not known yet.
    const bool unknownDigest = reference::IsNameOnly(ref);
    SignatureStorage s;
    ASSIGN_OR_RETURN(s.SignatureBase, conf->lookasideStorageBaseURL(ref, unknownDigest, write));
    s.UseSigstoreAttachments = conf->useSigstoreAttachments(ref, unknownDigest);
    return s;
  };
  return l;
}

}  // namespace imgferry::docker
