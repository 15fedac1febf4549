// Credential files: where they are, reading them, and writing them back in
// one step.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/homedir/homedir.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/pathutil/pathutil.h"
#include "internal/tmpdir/tmpdir.h"
#include "pkg/docker/config/config_internal.h"

namespace imgferry::pkg::docker::config {

namespace {

namespace json = internal::json;
using internal::gofmt::Sprintf;
using internal::pathutil::JoinPath;

// Credential files are small; the cap keeps a wrong path from exhausting
// memory.
constexpr size_t kMaxAuthFileSize = 16 << 20;

std::mutex gTestEnvMu;
const authEnvironment* gTestEnv = nullptr;  // Protected by gTestEnvMu.

std::string getenvOrEmpty(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// The text of a JSON reader's complaint without the bit of input it may
// quote, which could be part of a password or token.
std::string withoutInputEcho(const Error& e) {
  std::string text = e.Text();
  // Everything from the marker on is cut, so a complaint such as "bad token; last read: abc"
  // leaves "bad token". A message without the marker passes unchanged.
  if (size_t at = text.find("; last read: "); at != std::string::npos) text.resize(at);
  return text;
}

// Names the type and never the value, so typeError can describe a bad member without printing a
// secret. The default branch catches nlohmann's integer, unsigned and float types.
std::string_view jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

Error typeError(std::string_view where, std::string_view want, const nlohmann::json& got) {
  return Error(Sprintf("%s must be %s, not %s", where, want, jsonKind(got)), ErrorKind::InvalidArgument);
}

// An absent field and an explicit null both give an empty string, so callers need no presence
// check. A value of another type is an error that names the entry and the field.
Result<std::string> getString(const nlohmann::json& obj, std::string_view where, const char* field) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return typeError(Sprintf("%s %q", where, field), "a string", *it);
  return it->get<std::string>();
}

// Serves both the "auths" member and a whole legacy file, which has the same shape at its top
// level. Null counts as no entries. One malformed entry fails the whole decode, so an edit stops
// there instead of writing the file back without it.
Result<std::map<std::string, dockerAuthConfig>> decodeAuths(const nlohmann::json& v) {
  std::map<std::string, dockerAuthConfig> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return typeError("the credentials", "an object", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string where = Sprintf("the entry %q", it.key());
    if (it->is_null()) {
      out[it.key()] = {};
      continue;
    }
    if (!it->is_object()) return typeError(where, "an object", *it);
    dockerAuthConfig entry;
    ASSIGN_OR_RETURN(entry.Auth, getString(*it, where, "auth"));
    ASSIGN_OR_RETURN(entry.IdentityToken, getString(*it, where, "identitytoken"));
    out[it.key()] = std::move(entry);
  }
  return out;
}

Result<std::map<std::string, std::string>> decodeCredHelpers(const nlohmann::json& v) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return typeError("\"credHelpers\"", "an object", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return typeError(Sprintf("the helper of %q", it.key()), "a string", *it);
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

// The "auths" and "credHelpers" members of a file's object (both may be
// absent); authsFormat and helpersFormat wrap a member that does not decode.
Result<dockerConfigFile> decodeMembers(const nlohmann::json& raw, const std::string& path,
                                       std::string_view authsFormat, std::string_view helpersFormat) {
  dockerConfigFile out;
  if (auto it = raw.find("auths"); it != raw.end()) {
    auto auths = decodeAuths(*it);
    if (!auths) return Errorf(authsFormat, path, auths.error());
    out.AuthConfigs = std::move(*auths);
  }
  if (auto it = raw.find("credHelpers"); it != raw.end()) {
    auto helpers = decodeCredHelpers(*it);
    if (!helpers) return Errorf(helpersFormat, path, helpers.error());
    out.CredHelpers = std::move(*helpers);
  }
  return out;
}

// The file's bytes, or nothing when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto file = internal::io::OpenFile(path);
  if (!file) {
    // Only ENOENT counts as "no file". Other failures, such as a permission error, are returned,
    // so an unreadable file is not mistaken for an empty one and then overwritten by an edit.
    const auto* d = file.error().As<internal::errors::SystemErrorDetail>();
    if (d && d->Errno == ENOENT) return std::optional<std::string>();
    return file.error();
  }
  ASSIGN_OR_RETURN(std::string data, internal::io::ReadAll(**file, kMaxAuthFileSize), "reading " + path);
  return std::optional<std::string>(std::move(data));
}

Result<nlohmann::json> parseObject(const std::string& path, const std::string& data) {
  auto parsed = json::ParseUnordered(data);
  if (!parsed)
    return Errorf("unmarshaling JSON at %q: %w", path,
                  Error(withoutInputEcho(parsed.error()), ErrorKind::Syntax));
  // Callers index the result by name, and nlohmann throws when an array or a scalar is indexed
  // with a string key, so other kinds of document are refused here.
  if (!parsed->is_object())
    return Errorf("unmarshaling JSON at %q: %w", path, typeError("the document", "an object", *parsed));
  return std::move(*parsed);
}

json::Value encodeAuths(const std::map<std::string, dockerAuthConfig>& auths) {
  json::Value out = json::Value::object();
  for (const auto& [key, entry] : auths) {
    json::Value e = json::Value::object();
    // Empty fields are left out, so an entry with neither field is written as an empty object and
    // keeps its key.
    if (!entry.Auth.empty()) e["auth"] = entry.Auth;
    if (!entry.IdentityToken.empty()) e["identitytoken"] = entry.IdentityToken;
    out[key] = std::move(e);
  }
  return out;
}

std::string encodeIndented(const json::Value& v) { return json::MarshalIndent(v, "", "\t"); }

Result<> createParentDirectory(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return Ok();
  std::error_code ec;
  // Each directory that has to be made is private to the user: it will hold
  // credentials.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of the root is the root itself, so without this the loop would not end if even
    // the root was reported as not existing.
    if (p == p.parent_path()) break;
  }
  // Reverse order makes parents before children, since mkdir creates one level only. EEXIST is
  // accepted because another process may have made the directory after the check above.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return internal::errors::PosixError("mkdir " + it->string(), errno);
  }
  return Ok();
}

