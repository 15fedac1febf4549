/*
 * Loads registry configuration from a main file and its drop-in files, and answers which registry
 * entry applies to an image reference and which endpoints to pull from. A query computes the set
 * of paths for its context, looks that set up in a process-wide cache guarded by a mutex, and on a
 * miss reads, validates and merges the files. Both the older and the newer format end up as the
 * same record, which is checked file by file before merging. Later files override earlier ones,
 * and defaults are filled in only after the last merge. Cached results are immutable and shared,
 * while the public queries hand out copies.
 */
#include "pkg/sysregistriesv2/system_registries_v2.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/homedir/homedir.h"
#include "internal/io/io.h"
#include "internal/log/log.h"
#include "internal/pathutil/pathutil.h"
#include "pkg/sysregistriesv2/system_registries_v2_internal.h"

namespace imgferry::pkg::sysregistriesv2 {

namespace {

namespace reference = docker::reference;
using internal::errors::SystemErrorDetail;
using internal::pathutil::JoinPath;
using internal::pathutil::UnderRoot;

constexpr std::string_view kSystemRegistriesConfPath = "/etc/stowbox/registries.conf";
constexpr std::string_view kSystemRegistriesConfDirPath = "/etc/stowbox/registries.conf.d";
constexpr std::string_view kUserRegistriesFile = ".config/stowbox/registries.conf";
constexpr std::string_view kUserRegistriesDir = ".config/stowbox/registries.conf.d";
// Shown in the messages about wildcard prefixes.
constexpr std::string_view kWildcardExample = "*.example.com";
// Configuration files are a few kilobytes; the cap only keeps a wrong path
// (a device, a huge file) from exhausting memory.
constexpr size_t kMaxConfigFileSize = 16 << 20;

// The message is stored twice, as the error text and inside an InvalidRegistries detail, so that
// callers can recognise this kind of failure by type and not by its wording.
Error invalidRegistries(std::string msg) {
  auto detail = std::make_shared<InvalidRegistries>(msg);
  return Error(std::move(msg), ErrorKind::InvalidArgument).WithDetail(std::move(detail));
}

// Removes trailing "/" and refuses URI schemes.
Result<std::string> parseLocation(std::string_view input) {
  // All trailing slashes go, so "example.com/ns//" becomes "example.com/ns" and "/" becomes empty.
  // Callers therefore test for an unset location after this call, not before it.
  std::string_view trimmed = input;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
    return invalidRegistries(
        Errorf("invalid location '%s': URI schemes are not supported", std::string(input)).Text());
  return std::string(trimmed);
}

// The test is on the dynamic type, so a reference that has both a tag and a digest counts as
// digested.
bool isDigested(const reference::Named& ref) {
  return dynamic_cast<const reference::Digested*>(&ref) != nullptr;
}

std::string dumpList(const std::vector<std::string>& v) { return internal::gofmt::Sprintf("%q", v); }

// The decoded record, for the message that refuses a file mixing both
// formats.
std::string dumpConfig(const tomlConfig& c) {
  std::string out = "{unqualified-search-registries: " + dumpList(c.V2.UnqualifiedSearchRegistries);
  out += ", credential-helpers: " + dumpList(c.V2.CredentialHelpers);
  out += ", short-name-mode: " + internal::gofmt::Quote(c.V2.ShortNameMode);
  out += ", aliases: {";
  bool first = true;
  for (const auto& [k, v] : c.V2.Aliases) {
    if (!first) out += ", ";
    first = false;
    out += internal::gofmt::Quote(k) + ": " + internal::gofmt::Quote(v);
  }
  out += "}, registry: [";
  for (size_t i = 0; i < c.V2.Registries.size(); ++i) {
    const auto& r = c.V2.Registries[i];
    if (i) out += ", ";
    out += internal::gofmt::Sprintf("{prefix: %q, location: %q, insecure: %t, blocked: %t, mirrors: %d}",
                                    r.Prefix, r.Endpoint.Location, r.Endpoint.Insecure, r.Blocked,
                                    r.Mirrors.size());
  }
  const auto& v1 = c.V1.V1TOMLConfig;
  out += "], registries: {search: " + dumpList(v1.Search.Registries);
  out += ", insecure: " + dumpList(v1.Insecure.Registries);
  out += ", block: " + dumpList(v1.Block.Registries) + "}}";
  return out;
}

// Matching is exact and case-sensitive, and an empty string is an error, so the caller has to skip
// an unset mode before calling.
Result<types::ShortNameMode> parseShortNameMode(const std::string& mode) {
  if (mode == "disabled") return types::ShortNameModeDisabled;
  if (mode == "permissive") return types::ShortNameModePermissive;
  if (mode == "enforcing") return types::ShortNameModeEnforcing;
  return Errorf("invalid short-name mode: %q", mode);
}

Result<std::string> readConfigFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto file, internal::io::OpenFile(path));
  return internal::io::ReadAll(*file, kMaxConfigFileSize);
}

