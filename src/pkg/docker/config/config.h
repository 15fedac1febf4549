// The credential store: the user name and password (or identity token) to
// use for a registry, and recording or removing them for login and logout.
//
// Credentials live in JSON credential files or in external credential helper
// programs ("docker-credential-" + name, run without a shell). The helpers
// are consulted in the order of the registries configuration's
// "credential-helpers" list (sysregistriesv2::CredentialHelpers), where the
// name sysregistriesv2::AuthenticationFileHelper ("stowbox-auth.json") stands
// for the credential files. Files are read in this order (the first one can
// be chosen by the user, and then it is the only one):
//
//   1. SystemContext AuthFilePath, DockerCompatAuthFilePath or
//      LegacyFormatAuthFilePath; else $XDG_RUNTIME_DIR/stowbox/auth.json; else
//      /run/stowbox/<uid>/auth.json (under RootForImplicitAbsolutePaths)
//   2. ${XDG_CONFIG_HOME:-~/.config}/stowbox/auth.json
//   3. ${DOCKER_CONFIG:-~/.docker}/config.json
//   4. ~/.dockercfg (the legacy format)
//
// Writes go to the first file only, through a temporary file created with
// mode 0600 and renamed over the old one. A Docker-compatible file
// (DockerCompatAuthFilePath) keeps all its other top-level keys.
//
// Keys are a registry ("host[:port]") or a namespaced key ("host/path", a
// repository or a prefix of one); a lookup of "host/a/b" also finds entries
// for "host/a" and "host".
//
// No secret (password, identity token, helper output) is ever written to a
// log line or put into an error text. Each operation takes the command's
// context: a credential helper that hangs is killed when the context ends.
// All functions are safe to call from several threads; concurrent writers
// of one file do not lock it (the last rename wins).
#pragma once

#include <string>
#include <string_view>

#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::pkg::docker::config {

// The error of RemoveAuthentication when no credentials were found: text "not
// logged in", ErrorKind::NotLoggedIn (test with err.Is(ErrorKind::NotLoggedIn)).
Error ErrNotLoggedIn();

// The credentials for key, or an empty record when none are stored. When sys
// has DockerAuthConfig, that is returned without consulting anything.
// Helpers are tried in order; a failing one is skipped (and logged at debug
// level). Fails when the key is malformed ("key %s contains http[s]://
// prefix", "key %s contains a '@' character", "key %s contains a ':'
// character after host[:port]"), when the registries configuration cannot be
// loaded, or when nothing was found and at least one helper failed (all
// their errors together).
Result<types::DockerAuthConfig> GetCredentials(const Context& ctx, const types::SystemContext* sys,
                                               std::string_view key);

// GetCredentials for the repository of ref (its Name(): domain and path).
Result<types::DockerAuthConfig> GetCredentialsForRef(const Context& ctx, const types::SystemContext* sys,
                                                     const ::imgferry::docker::reference::Named& ref);

// Stores username and password for key in the first helper that accepts
// them. Returns where they went: the credential file's path, or
// "credential helper: " and the helper's name. When every helper fails, all
// their errors together. A namespaced key cannot go to an external helper
// ("namespaced key is not supported for credential helper %s") or into a
// Docker-compatible file.
Result<std::string> SetCredentials(const Context& ctx, const types::SystemContext* sys, std::string_view key,
                                   std::string_view username, std::string_view password);

// Removes the credentials for key from every helper and the credential file.
// Fails with ErrNotLoggedIn() when none were stored anywhere, or with the
// collected errors of the helpers that failed.
Result<> RemoveAuthentication(const Context& ctx, const types::SystemContext* sys, std::string_view key);

// Removes all credentials: every entry of the credential file (and of the
// helpers its "credHelpers" names) and everything each external helper
// lists. A helper program that is not installed is skipped. Fails with the
// collected errors of the helpers that failed.
Result<> RemoveAllAuthentication(const Context& ctx, const types::SystemContext* sys);

}  // namespace imgferry::pkg::docker::config
