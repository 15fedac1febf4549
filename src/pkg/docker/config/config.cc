/*
 * Finds, stores and removes registry logins across an ordered list of credential helpers, in which
 * the entry AuthenticationFileHelper stands for the credential files. A lookup asks the helpers in
 * turn and stops at the first non-empty login; within the files it also goes from one path to the
 * next. Edits first call prepareForEdit, which settles the helpers and the key to record, and
 * change files through a callback given to modifyFile, which does the reading and writing. Storing
 * ends at the first helper that accepts, while removal visits them all. Errors are collected per
 * helper and joined at the end.
 */
#include "pkg/docker/config/config.h"

#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "pkg/docker/config/config_internal.h"
#include "pkg/sysregistriesv2/system_registries_v2.h"

namespace imgferry::pkg::docker::config {

namespace {

namespace log = internal::log;
using sysregistriesv2::AuthenticationFileHelper;

// The default registry's names as credential files know them.
constexpr std::string_view kDefaultRegistryDomain = "docker.io";
constexpr std::string_view kDefaultRegistryAPIHost = "registry-1.docker.io";
constexpr std::string_view kDefaultRegistryIndexHost = "index.docker.io";
// The key under which prepareForEdit records docker.io in a Docker-compatible file.
// normalizeAuthFileKey reduces it to the index host, and normalizeRegistry maps docker.io to that
// same host, so a lookup finds it again.
constexpr std::string_view kDefaultRegistryIndexURL = "https://index.docker.io/v1/";

bool isEmpty(const types::DockerAuthConfig& c) {
  return c.Username.empty() && c.Password.empty() && c.IdentityToken.empty();
}

// One error for several: itself when alone, else all of them, one per line.
Error combined(std::vector<Error> errs) {
  if (errs.size() == 1) return std::move(errs.front());
  return Error::Join(std::move(errs), "\n");
}

// The decoded text is "user:password", split at the first colon, so "alice:a:b" gives the user
// alice and the password a:b. Text without a colon gives an empty result, not an error, so the
// lookup moves on; the log names the entry but not the text.
Result<types::DockerAuthConfig> decodeDockerAuth(const std::string& path, const std::string& key,
                                                 const dockerAuthConfig& conf) {
  ASSIGN_OR_RETURN(std::string decoded, internal::manifest::codec::Base64Decode(conf.Auth));
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    if (!decoded.empty()) {
      log::Warnf("Error parsing the \"auth\" field of a credential entry %q in %q, missing semicolon", key,
                 path);
    } else {
      log::Debugf(
          "Found an empty credential entry %q in %q (an unhandled credential helper marker?), moving on", key,
          path);
    }
    return types::DockerAuthConfig{};
  }
  std::string password = decoded.substr(colon + 1);
  // NUL bytes are trimmed from both ends of the password but kept inside it. If nothing else is
  // left, both searches return npos, and the explicit empty string avoids a substr call that would
  // throw.
  size_t first = password.find_first_not_of('\0');
  size_t last = password.find_last_not_of('\0');
  password = first == std::string::npos ? std::string() : password.substr(first, last - first + 1);
  return types::DockerAuthConfig{decoded.substr(0, colon), std::move(password), conf.IdentityToken};
}

// Credentials for key in one file.
Result<types::DockerAuthConfig> findCredentialsInFile(const Context& ctx, const std::string& key,
                                                      const std::string& registry, const authPath& path) {
  auto file = readJSONFile(path.path, path.legacyFormat);
  if (!file) return Errorf("reading JSON file %q: %w", path.path, file.error());
  // A helper entry takes precedence over the logins in the same file. It is looked up by registry,
  // not by the full key, and its answer is final for this file: "not found" gives an empty result
  // without a look at AuthConfigs.
  if (auto it = file->CredHelpers.find(registry); it != file->CredHelpers.end()) {
    log::Debugf("Looking up in credential helper %s based on credHelpers entry in %s", it->second, path.path);
    auto creds = getCredsFromCredHelper(ctx, it->second, registry);
    if (!creds && isCredentialsNotFound(creds.error())) {
      log::Debugf("Not logged in to %s with credential helper %s", registry, it->second);
      return types::DockerAuthConfig{};
    }
    return creds;
  }
  std::vector<std::string> keys =
      path.legacyFormat ? std::vector<std::string>{registry} : authKeysForKey(key);
  // The first key present decides, even if its login turns out empty; broader keys are not tried
  // after it.
  for (const auto& k : keys) {
    if (auto it = file->AuthConfigs.find(k); it != file->AuthConfigs.end())
      return decodeDockerAuth(path.path, k, it->second);
  }
  // Keys written as URLs ("https://registry/v1/") by older tools.
  std::string normalizedRegistry = normalizeRegistry(registry);
  for (const auto& [k, entry] : file->AuthConfigs) {
    if (normalizeAuthFileKey(k, path.legacyFormat) == normalizedRegistry)
      return decodeDockerAuth(path.path, k, entry);
  }
  log::Debugf("No credentials matching %s found in %s", key, path.path);
  return types::DockerAuthConfig{};
}

struct lookupResult {
  types::DockerAuthConfig creds;
  std::string path;  // the file they came from, if any
};

Result<lookupResult> getCredentialsFromAuthFiles(const Context& ctx, const types::SystemContext* sys,
                                                 const std::string& key, const std::string& registry) {
  for (const auto& path : getAuthFilePaths(sys, authEnvironment::current())) {
    // An error in one file ends the search, so a broken file is reported rather than passed over
    // in favour of a later one. Only an empty result moves on.
    ASSIGN_OR_RETURN(auto creds, findCredentialsInFile(ctx, key, registry, path));
    if (!isEmpty(creds)) return lookupResult{std::move(creds), path.path};
  }
  return lookupResult{};
}

Result<types::DockerAuthConfig> getCredsFromHelper(const Context& ctx, const std::string& helper,
                                                   const std::string& registry) {
  auto creds = getCredsFromCredHelper(ctx, helper, registry);
  if (!creds && isCredentialsNotFound(creds.error())) {
    log::Debugf("Not logged in to %s with credential helper %s", registry, helper);
    return types::DockerAuthConfig{};
  }
  return creds;
}

// What an edit needs: the helpers to go through and the key as it is
// recorded.
struct editPlan {
  std::vector<std::string> helpers;
  std::string key;
  bool isNamespaced = false;
};

// Common start of the edits. Only RemoveAllAuthentication passes validate as false, with an empty
// key, and isNamespaced then stays false. Callers must go on with plan.key instead of their own
// key, since it may be rewritten here.
Result<editPlan> prepareForEdit(const types::SystemContext* sys, std::string_view key, bool validate) {
  editPlan plan{.key = std::string(key)};
  if (validate) {
    ASSIGN_OR_RETURN(plan.isNamespaced, validateKey(key));
  }
  if (sys && !sys->DockerCompatAuthFilePath.empty()) {
    if (!sys->AuthFilePath.empty())
      return Error("AuthFilePath and DockerCompatAuthFilePath can not be set simultaneously",
                   ErrorKind::InvalidArgument);
    if (plan.isNamespaced)
      return Errorf("Credentials cannot be recorded in Docker-compatible format with namespaced key %q", key)
          .WithKind(ErrorKind::Unsupported);
    if (key == kDefaultRegistryDomain) plan.key = std::string(kDefaultRegistryIndexURL);
    // The configured helper list is bypassed, so a Docker-compatible edit concerns this one file
    // and the helpers it names itself.
    plan.helpers = {std::string(AuthenticationFileHelper)};
    return plan;
  }
  ASSIGN_OR_RETURN(plan.helpers, sysregistriesv2::CredentialHelpers(sys));
  return plan;
}

Error namespacedKeyNotSupported(const std::string& helper) {
  return Errorf("namespaced key is not supported for credential helper %s", helper)
      .WithKind(ErrorKind::Unsupported);
}

}  // namespace

