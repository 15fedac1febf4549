// The pieces of the registries configuration behind the public functions:
// the decoded records of one file, the parsed and merged configuration, the
// short-name alias cache and the matching rules. Only this module and its
// tests include this header.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sysregistriesv2/system_registries_v2.h"

namespace imgferry::pkg::sysregistriesv2 {

// The older format: three lists under "registries".
struct V1TOMLregistries {
  std::vector<std::string> Registries;
};
struct V1TOMLConfig {
  V1TOMLregistries Search;
  V1TOMLregistries Insecure;
  V1TOMLregistries Block;
};
struct V1RegistriesConf {
  sysregistriesv2::V1TOMLConfig V1TOMLConfig;
};

// A key of a file that no field took, with the position of its first
// mention.
struct undecodedKey {
  std::string Key;  // dotted path, parts quoted where TOML needs quotes
  size_t Line = 0;
  size_t Column = 0;
};

// One decoded file: both formats, which keys were present at all, and the
// keys nothing took (in the order they appear in the file).
struct tomlConfig {
  V2RegistriesConf V2;
  V1RegistriesConf V1;
  bool hasUnqualifiedSearchRegistries = false;
  bool hasCredentialHelpers = false;
  bool hasShortNameMode = false;
  bool hasAliases = false;
  bool hasRegistries = false;
  bool hasV1Search = false;
  bool hasV1Insecure = false;
  bool hasV1Block = false;
  std::vector<undecodedKey> undecoded;

  // Any of the version 1 lists is present (even empty).
  bool hasSetField() const { return hasV1Search || hasV1Insecure || hasV1Block; }
  bool hasV2Field() const {
    return hasUnqualifiedSearchRegistries || hasCredentialHelpers || hasShortNameMode || hasAliases ||
           hasRegistries;
  }
};

// Decodes a file's text. TOML syntax errors (Syntax) and values of the wrong
// type (InvalidArgument) give "line %d, column %d: ..." texts naming the key;
// the caller adds the file.
Result<tomlConfig> decodeTOML(std::string_view text);

// A short-name alias: the fully qualified name, or null when the file gave
// an empty value (which cancels an alias of an earlier file).
struct alias {
  std::shared_ptr<const ::imgferry::docker::reference::Named> value;
  std::string configOrigin;
};

struct shortNameAliasCache {
  std::map<std::string, alias> namedAliases;
};

// Validates every short name and every non-empty value of aliases, which
// come from the file origin. All failures are reported together.
Result<shortNameAliasCache> newShortNameAliasCache(const std::string& origin,
                                                   const std::map<std::string, std::string>& aliases);

// The loaded and merged configuration of one cache entry.
struct parsedConfig {
  V2RegistriesConf partialV2;  // its Aliases are always empty
  std::string unqualifiedSearchRegistriesOrigin;
  types::ShortNameMode shortNameMode = types::ShortNameModeInvalid;  // Invalid: not set
  shortNameAliasCache aliasCache;
};

// One file as loaded: its configuration, and whether it named the keys that
// replace earlier files' values when merged.
struct loadedFile {
  parsedConfig config;
  bool hasUnqualifiedSearchRegistries = false;
  bool hasCredentialHelpers = false;
};

// Loads, converts (version 1 unless forceV2) and validates one file.
Result<loadedFile> loadConfigFile(const std::string& path, bool forceV2);

// Normalises and validates the registry entries and the search list.
Result<> postProcessRegistries(V2RegistriesConf& config);

// Converts the older format (see the module's rules) into entries.
Result<V2RegistriesConf> ConvertToV2(const V1RegistriesConf& config);

// Merges a drop-in file into c.
void updateWithConfigurationFrom(parsedConfig& c, const loadedFile& updates);

// The length of the part of ref that prefix matches, or -1.
std::ptrdiff_t refMatchingPrefix(std::string_view ref, std::string_view prefix);
std::ptrdiff_t refMatchingSubdomainPrefix(std::string_view ref, std::string_view prefix);

// newConfigWrapper with an explicit home directory (empty: no per-user
// files).
configWrapper newConfigWrapperWithHomeDir(const types::SystemContext* sys, const std::string& home);

// The drop-in files of wrapper's directories: the system (or explicit)
// directory first, each in name order, subdirectories skipped.
Result<std::vector<std::string>> dropInConfigs(const configWrapper& wrapper);

// The configuration for sys, from the cache or loaded now.
Result<std::shared_ptr<const parsedConfig>> getConfig(const types::SystemContext* sys);

// The registry entry for ref in an already loaded configuration.
std::optional<Registry> findRegistryWithParsedConfig(const parsedConfig& config, std::string_view ref);

}  // namespace imgferry::pkg::sysregistriesv2