// Protects gConfigCache.
std::mutex gConfigCacheMu;
// The map is allocated once and not destroyed, which keeps it usable while other static objects
// are torn down at exit. Keys are the paths, not the file contents, so editing a file does not by
// itself make an existing entry miss.
std::map<configWrapper, std::shared_ptr<const parsedConfig>>& configCache() {
  static auto* cache = new std::map<configWrapper, std::shared_ptr<const parsedConfig>>();
  return *cache;
}

// Only ENOENT counts. Other failures, such as a denied permission, must not pass for a missing
// file.
bool isNotExist(const Error& e) {
  const auto* d = e.As<SystemErrorDetail>();
  return d != nullptr && d->Errno == ENOENT;
}

// Holds the cache mutex during the whole load, so loads run one at a time. The mutex is not
// recursive: the caller must have released it. If two threads miss on the same key, the second
// loads again and replaces the entry, while results already handed out stay alive through their
// shared pointers.
Result<std::shared_ptr<const parsedConfig>> tryUpdatingCache(const types::SystemContext* sys,
                                                             const configWrapper& wrapper) {
  std::lock_guard lock(gConfigCacheMu);
  parsedConfig config;
  auto main = loadConfigFile(wrapper.configPath, false);
  // A missing main file is accepted when the caller named no path; the merge then starts from an
  // empty configuration. A path that was asked for explicitly has to exist.
  if (main) {
    config = std::move(main->config);
  } else if (!(isNotExist(main.error()) && (sys == nullptr || sys->SystemRegistriesConfPath.empty()))) {
    return Errorf("loading registries configuration %q: %w", wrapper.configPath, main.error());
  }
  ASSIGN_OR_RETURN(auto dropIns, dropInConfigs(wrapper));
  for (const auto& path : dropIns) {
    auto dropIn = loadConfigFile(path, true);
    if (!dropIn) return Errorf("loading drop-in registries configuration %q: %w", path, dropIn.error());
    updateWithConfigurationFrom(config, *dropIn);
  }
  // Until here ShortNameModeInvalid stands for "not set". Filling in the default for each file
  // instead would let a drop-in that says nothing about the mode override an earlier choice.
  if (config.shortNameMode == types::ShortNameModeInvalid)
    config.shortNameMode = types::ShortNameModePermissive;
  // The test is for emptiness, so a list that was written out as empty gets the default helper
  // too.
  if (config.partialV2.CredentialHelpers.empty())
    config.partialV2.CredentialHelpers = {std::string(AuthenticationFileHelper)};
  auto stored = std::make_shared<const parsedConfig>(std::move(config));
  configCache()[wrapper] = stored;
  return stored;
}

}  // namespace

// ---- Endpoints and entries ---------------------------------------------------

Result<std::shared_ptr<const reference::Named>> Endpoint::rewriteReference(
    const std::shared_ptr<const reference::Named>& ref, std::string_view prefix) const {
  // Replaces the matched part of the reference with Location. With prefix "example.com/ns",
  // Location "mirror.local/x" and "example.com/ns/img:1", the match length is 14 and the result is
  // "mirror.local/x/img:1". For a wildcard the matched part includes the subdomain:
  // "*.example.com" with Location "mirror.local" turns "a.example.com/img" into
  // "mirror.local/img".
  std::string refString = ref->String();
  std::ptrdiff_t prefixLen = refMatchingPrefix(refString, prefix);
  if (prefixLen == -1)
    return Errorf("invalid prefix '%v' for reference '%v'", std::string(prefix), refString);
  // Without a location there is nothing to substitute. That is legal for a wildcard entry, whose
  // matches keep their own host.
  if (Location.empty()) {
    if (prefix.starts_with("*.")) return ref;
    return Errorf("invalid prefix '%v' for empty location, should be in the format: %s", std::string(prefix),
                  kWildcardExample);
  }
  std::string newNamedRef = Location + refString.substr(static_cast<size_t>(prefixLen));
  // Parsing the joined text again catches a location that does not form a valid reference together
  // with the remainder.
  auto newParsed = reference::ParseNormalizedNamed(newNamedRef);
  if (!newParsed) return Errorf("rewriting reference: %w", newParsed.error());
  return *newParsed;
}