// ---- Keys ------------------------------------------------------------------------

Result<bool> validateKey(std::string_view key) {
  if (key.starts_with("http://") || key.starts_with("https://"))
    return Errorf("key %s contains http[s]:// prefix", key).WithKind(ErrorKind::InvalidArgument);
  if (key.find('@') != std::string_view::npos)
    return Errorf("key %s contains a '@' character", key).WithKind(ErrorKind::InvalidArgument);
  size_t slash = key.find('/');
  // A colon before the first slash introduces a port and is allowed. In "host:5000/ns" the slash
  // is at 9 and the colon at 4, so the key passes; in "host/ns:tag" they are at 4 and 7, so it is
  // refused.
  if (slash != std::string_view::npos && key.find(':', slash) != std::string_view::npos)
    return Errorf("key %s contains a ':' character after host[:port]", key)
        .WithKind(ErrorKind::InvalidArgument);
  return slash != std::string_view::npos;
}

// Goes from most to least specific: "host:5000/a/b" gives itself, then "host:5000/a", then
// "host:5000". findCredentialsInFile takes the first match, so this order lets a namespace login
// win over a registry-wide one.
std::vector<std::string> authKeysForKey(std::string_view key) {
  std::vector<std::string> keys{std::string(key)};
  for (size_t slash; (slash = key.rfind('/')) != std::string_view::npos;) {
    key = key.substr(0, slash);
    keys.emplace_back(key);
  }
  return keys;
}

std::string normalizeRegistry(std::string_view registry) {
  if (registry == kDefaultRegistryDomain || registry == kDefaultRegistryAPIHost)
    return std::string(kDefaultRegistryIndexHost);
  return std::string(registry);
}