// Runs an editor on the primary credential file and returns where the change went. The path is
// settled first, then the directory made, the file read and the editor called; the file is
// replaced only if the editor reports a change. An error before the write leaves the file
// untouched.
Result<std::string> modifyJSON(const types::SystemContext* sys, const fileEditor& editor) {
  ASSIGN_OR_RETURN(primaryAuthFile primary, getPathToAuthWithOS(sys, authEnvironment::current()));
  const std::string& path = primary.path.path;
  // Legacy files can be read, but encodeConfigFile writes only the "auths" layout, so an edit is
  // refused before anything is created.
  if (primary.path.legacyFormat) return Errorf("writes to %s using legacy format are not supported", path);
  RETURN_IF_ERROR(createParentDirectory(path));
  auto auths = readJSONFile(path, false);
  if (!auths) return Errorf("reading JSON file %q: %w", path, auths.error());
  auto edited = editor(*auths);
  if (!edited) return Errorf("updating %q: %w", path, edited.error());
  if (edited->changed) {
    auto written = internal::tmpdir::ReplaceFile(path, encodeConfigFile(*auths), 0600);
    if (!written) return Errorf("writing to file %q: %w", path, written.error());
  }
  // A non-empty description, such as "credential helper: name", replaces the path as the place
  // reported to the caller.
  if (!edited->description.empty()) return edited->description;
  return path;
}