Result<std::vector<PullSource>> Registry::PullSourcesFromReference(
    const std::shared_ptr<const reference::Named>& ref) const {
  // Sources come out in the order to try them: eligible mirrors as configured, then the registry's
  // own endpoint. The result has at least that one element on success.
  bool digested = isDigested(*ref);
  // The type needs its namespace here because the member `Endpoint` hides it. The pointers refer
  // into this Registry and are used only within the call.
  std::vector<const sysregistriesv2::Endpoint*> endpoints;
  if (MirrorByDigestOnly) {
    if (digested)
      for (const auto& m : Mirrors) endpoints.push_back(&m);
  } else {
    // A mirror whose setting is neither digest-only nor tag-only, including an unset one, serves
    // both kinds of reference.
    for (const auto& m : Mirrors) {
      if (!digested && m.PullFromMirror == PullFromMirrorDigestOnly) continue;
      if (digested && m.PullFromMirror == PullFromMirrorTagOnly) continue;
      endpoints.push_back(&m);
    }
  }
  endpoints.push_back(&Endpoint);
  std::vector<PullSource> sources;
  for (const auto* ep : endpoints) {
    // One endpoint that cannot be rewritten fails the whole call, even if other sources were
    // already built.
    ASSIGN_OR_RETURN(auto rewritten, ep->rewriteReference(ref, Prefix));
    sources.push_back(PullSource{*ep, std::move(rewritten)});
  }
  return sources;
}

// ---- Matching ----------------------------------------------------------------

namespace {
// Keeps a prefix from matching in the middle of a name: "example.com/foo" must not match
// "example.com/foobar". `at` may equal the size of `ref`, which is why that comparison comes
// before the indexing; a larger value is not allowed.
bool endsComponent(std::string_view ref, size_t at) {
  return at == ref.size() || ref[at] == '/' || ref[at] == ':' || ref[at] == '@';
}
}  // namespace

// Returns the end of the matched host part, subdomains included, or -1. For "*.example.com" and
// "a.b.example.com/img", ".example.com" is found at 3 and is 12 long, giving 15. The leading dot
// stays in the search, so plain "example.com/img" does not match.
std::ptrdiff_t refMatchingSubdomainPrefix(std::string_view ref, std::string_view prefix) {
  std::string_view domain = prefix.substr(1);  // from the first "." on
  size_t index = ref.find(domain);
  if (index == std::string_view::npos) return -1;
  // A slash before the match means that the text was found in the repository path and not in the
  // host.
  if (ref.substr(0, index).find('/') != std::string_view::npos) return -1;
  size_t end = index + domain.size();
  if (!endsComponent(ref, end)) return -1;
  return static_cast<std::ptrdiff_t>(end);
}

// Returns how many characters of `ref` the prefix covers, or -1. For a wildcard this differs from
// the length of the prefix text, so callers that cut the reference must use the returned value.
std::ptrdiff_t refMatchingPrefix(std::string_view ref, std::string_view prefix) {
  if (prefix.starts_with("*.")) return refMatchingSubdomainPrefix(ref, prefix);
  if (!ref.starts_with(prefix)) return -1;
  if (!endsComponent(ref, prefix.size())) return -1;
  return static_cast<std::ptrdiff_t>(prefix.size());
}