std::string normalizeAuthFileKey(std::string_view key, bool legacyFormat) {
  std::string_view stripped = key;
  if (stripped.starts_with("http://")) stripped.remove_prefix(7);
  if (stripped.starts_with("https://")) stripped.remove_prefix(8);
  if (stripped.size() != key.size() || legacyFormat) stripped = stripped.substr(0, stripped.find('/'));
  return normalizeRegistry(stripped);
}

std::string registryOfKey(std::string_view key) { return std::string(key.substr(0, key.find('/'))); }

Error ErrNotLoggedIn() { return Error("not logged in", ErrorKind::NotLoggedIn); }

// ---- Lookups -----------------------------------------------------------------------

Result<types::DockerAuthConfig> GetCredentials(const Context& ctx, const types::SystemContext* sys,
                                               std::string_view keyView) {
  std::string key(keyView);
  RETURN_IF_ERROR(validateKey(key));
  // A login set in the context is returned for whatever registry is asked about, before helpers or
  // files are consulted.
  if (sys && sys->DockerAuthConfig) {
    log::Debugf("Returning credentials for %s from DockerAuthConfig", key);
    return *sys->DockerAuthConfig;
  }
  std::string registry = registryOfKey(key);
  ASSIGN_OR_RETURN(auto helpers, sysregistriesv2::CredentialHelpers(sys));
  std::vector<Error> errs;
  for (const auto& helper : helpers) {
    bool files = helper == AuthenticationFileHelper;
    Result<lookupResult> found = lookupResult{};
    if (files) {
      found = getCredentialsFromAuthFiles(ctx, sys, key, registry);
    } else if (auto creds = getCredsFromHelper(ctx, helper, registry)) {
      found = lookupResult{std::move(*creds), ""};
    } else {
      found = std::move(creds).error();
    }
    // An error does not end the search. Later helpers are still tried, and a login found there
    // makes the collected errors irrelevant; they are returned only if no helper had one.
    if (!found) {
      log::Debugf("Error looking up credentials for %s in credential helper %s: %v", files ? key : registry,
                  helper, found.error());
      errs.push_back(std::move(found).error());
      continue;
    }
    if (isEmpty(found->creds)) continue;
    std::string msg =
        internal::gofmt::Sprintf("Found credentials for %s in credential helper %s", key, helper);
    if (!found->path.empty()) msg += " in file " + found->path;
    log::Write(log::Level::Debug, msg);
    return std::move(found->creds);
  }
  if (!errs.empty()) return combined(std::move(errs));
  log::Debugf("No credentials for %s found", key);
  return types::DockerAuthConfig{};
}

Result<types::DockerAuthConfig> GetCredentialsForRef(const Context& ctx, const types::SystemContext* sys,
                                                     const ::imgferry::docker::reference::Named& ref) {
  return GetCredentials(ctx, sys, ref.Name());
}

// ---- Edits ---------------------------------------------------------------------------

Result<std::string> SetCredentials(const Context& ctx, const types::SystemContext* sys, std::string_view key,
                                   std::string_view username, std::string_view password) {
  ASSIGN_OR_RETURN(editPlan plan, prepareForEdit(sys, key, true));
  std::vector<Error> errs;
  // Stops at the first helper that accepts the login. Errors from earlier ones are then only
  // logged.
  for (const auto& helper : plan.helpers) {
    Result<std::string> stored = std::string();
    if (helper == AuthenticationFileHelper) {
      stored = modifyFile(sys, [&](dockerConfigFile& conf) -> Result<editResult> {
        // The file may hand this registry to a helper. The login then goes there and changed is
        // false, so the password is not written to the file. If the helper fails, so does
        // modifyFile, and the loop moves on.
        if (auto it = conf.CredHelpers.find(plan.key); it != conf.CredHelpers.end()) {
          if (plan.isNamespaced) return namespacedKeyNotSupported(it->second);
          RETURN_IF_ERROR(setCredsInCredHelper(ctx, it->second, plan.key, username, password));
          return editResult{false, "credential helper: " + it->second};
        }
        std::string creds = std::string(username) + ":" + std::string(password);
        // The whole entry is replaced, so an identity token from an earlier login is dropped.
        conf.AuthConfigs[plan.key] = dockerAuthConfig{internal::manifest::codec::Base64Encode(creds), ""};
        return editResult{true, ""};
      });
    } else if (plan.isNamespaced) {
      stored = namespacedKeyNotSupported(helper);
    } else {
      auto r = setCredsInCredHelper(ctx, helper, plan.key, username, password);
      if (r) {
        stored = "credential helper: " + helper;
      } else {
        stored = std::move(r).error();
      }
    }
    if (!stored) {
      log::Debugf("Error storing credentials for %s in credential helper %s: %v", plan.key, helper,
                  stored.error());
      errs.push_back(std::move(stored).error());
      continue;
    }
    log::Debugf("Stored credentials for %s in credential helper %s", plan.key, helper);
    return stored;
  }
  return combined(std::move(errs));
}

