// The pieces of the credential store behind its public functions: where the
// credential files are, their records, and the credential helper protocol.
// Only this module and its tests include this header.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/docker/config/config.h"

namespace imgferry::pkg::docker::config {

// What the file locations depend on besides the SystemContext. Read from the
// process (environment, home directory, user id) unless a test set one.
struct authEnvironment {
  std::string home;
  std::string xdgRuntimeDir;  // empty: unset
  std::string xdgConfigHome;
  std::string dockerConfig;
  uid_t uid = 0;

  static authEnvironment current();
};

// Makes current() return env (nullptr: the process's values again).
void setAuthEnvironmentForTesting(const authEnvironment* env);

struct authPath {
  std::string path;
  bool legacyFormat = false;
  friend bool operator==(const authPath&, const authPath&) = default;
};

// The file that writes go to, and whether the user chose it.
struct primaryAuthFile {
  authPath path;
  bool userSpecified = false;
};
Result<primaryAuthFile> getPathToAuthWithOS(const types::SystemContext* sys, const authEnvironment& env);

// The files a lookup reads, in order.
std::vector<authPath> getAuthFilePaths(const types::SystemContext* sys, const authEnvironment& env);

// One entry of a credential file.
struct dockerAuthConfig {
  std::string Auth;  // Base64 of "user:password"
  std::string IdentityToken;
};

// A credential file (the current format; a legacy file has only auths).
struct dockerConfigFile {
  std::map<std::string, dockerAuthConfig> AuthConfigs;
  std::map<std::string, std::string> CredHelpers;
};

// Reads a file; a file that does not exist reads as empty.
Result<dockerConfigFile> readJSONFile(const std::string& path, bool legacyFormat);
// The bytes of a current-format file: JSON indented with tabs.
std::string encodeConfigFile(const dockerConfigFile& file);

// What an edit of a credential file reports: whether the file changed and
// an optional description of where credentials went.
struct editResult {
  bool changed = false;
  std::string description;
};
using fileEditor = std::function<Result<editResult>(dockerConfigFile&)>;

// Runs editor on the primary credential file (or the Docker-compatible file
// when sys names one) and writes the file back when it changed. Returns the
// editor's description, or else the file's path.
Result<std::string> modifyFile(const types::SystemContext* sys, const fileEditor& editor);

// The key's validity; true when it is namespaced.
Result<bool> validateKey(std::string_view key);

// key, then key without its last "/" component, repeatedly, down to the
// registry.
std::vector<std::string> authKeysForKey(std::string_view key);

// A key of a file as the fallback lookup compares it with a registry.
std::string normalizeAuthFileKey(std::string_view key, bool legacyFormat);
std::string normalizeRegistry(std::string_view registry);

// The registry part of a key.
std::string registryOfKey(std::string_view key);

// The credential helper protocol. helper is the name after
// "docker-credential-"; a name with "/" is refused.
Result<types::DockerAuthConfig> getCredsFromCredHelper(const Context& ctx, const std::string& helper,
                                                       const std::string& registry);
Result<> setCredsInCredHelper(const Context& ctx, const std::string& helper, const std::string& registry,
                              std::string_view username, std::string_view password);
Result<> deleteCredsFromCredHelper(const Context& ctx, const std::string& helper,
                                   const std::string& registry);
Result<std::map<std::string, std::string>> listCredsInCredHelper(const Context& ctx,
                                                                 const std::string& helper);

// The helper said it holds nothing for the registry.
bool isCredentialsNotFound(const Error& e);
// The helper program is not installed.
bool isHelperProgramMissing(const Error& e);

}  // namespace imgferry::pkg::docker::config