// Picks the matching entry with the longest prefix and returns a copy. For "a.example.com/ns/img",
// "a.example.com/ns" (16 characters) beats "*.example.com" (13). The comparison is strict, so of
// two equally long matches the earlier one in the list stays.
std::optional<Registry> findRegistryWithParsedConfig(const parsedConfig& config, std::string_view ref) {
  const Registry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& reg : config.partialV2.Registries) {
    if (refMatchingPrefix(ref, reg.Prefix) == -1) continue;
    // The prefix text counts (for a wildcard, "*." included), not the
    // length of the matched part.
    if (best == nullptr || reg.Prefix.size() > bestLen) {
      best = &reg;
      bestLen = reg.Prefix.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// ---- Loading -----------------------------------------------------------------

Result<V2RegistriesConf> ConvertToV2(const V1RegistriesConf& config) {
  V2RegistriesConf out;
  // Maps a cleaned location to its index in `out.Registries`. Indexes are stored because push_back
  // may move the elements.
  std::map<std::string, size_t> byLocation;
  auto getRegistry = [&](const std::string& location) -> Result<Registry*> {
    ASSIGN_OR_RETURN(std::string loc, parseLocation(location));
    auto it = byLocation.find(loc);
    if (it == byLocation.end()) {
      Registry reg;
      reg.Prefix = loc;
      reg.Endpoint.Location = loc;
      out.Registries.push_back(std::move(reg));
      it = byLocation.emplace(loc, out.Registries.size() - 1).first;
    }
    // This pointer is good only until the next getRegistry call, which may grow the vector.
    return &out.Registries[it->second];
  };
  const auto& v1 = config.V1TOMLConfig;
  // Both loops go through getRegistry, so a location listed as blocked and as insecure yields one
  // entry with both flags set.
  for (const auto& b : v1.Block.Registries) {
    ASSIGN_OR_RETURN(Registry * reg, getRegistry(b));
    reg->Blocked = true;
  }
  for (const auto& i : v1.Insecure.Registries) {
    ASSIGN_OR_RETURN(Registry * reg, getRegistry(i));
    reg->Endpoint.Insecure = true;
  }
  out.UnqualifiedSearchRegistries = v1.Search.Registries;
  return out;
}

// Normalizes and validates the record in place. The order matters: locations and prefixes are
// cleaned first, conflicts are compared on the cleaned values, and duplicates are dropped last. On
// an error the record may be left partly rewritten, so it should not be used then.
Result<> postProcessRegistries(V2RegistriesConf& config) {
  std::map<std::string, std::vector<size_t>> regMap;
  for (size_t i = 0; i < config.Registries.size(); ++i) {
    Registry& reg = config.Registries[i];
    ASSIGN_OR_RETURN(reg.Endpoint.Location, parseLocation(reg.Endpoint.Location));
    if (!reg.Prefix.empty()) {
      ASSIGN_OR_RETURN(reg.Prefix, parseLocation(reg.Prefix));
      // A location may be left out only for a wildcard prefix, since rewriting a reference has no
      // substitute text otherwise.
      if (reg.Endpoint.Location.empty() && !reg.Prefix.starts_with("*."))
        return invalidRegistries("invalid condition: location is unset and prefix is not in the format: " +
                                 std::string(kWildcardExample));
    } else {
      if (reg.Endpoint.Location.empty())
        return invalidRegistries("invalid condition: both location and prefix are unset");
      // From here on each accepted entry has a prefix, which matching and merging rely on as the
      // key.
      reg.Prefix = reg.Endpoint.Location;
    }
    if (!reg.Endpoint.PullFromMirror.empty())
      return invalidRegistries(
          Errorf("pull-from-mirror must not be set for a non-mirror registry %q", reg.Prefix).Text());
    for (auto& mir : reg.Mirrors) {
      ASSIGN_OR_RETURN(mir.Location, parseLocation(mir.Location));
      if (mir.Location.empty()) return invalidRegistries("invalid condition: mirror location is unset");
      // The registry-wide switch and the per-mirror setting answer the same question, so having
      // both is refused instead of ranking them.
      if (reg.MirrorByDigestOnly && !mir.PullFromMirror.empty())
        return invalidRegistries(
            Errorf("cannot set mirror usage mirror-by-digest-only for the registry (%q) and "
                   "pull-from-mirror for per-mirror (%q) at the same time",
                   reg.Prefix, mir.Location)
                .Text());
      // An empty value means that the setting is absent and is accepted.
      if (!mir.PullFromMirror.empty() && mir.PullFromMirror != PullFromMirrorAll &&
          mir.PullFromMirror != PullFromMirrorDigestOnly && mir.PullFromMirror != PullFromMirrorTagOnly)
        return invalidRegistries(
            Errorf("unsupported pull-from-mirror value %q for mirror %q", mir.PullFromMirror, mir.Location)
                .Text());
    }
    // Groups entries by location, or by prefix for a wildcard without one. The indexes stay valid
    // because the vector is not resized before the conflict check.
    regMap[reg.Endpoint.Location.empty() ? reg.Prefix : reg.Endpoint.Location].push_back(i);
  }

  // Entries that share a location under different prefixes must agree on `insecure` and `blocked`.
  // For example, prefixes "a.com" and "b.com" that both point to "c.com" are refused if one of
  // them alone is insecure. An entry is also compared with itself, which has no effect.
  for (const auto& reg : config.Registries) {
    auto it = regMap.find(reg.Endpoint.Location.empty() ? reg.Prefix : reg.Endpoint.Location);
    if (it == regMap.end())
      return invalidRegistries("Internal error in V2RegistriesConf.PostProcess: entry in regMap is missing");
    for (size_t j : it->second) {
      const Registry& other = config.Registries[j];
      if (reg.Endpoint.Insecure != other.Endpoint.Insecure)
        return invalidRegistries(
            Errorf("registry '%s' is defined multiple times with conflicting 'insecure' setting",
                   reg.Endpoint.Location)
                .Text());
      if (reg.Blocked != other.Blocked)
        return invalidRegistries(
            Errorf("registry '%s' is defined multiple times with conflicting 'blocked' setting",
                   reg.Endpoint.Location)
                .Text());
    }
  }

  // Each entry must be a bare registry host after cleaning: "example.com/" is stored as
  // "example.com", while "example.com/ns" is refused because of its path.
  for (auto& search : config.UnqualifiedSearchRegistries) {
    ASSIGN_OR_RETURN(std::string registry, parseLocation(search));
    if (!re2::RE2::FullMatch(registry, reference::DomainRegexp()))
      return invalidRegistries(Errorf("Invalid unqualified-search-registries entry %#v", registry).Text());
    search = std::move(registry);
  }

  // The first entry for a prefix wins and later ones are dropped. This has to follow the conflict
  // check, because elements are moved out of config.Registries here and dropped entries would
  // escape the comparison.
  std::vector<Registry> unique;
  for (auto& reg : config.Registries) {
    bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const Registry& u) { return u.Prefix == reg.Prefix; });
    if (!seen) unique.push_back(std::move(reg));
  }
  // Sorting by prefix makes the order independent of the order in the file, and matches the order
  // that the map in updateWithConfigurationFrom produces.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Registry& a, const Registry& b) { return a.Prefix < b.Prefix; });
  config.Registries = std::move(unique);
  return Ok();
}

