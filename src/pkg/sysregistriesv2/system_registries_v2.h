// The registries configuration: a main TOML file plus drop-in files, system
// wide and per user. It says which configured entry governs an image name
// (and so whether the registry is blocked or reached without TLS
// verification), from which mirrors and in which order an image is pulled,
// which registries are searched for names without a domain, and which
// credential helpers the credential store consults. The short-name settings
// of the same files (mode and aliases) are validated and merged too, so that
// a malformed alias makes the whole configuration fail to load.
//
// Files, by default (home: internal/homedir):
//   /etc/stowbox/registries.conf, /etc/stowbox/registries.conf.d/*.conf,
//   ~/.config/stowbox/registries.conf, ~/.config/stowbox/registries.conf.d/*.conf
// SystemContext's SystemRegistriesConfPath, SystemRegistriesConfDirPath and
// RootForImplicitAbsolutePaths override them (see newConfigWrapper).
//
// A configuration is parsed once per distinct set of paths and then cached
// for the life of the process behind one lock; a file changed later is not
// seen again. A failed load caches nothing. Every function here is safe to
// call from any thread; the values returned are copies owned by the caller.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::pkg::sysregistriesv2 {

// The credential-helper name that stands for the credential files themselves.
inline constexpr std::string_view AuthenticationFileHelper = "stowbox-auth.json";

// Values of an endpoint's "pull-from-mirror" (empty behaves as
// PullFromMirrorAll).
inline constexpr std::string_view PullFromMirrorAll = "all";
inline constexpr std::string_view PullFromMirrorDigestOnly = "digest-only";
inline constexpr std::string_view PullFromMirrorTagOnly = "tag-only";

// The errors of the file format carry this detail (and InvalidArgument); the
// error's text is the whole message.
struct InvalidRegistries final : internal::errors::Detail {
  explicit InvalidRegistries(std::string s) : s(std::move(s)) {}
  std::string s;
};

// One place that serves images: a registry itself or one of its mirrors.
struct Endpoint {
  // host[:port][/path], without URI scheme or trailing "/". Empty only on an
  // entry whose prefix is a wildcard ("*.example.com").
  std::string Location;
  // Skip TLS verification and allow plain HTTP.
  bool Insecure = false;
  // Mirrors only: PullFromMirrorAll, PullFromMirrorDigestOnly, PullFromMirrorTagOnly
  // or empty.
  std::string PullFromMirror;

  // ref rewritten for this endpoint: the part of ref's full text matched by
  // prefix is replaced by Location (an empty Location, allowed for a
  // wildcard prefix only, leaves ref unchanged). Fails with "invalid prefix
  // '%v' for reference '%v'" when prefix does not match ref, or "rewriting
  // reference: %w" when the result does not parse.
  // REQUIRES: ref != nullptr.
  Result<std::shared_ptr<const ::imgferry::docker::reference::Named>> rewriteReference(
      const std::shared_ptr<const ::imgferry::docker::reference::Named>& ref, std::string_view prefix) const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One place to pull an image from: the endpoint as configured and the image
// name rewritten for it.
struct PullSource {
  sysregistriesv2::Endpoint Endpoint;
  std::shared_ptr<const ::imgferry::docker::reference::Named> Reference;
};

// A configured registry entry (a "[[registry]]" table).
struct Registry {
  // Which image names the entry governs: a name prefix made of whole
  // components ("example.com/team"), or a wildcard host ("*.example.com").
  std::string Prefix;
  // The entry's own endpoint (its "location", "insecure" and
  // "pull-from-mirror" keys).
  sysregistriesv2::Endpoint Endpoint;
  // Mirrors in the order of preference.
  std::vector<sysregistriesv2::Endpoint> Mirrors;
  // Refuse all access.
  bool Blocked = false;
  // Use the mirrors only for references with a digest.
  bool MirrorByDigestOnly = false;

  // The places to try for ref, in order: the mirrors that apply (see
  // MirrorByDigestOnly and each mirror's PullFromMirror), then the entry's
  // own endpoint. Errors as for Endpoint::rewriteReference.
  // REQUIRES: ref != nullptr.
  Result<std::vector<PullSource>> PullSourcesFromReference(
      const std::shared_ptr<const ::imgferry::docker::reference::Named>& ref) const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// The decoded content of one file in the version 2 format. After loading,
// Registries are sorted by prefix, one entry per prefix.
struct V2RegistriesConf {
  std::vector<Registry> Registries;
  std::vector<std::string> UnqualifiedSearchRegistries;
  std::vector<std::string> CredentialHelpers;
  std::string ShortNameMode;
  // Short name to fully qualified name; an empty value cancels an alias of
  // an earlier file.
  std::map<std::string, std::string> Aliases;
};

// The three paths of one lookup and the key of the cache. An empty path
// means "none".
struct configWrapper {
  std::string configPath;
  std::string configDirPath;
  std::string userConfigDirPath;

  friend auto operator<=>(const configWrapper&, const configWrapper&) = default;
};

// The paths a lookup under sys (which may be null) uses:
// SystemRegistriesConfPath when set, else the per-user file when it exists
// (with SystemRegistriesConfDirPath, or else the per-user drop-in directory,
// and no other), else the system file under RootForImplicitAbsolutePaths; for
// those two, SystemRegistriesConfDirPath alone when set, else the system
// drop-in directory (under RootForImplicitAbsolutePaths) and the per-user one.
configWrapper newConfigWrapper(const types::SystemContext* sys);

// All configured registry entries, sorted by prefix. Fails when the
// configuration cannot be loaded.
Result<std::vector<Registry>> GetRegistries(const types::SystemContext* sys);

// The entry that governs the image name ref (a reference's Name(), without
// tag or digest): among the entries whose prefix matches, the one with the
// longest prefix text; none when nothing matches. Fails when the
// configuration cannot be loaded.
Result<std::optional<Registry>> FindRegistry(const types::SystemContext* sys, std::string_view ref);

// The registries searched for names without a domain, and the path of the
// file that set the list (empty when no file did).
struct UnqualifiedSearchRegistriesResult {
  std::vector<std::string> Registries;
  std::string Origin;
};
Result<UnqualifiedSearchRegistriesResult> UnqualifiedSearchRegistriesWithOrigin(
    const types::SystemContext* sys);
Result<std::vector<std::string>> UnqualifiedSearchRegistries(const types::SystemContext* sys);

// The credential helpers in the order they are consulted; never empty
// (AuthenticationFileHelper alone when nothing is configured).
Result<std::vector<std::string>> CredentialHelpers(const types::SystemContext* sys);

}  // namespace imgferry::pkg::sysregistriesv2
