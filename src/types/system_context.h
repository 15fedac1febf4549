// SystemContext: the per-operation configuration record. The command line
// builds one per image from its option groups; it then travels, unchanged, to
// the transports, the copy engine and the registry client. A null
// `const SystemContext*` means "all defaults".
//
// The record is plain data. Nobody changes it after it was built, so one value
// may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "pkg/compression/types/types.h"

namespace imgferry::types {

// Unset leaves the decision to the consumer's own default.
enum OptionalBool : uint8_t {
  OptionalBoolUnset = 0,
  OptionalBoolYes = 1,
  OptionalBoolNo = 2,
};

// OptionalBoolYes for true, OptionalBoolNo for false.
constexpr OptionalBool NewOptionalBool(bool b) { return b ? OptionalBoolYes : OptionalBoolNo; }

// How short names (without a registry) are resolved; the registries
// configuration names the modes "disabled", "permissive" and "enforcing".
enum ShortNameMode : int {
  ShortNameModeInvalid = 0,
  ShortNameModeDisabled = 1,
  ShortNameModePermissive = 2,
  ShortNameModeEnforcing = 3,
};

// Explicit registry credentials. An empty record means "use no credentials";
// an absent one (std::nullopt in SystemContext) means "look them up in the
// credential store".
struct DockerAuthConfig {
  std::string Username;
  std::string Password;
  std::string IdentityToken;

  friend bool operator==(const DockerAuthConfig&, const DockerAuthConfig&) = default;
};

struct SystemContext {
  // Put in front of every implicit absolute path: default configuration
  // files, certificate directories, credential files, the cache directory.
  std::string RootForImplicitAbsolutePaths;

  // The trust policy file used by the default policy lookup.
  std::string SignaturePolicyPath;

  // Directory of signature-storage configuration files.
  std::string RegistriesDirPath;
  // The registries configuration file and its drop-in directory.
  std::string SystemRegistriesConfPath;
  std::string SystemRegistriesConfDirPath;
  // Per-user short-name alias file.
  std::string UserShortNameAliasConfPath;
  // Overrides the configured short-name mode when set.
  std::optional<types::ShortNameMode> ShortNameMode;
  // A switch of another tool's short-name resolution; never set here.
  bool TugboatOnlyShortNamesIgnoreRegistriesConfAndForceDockerHub = false;

  // Credential file to read and write.
  std::string AuthFilePath;
  // Credential file in the old single-map format.
  std::string LegacyFormatAuthFilePath;
  // Credential file in the Docker client's format.
  std::string DockerCompatAuthFilePath;

  // Platform to choose from multi-platform images instead of the machine's.
  std::string ArchitectureChoice;
  std::string OSChoice;
  std::string VariantChoice;

  // Directory of the blob info cache.
  std::string BlobInfoCacheDir;

  // Extra names to record for an image written to a Docker archive.
  std::vector<std::shared_ptr<const docker::reference::NamedTagged>> DockerArchiveAdditionalTags;

  // Directory for large temporary files (blobs and archives staged on disk).
  std::string BigFilesTemporaryDir;

  // Client certificates and TLS verification for foreign layers of OCI
  // layouts; the shared blob directory of OCI layouts; whether an OCI layout
  // destination may keep uncompressed layers.
  std::string OCICertPath;
  bool OCIInsecureSkipTLSVerify = false;
  std::string OCISharedBlobDirPath;
  bool OCIAcceptUncompressedLayers = false;

  // Client certificate and CA directory for registries (replaces the per-host
  // lookup), and the base of the per-host directories.
  std::string DockerCertPath;
  std::string DockerPerHostCertDirPath;
  // Skip TLS verification and allow plain HTTP; unset lets the registries
  // configuration decide.
  OptionalBool DockerInsecureSkipTLSVerify = OptionalBoolUnset;
  // Explicit credentials; see DockerAuthConfig for empty versus absent.
  std::optional<types::DockerAuthConfig> DockerAuthConfig;
  // Bearer token to send instead of authenticating.
  std::string DockerBearerRegistryToken;
  // User-Agent of registry requests.
  std::string DockerRegistryUserAgent;
  bool DockerDisableV1Ping = false;
  // A registry destination does not offer the schema 1 manifest types.
  bool DockerDisableDestSchema1MIMETypes = false;
  // Log which mirror a registry source chose.
  bool DockerLogMirrorChoice = false;

  // Temporary directory of a transport this program does not have.
  std::string OSTreeTmpDirPath;

  // Compute a layer's digest before uploading it, so that the upload of a
  // blob already present is avoided.
  bool DockerRegistryPushPrecomputeDigests = false;

  // The Docker engine connection.
  std::string DockerDaemonCertPath;
  std::string DockerDaemonHost;
  bool DockerDaemonInsecureSkipTLSVerify = false;

  // A directory destination compresses, or decompresses, layers.
  bool DirForceCompress = false;
  bool DirForceDecompress = false;

  // Algorithm (an entry of the compression table; null: the default) and
  // level to use when compressing layers.
  const pkg::compression::types::Algorithm* CompressionFormat = nullptr;
  std::optional<int64_t> CompressionLevel;
};

}  // namespace imgferry::types