// Reads one file into a validated configuration, along with flags that say which lists the file
// really set. With `forceV2`, as used for drop-ins, a file in the older format is an error.
// Defaults are left to the caller.
Result<loadedFile> loadConfigFile(const std::string& path, bool forceV2) {
  internal::log::Debugf("Loading registries configuration %q", path);
  ASSIGN_OR_RETURN(std::string text, readConfigFile(path));
  ASSIGN_OR_RETURN(tomlConfig decoded, decodeTOML(text));
  // Unknown keys do not fail the load; they are reported at debug level only.
  if (!decoded.undecoded.empty()) {
    std::vector<std::string> keys;
    for (const auto& k : decoded.undecoded) keys.push_back(k.Key);
    internal::log::Debugf("Failed to decode keys %q from %q", keys, path);
  }

  loadedFile res;
  V2RegistriesConf v2;
  // The older format is converted first, so that the steps below handle a single record type. A
  // file that has fields of both formats is refused, since neither could be given priority.
  if (decoded.hasSetField()) {
    if (forceV2) return invalidRegistries("registry must be in v2 format but is in v1");
    if (decoded.hasV2Field())
      return invalidRegistries("mixing sysregistry v1/v2 is not supported: " + dumpConfig(decoded));
    ASSIGN_OR_RETURN(v2, ConvertToV2(decoded.V1));
    res.hasUnqualifiedSearchRegistries = decoded.hasV1Search;
  } else {
    v2 = std::move(decoded.V2);
    res.hasUnqualifiedSearchRegistries = decoded.hasUnqualifiedSearchRegistries;
    res.hasCredentialHelpers = decoded.hasCredentialHelpers;
  }

  RETURN_IF_ERROR(postProcessRegistries(v2));
  parsedConfig& c = res.config;
  c.unqualifiedSearchRegistriesOrigin = path;
  // An absent mode is not parsed, as parseShortNameMode refuses an empty string.
  if (!v2.ShortNameMode.empty()) {
    ASSIGN_OR_RETURN(c.shortNameMode, parseShortNameMode(v2.ShortNameMode));
  }
  // Runs after post-processing, when an omitted prefix has been filled in from the location, so a
  // wildcard written as a location is checked too. "*.example.com" passes; "*.example.com/ns" and
  // "*.example.com:5000" do not.
  for (const auto& reg : v2.Registries) {
    if (reg.Prefix.starts_with("*.") && reg.Prefix.find_first_of("/@:") != std::string::npos)
      return invalidRegistries(Errorf("Wildcarded prefix should be in the format: %s. Current prefix %q is "
                                      "incorrectly formatted",
                                      kWildcardExample, reg.Prefix)
                                   .Text());
  }
  auto aliases = newShortNameAliasCache(path, v2.Aliases);
  if (!aliases) return Errorf("validating short-name aliases: %w", aliases.error());
  c.aliasCache = std::move(*aliases);
  // The validated aliases now live in aliasCache. Dropping the raw ones leaves no second copy that
  // would miss later merges.
  v2.Aliases.clear();
  c.partialV2 = std::move(v2);
  return res;
}