// Same flow as modifyJSON, but it keeps the parsed document and changes one member in it, where
// modifyJSON rebuilds the file from the decoded struct. The path comes straight from the context,
// so getPathToAuthWithOS is not involved.
Result<std::string> modifyDockerConfigJSON(const types::SystemContext* sys, const fileEditor& editor) {
  if (sys == nullptr || sys->DockerCompatAuthFilePath.empty())
    return Error("internal error: modifyDockerConfigJSON called with DockerCompatAuthFilePath not set",
                 ErrorKind::Internal);
  const std::string& path = sys->DockerCompatAuthFilePath;
  RETURN_IF_ERROR(createParentDirectory(path));
  ASSIGN_OR_RETURN(auto data, readFileIfExists(path));
  nlohmann::json raw = nlohmann::json::object();
  if (data) {
    ASSIGN_OR_RETURN(raw, parseObject(path, *data));
  }
  // Both members are decoded although only "auths" is written back, because the editors look in
  // CredHelpers to see whether a helper owns the registry.
  ASSIGN_OR_RETURN(dockerConfigFile conf, decodeMembers(raw, path, "unmarshaling \"auths\" in JSON at %q: %w",
                                                        "unmarshaling \"credHelpers\" in JSON at %q: %w"));
  auto edited = editor(conf);
  if (!edited) return Errorf("updating %q: %w", path, edited.error());
  if (edited->changed) {
    // Only "auths" is ours; every other key stays as the other tools wrote it.
    raw["auths"] = nlohmann::json(encodeAuths(conf.AuthConfigs));
    auto written = internal::tmpdir::ReplaceFile(path, encodeIndented(json::Value(raw)), 0600);
    if (!written) return Errorf("writing to file %q: %w", path, written.error());
  }
  if (!edited->description.empty()) return edited->description;
  return path;
}

}  // namespace

authEnvironment authEnvironment::current() {
  {
    // The lock covers the pointer test and the copy. The caller gets its own snapshot, which a
    // later override does not change.
    std::lock_guard lock(gTestEnvMu);
    if (gTestEnv) return *gTestEnv;
  }
  authEnvironment env;
  env.home = internal::homedir::Get();
  env.xdgRuntimeDir = getenvOrEmpty("XDG_RUNTIME_DIR");
  env.xdgConfigHome = getenvOrEmpty("XDG_CONFIG_HOME");
  env.dockerConfig = getenvOrEmpty("DOCKER_CONFIG");
  env.uid = ::getuid();
  return env;
}

// Stores the pointer without copying, so the object must stay alive until another call replaces
// it. Null brings back the real environment.
void setAuthEnvironmentForTesting(const authEnvironment* env) {
  std::lock_guard lock(gTestEnvMu);
  gTestEnv = env;
}

// Chooses the file that edits go to and lookups try first. Explicit paths in the context win, then
// the implicit root, then the runtime directory; for uid 1000 the last resort is
// /run/stowbox/1000/auth.json. The final flag is userSpecified: when it is true, getAuthFilePaths
// adds no other file.
Result<primaryAuthFile> getPathToAuthWithOS(const types::SystemContext* sys, const authEnvironment& env) {
  if (sys) {
    // prepareForEdit repeats this check, because modifyDockerConfigJSON takes its path without
    // coming through here.
    if (!sys->AuthFilePath.empty() && !sys->DockerCompatAuthFilePath.empty())
      return Error("AuthFilePath and DockerCompatAuthFilePath can not be set simultaneously",
                   ErrorKind::InvalidArgument);
    if (!sys->AuthFilePath.empty()) return primaryAuthFile{{sys->AuthFilePath, false}, true};
    if (!sys->DockerCompatAuthFilePath.empty())
      return primaryAuthFile{{sys->DockerCompatAuthFilePath, false}, true};
    if (!sys->LegacyFormatAuthFilePath.empty())
      return primaryAuthFile{{sys->LegacyFormatAuthFilePath, true}, true};
    if (!sys->RootForImplicitAbsolutePaths.empty())
      return primaryAuthFile{
          {JoinPath(sys->RootForImplicitAbsolutePaths, Sprintf("/run/stowbox/%d/auth.json", env.uid)), false},
          false};
  }
  if (!env.xdgRuntimeDir.empty()) {
    struct stat st;
    if (::stat(env.xdgRuntimeDir.c_str(), &st) != 0 && errno == ENOENT) {
      // The runtime directory is where the user's credentials live; a
      // missing one usually means a wrong environment, not "no credentials".
      return Errorf(
          "%q directory set by $XDG_RUNTIME_DIR does not exist. Either create the directory or unset "
          "$XDG_RUNTIME_DIR.: %w",
          env.xdgRuntimeDir, internal::errors::PosixError("stat " + env.xdgRuntimeDir, ENOENT));
    }
    return primaryAuthFile{{JoinPath(env.xdgRuntimeDir, "stowbox/auth.json"), false}, false};
  }
  return primaryAuthFile{{Sprintf("/run/stowbox/%d/auth.json", env.uid), false}, false};
}