Result<> RemoveAuthentication(const Context& ctx, const types::SystemContext* sys, std::string_view key) {
  ASSIGN_OR_RETURN(editPlan plan, prepareForEdit(sys, key, true));
  bool isLoggedIn = false;
  std::vector<Error> errs;
  auto removeFromCredHelper = [&](const std::string& helper) {
    // SetCredentials makes this an error. Here the helper is just skipped, since it could not have
    // been given a namespaced key, and the files are still edited.
    if (plan.isNamespaced) {
      log::Debugf(
          "Not removing credentials because namespaced keys are not supported for the credential helper: %s",
          helper);
      return;
    }
    auto r = deleteCredsFromCredHelper(ctx, helper, plan.key);
    if (r) {
      log::Debugf("Credentials for %q were deleted from credential helper %s", plan.key, helper);
      isLoggedIn = true;
    } else if (isCredentialsNotFound(r.error())) {
      log::Debugf("Not logged in to %s with credential helper %s", plan.key, helper);
    } else {
      errs.push_back(
          Errorf("removing credentials for %s from credential helper %s: %w", plan.key, helper, r.error()));
    }
  };
  for (const auto& helper : plan.helpers) {
    if (helper != AuthenticationFileHelper) {
      removeFromCredHelper(helper);
      continue;
    }
    auto edited = modifyFile(sys, [&](dockerConfigFile& conf) -> Result<editResult> {
      // The login is removed from the helper and from the file, as it may be in both. The helper
      // entry itself stays, so later logins still go to that helper.
      if (auto it = conf.CredHelpers.find(plan.key); it != conf.CredHelpers.end())
        removeFromCredHelper(it->second);
      if (conf.AuthConfigs.erase(plan.key) > 0) isLoggedIn = true;
      // A failure anywhere so far keeps the file as it is, so that a retry
      // finds the same state.
      if (!errs.empty()) return combined(errs);
      return editResult{true, ""};
    });
    if (!edited) errs.push_back(std::move(edited).error());
  }
  if (!errs.empty()) return combined(std::move(errs));
  // Reached only without errors: a failure is reported even when another place did give up its
  // login, and "not logged in" means that no place had one.
  if (!isLoggedIn) return ErrNotLoggedIn();
  return Ok();
}

namespace {

// Erases a helper's credentials for registry; a helper that holds none has
// nothing to remove, which is no failure when everything goes.
Result<> eraseIfStored(const Context& ctx, const std::string& helper, const std::string& registry) {
  auto r = deleteCredsFromCredHelper(ctx, helper, registry);
  if (!r && isCredentialsNotFound(r.error())) return Ok();
  return r;
}

}  // namespace

Result<> RemoveAllAuthentication(const Context& ctx, const types::SystemContext* sys) {
  ASSIGN_OR_RETURN(editPlan plan, prepareForEdit(sys, "", false));
  std::vector<Error> errs;
  for (const auto& helper : plan.helpers) {
    Result<> removed = Ok();
    if (helper == AuthenticationFileHelper) {
      auto edited = modifyFile(sys, [&](dockerConfigFile& conf) -> Result<editResult> {
        // A failing helper ends the callback before the file is written, so its helper entries
        // survive for a retry. Helpers already cleared by then count as done, because
        // eraseIfStored accepts "not found".
        for (const auto& [registry, credHelper] : conf.CredHelpers)
          RETURN_IF_ERROR(eraseIfStored(ctx, credHelper, registry));
        conf.AuthConfigs.clear();
        conf.CredHelpers.clear();
        return editResult{true, ""};
      });
      if (!edited) removed = std::move(edited).error();
    } else {
      auto listed = listCredsInCredHelper(ctx, helper);
      if (!listed) {
        // A configured helper whose program is not installed is skipped, so it cannot make the
        // whole removal fail.
        if (isHelperProgramMissing(listed.error())) continue;
        removed = std::move(listed).error();
      } else {
        for (const auto& [server, user] : *listed) {
          (void)user;
          // The first failure ends the work on this helper only; the outer loop records it and
          // goes on to the next.
          if (auto r = eraseIfStored(ctx, helper, server); !r) {
            removed = std::move(r).error();
            break;
          }
        }
      }
    }
    if (!removed) {
      log::Debugf("Error removing credentials from credential helper %s: %v", helper, removed.error());
      errs.push_back(std::move(removed).error());
      continue;
    }
    log::Debugf("All credentials removed from credential helper %s", helper);
  }
  if (!errs.empty()) return combined(std::move(errs));
  return Ok();
}

}  // namespace imgferry::pkg::docker::config