// Applies one later file on top of `c`. Settings that the file leaves out keep their earlier
// value. Calls must follow the file order, because the last writer wins.
void updateWithConfigurationFrom(parsedConfig& c, const loadedFile& updates) {
  // Entries are combined by prefix; a drop-in's entry replaces the whole
  // entry, mirrors included.
  std::map<std::string, Registry> byPrefix;
  for (const auto& reg : c.partialV2.Registries) byPrefix.insert_or_assign(reg.Prefix, reg);
  for (const auto& reg : updates.config.partialV2.Registries) byPrefix.insert_or_assign(reg.Prefix, reg);
  c.partialV2.Registries.clear();
  for (auto& [_, reg] : byPrefix) c.partialV2.Registries.push_back(std::move(reg));

  // The flag tells an absent list from one set to empty, so a drop-in can clear the search list.
  // The origin moves with the list, to keep naming the file that it came from.
  if (updates.hasUnqualifiedSearchRegistries) {
    c.partialV2.UnqualifiedSearchRegistries = updates.config.partialV2.UnqualifiedSearchRegistries;
    c.unqualifiedSearchRegistriesOrigin = updates.config.unqualifiedSearchRegistriesOrigin;
  }
  if (updates.hasCredentialHelpers)
    c.partialV2.CredentialHelpers = updates.config.partialV2.CredentialHelpers;
  if (updates.config.shortNameMode != types::ShortNameModeInvalid)
    c.shortNameMode = updates.config.shortNameMode;
  // Aliases merge name by name, unlike the lists above. An entry with a null value replaces an
  // earlier one as well.
  for (const auto& [name, a] : updates.config.aliasCache.namedAliases) c.aliasCache.namedAliases[name] = a;
}

// Returns the drop-in files in the order to apply them: the first directory's files come before
// the user's, so the user's settings override. An empty path means that the directory is not used.
Result<std::vector<std::string>> dropInConfigs(const configWrapper& wrapper) {
  std::vector<std::string> configs;
  for (const std::string& dir : {wrapper.configDirPath, wrapper.userConfigDirPath}) {
    if (dir.empty()) continue;
    auto files = internal::pathutil::FilesWithSuffix(dir, ".conf");
    if (!files) return Errorf("reading registries.conf.d: %w", files.error());
    configs.insert(configs.end(), files->begin(), files->end());
  }
  return configs;
}