// Lists the files in search order; the first that yields a login wins. For uid 1000, home /home/u
// and no variables set, that is /run/stowbox/1000/auth.json, /home/u/.config/stowbox/auth.json,
// /home/u/.docker/config.json and /home/u/.dockercfg.
std::vector<authPath> getAuthFilePaths(const types::SystemContext* sys, const authEnvironment& env) {
  std::vector<authPath> paths;
  auto primary = getPathToAuthWithOS(sys, env);
  // A failure to settle the primary path is only logged here, so a lookup can go on with the other
  // files, whereas modifyJSON stops on the same error.
  if (primary) {
    paths.push_back(primary->path);
    if (primary->userSpecified) return paths;
  } else {
    internal::log::Warnf("%v: Trying to pull image in the event that it is a public image.", primary.error());
  }
  std::string configHome = env.xdgConfigHome.empty() ? JoinPath(env.home, ".config") : env.xdgConfigHome;
  paths.push_back({JoinPath(configHome, "stowbox/auth.json"), false});
  if (!env.dockerConfig.empty()) {
    paths.push_back({JoinPath(env.dockerConfig, "config.json"), false});
  } else {
    paths.push_back({JoinPath(env.home, ".docker/config.json"), false});
  }
  paths.push_back({JoinPath(env.home, ".dockercfg"), true});
  return paths;
}

Result<dockerConfigFile> readJSONFile(const std::string& path, bool legacyFormat) {
  dockerConfigFile out;
  ASSIGN_OR_RETURN(auto data, readFileIfExists(path));
  if (!data) return out;
  ASSIGN_OR_RETURN(nlohmann::json raw, parseObject(path, *data));
  // In a legacy file the whole document is the map of logins, with no place for helpers, so
  // CredHelpers stays empty.
  if (legacyFormat) {
    auto auths = decodeAuths(raw);
    if (!auths) return Errorf("unmarshaling JSON at %q: %w", path, auths.error());
    out.AuthConfigs = std::move(*auths);
    return out;
  }
  return decodeMembers(raw, path, "unmarshaling JSON at %q: %w", "unmarshaling JSON at %q: %w");
}

std::string encodeConfigFile(const dockerConfigFile& file) {
  json::Value v = json::Value::object();
  // "auths" is written even when it is empty, whereas "credHelpers" appears only when it has
  // entries.
  v["auths"] = encodeAuths(file.AuthConfigs);
  if (!file.CredHelpers.empty()) {
    json::Value helpers = json::Value::object();
    for (const auto& [registry, helper] : file.CredHelpers) helpers[registry] = helper;
    v["credHelpers"] = std::move(helpers);
  }
  return encodeIndented(v);
}

Result<std::string> modifyFile(const types::SystemContext* sys, const fileEditor& editor) {
  // Must agree with prepareForEdit, which tests the same field: the key prepared there has to suit
  // the file edited here.
  if (sys && !sys->DockerCompatAuthFilePath.empty()) return modifyDockerConfigJSON(sys, editor);
  return modifyJSON(sys, editor);
}

}  // namespace imgferry::pkg::docker::config