// Chooses the paths, which also form the cache key. For the main file, an explicit path comes
// first, then a user file that exists, then the system path. An explicit path is taken without
// looking at the disk, so a missing one shows up as an error during loading.
configWrapper newConfigWrapperWithHomeDir(const types::SystemContext* sys, const std::string& home) {
  configWrapper w;
  // Without a home directory both user paths stay empty, which turns off the user file here and
  // the user drop-ins in dropInConfigs.
  std::string userConfigPath = home.empty() ? std::string() : JoinPath(home, kUserRegistriesFile);
  std::string userConfigDirPath = home.empty() ? std::string() : JoinPath(home, kUserRegistriesDir);
  bool explicitDir = sys && !sys->SystemRegistriesConfDirPath.empty();
  struct stat st;
  if (sys && !sys->SystemRegistriesConfPath.empty()) {
    w.configPath = sys->SystemRegistriesConfPath;
  } else if (!userConfigPath.empty() && ::stat(userConfigPath.c_str(), &st) == 0) {
    w.configPath = userConfigPath;
    // A user main file replaces the system setup entirely: the system drop-in directory is not
    // read, and the early return keeps the code below from adding it. An explicit directory still
    // takes the place of the user's drop-ins.
    if (explicitDir) {
      w.configDirPath = sys->SystemRegistriesConfDirPath;
    } else {
      w.userConfigDirPath = userConfigDirPath;
    }
    return w;
  } else {
    w.configPath = UnderRoot(sys, kSystemRegistriesConfPath);
  }
  // An explicit directory also switches off the user's drop-in directory, which stays empty in
  // this branch.
  if (explicitDir) {
    w.configDirPath = sys->SystemRegistriesConfDirPath;
  } else {
    w.configDirPath = UnderRoot(sys, kSystemRegistriesConfDirPath);
    w.userConfigDirPath = userConfigDirPath;
  }
  return w;
}

configWrapper newConfigWrapper(const types::SystemContext* sys) {
  return newConfigWrapperWithHomeDir(sys, internal::homedir::Get());
}

Result<std::shared_ptr<const parsedConfig>> getConfig(const types::SystemContext* sys) {
  configWrapper wrapper = newConfigWrapper(sys);
  {
    // The inner scope releases the mutex before tryUpdatingCache, which locks it again and would
    // otherwise deadlock.
    std::lock_guard lock(gConfigCacheMu);
    auto& cache = configCache();
    if (auto it = cache.find(wrapper); it != cache.end()) return it->second;
  }
  return tryUpdatingCache(sys, wrapper);
}

// ---- Public queries ------------------------------------------------------------

Result<std::vector<Registry>> GetRegistries(const types::SystemContext* sys) {
  // The registries are copied out, so a caller can change the result without touching the shared
  // configuration.
  ASSIGN_OR_RETURN(auto config, getConfig(sys));
  return config->partialV2.Registries;
}

// An empty optional means that no configured prefix matches; an error means that the configuration
// could not be loaded.
Result<std::optional<Registry>> FindRegistry(const types::SystemContext* sys, std::string_view ref) {
  ASSIGN_OR_RETURN(auto config, getConfig(sys));
  return findRegistryWithParsedConfig(*config, ref);
}

// List and origin come from the same snapshot. If no file set the list, the origin is still the
// main file's path when that file was loaded.
Result<UnqualifiedSearchRegistriesResult> UnqualifiedSearchRegistriesWithOrigin(
    const types::SystemContext* sys) {
  ASSIGN_OR_RETURN(auto config, getConfig(sys));
  return UnqualifiedSearchRegistriesResult{config->partialV2.UnqualifiedSearchRegistries,
                                           config->unqualifiedSearchRegistriesOrigin};
}

Result<std::vector<std::string>> UnqualifiedSearchRegistries(const types::SystemContext* sys) {
  ASSIGN_OR_RETURN(auto res, UnqualifiedSearchRegistriesWithOrigin(sys));
  return std::move(res.Registries);
}

// On success the list holds at least one helper, because the default is filled in before the
// configuration is cached.
Result<std::vector<std::string>> CredentialHelpers(const types::SystemContext* sys) {
  ASSIGN_OR_RETURN(auto config, getConfig(sys));
  return config->partialV2.CredentialHelpers;
}

}  // namespace imgferry::pkg::sysregistriesv2
