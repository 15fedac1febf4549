#include "docker/registries_d.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include "docker/policyconfiguration/policyconfiguration.h"
#include "internal/homedir/homedir.h"
#include "internal/io/io.h"
#include "internal/log/log.h"
#include "internal/pathutil/pathutil.h"
#include "internal/yamlnode/yamlnode.h"

namespace imgferry::docker {

namespace {

namespace yamlnode = internal::yamlnode;
using internal::gofmt::Sprintf;
using internal::pathutil::JoinPath;
using internal::pathutil::UnderRoot;

constexpr std::string_view kUserRegistriesDir = ".config/stowbox/registries.d";
constexpr std::string_view kSystemRegistriesDir = "/etc/stowbox/registries.d";
constexpr std::string_view kUserDefaultLookaside = ".local/share/stowbox/sigstore";
constexpr std::string_view kRootDefaultLookaside = "/var/lib/stowbox/sigstore";
// The files are a few lines each; the cap keeps a wrong file from
// exhausting memory.
constexpr size_t kMaxConfigFileSize = 4 << 20;

// ---- URLs ----------------------------------------------------------------------

struct curlURL {
  CURLU* h = curl_url();
  curlURL() = default;
  curlURL(const curlURL&) = delete;
  curlURL& operator=(const curlURL&) = delete;
  ~curlURL() { curl_url_cleanup(h); }

  // The part, or nothing when the URL has none.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  }
};

// Characters a URL path keeps as they are; the rest is percent-encoded.
bool keepInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text of a URL (parsed or not) with anything that may be a password
// ("scheme://user:password@...") replaced, so that it can go into a log line
// or a message.
std::string redactURLText(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

// ---- YAML ---------------------------------------------------------------------

Error yamlError(const YAML::Node& at, std::string_view msg) {
  return yamlnode::At(at, msg, ErrorKind::InvalidArgument);
}

Result<> checkUniqueKeys(const YAML::Node& map) {
  return yamlnode::UniqueKeys(map, ErrorKind::InvalidArgument);
}

Result<> decodeString(const YAML::Node& key, const YAML::Node& v, std::string& dst) {
  if (v.IsNull()) {
    dst.clear();
    return Ok();
  }
  if (!v.IsScalar())
    return yamlError(v, Sprintf("key %q must be a string, not %s", key.Scalar(), yamlnode::Kind(v)));
  dst = v.Scalar();
  return Ok();
}

Result<> decodeBool(const YAML::Node& key, const YAML::Node& v, std::optional<bool>& dst) {
  if (v.IsNull()) {
    dst.reset();
    return Ok();
  }
  if (auto b = yamlnode::PlainBool(v)) {
    dst = *b;
    return Ok();
  }
  return yamlError(v, Sprintf("key %q must be a boolean (true or false)", key.Scalar()));
}

Result<registryNamespace> decodeNamespace(const YAML::Node& key, const YAML::Node& v) {
  registryNamespace ns;
  if (v.IsNull()) return ns;
  if (!v.IsMap())
    return yamlError(v, Sprintf("key %q must be a mapping, not %s", key.Scalar(), yamlnode::Kind(v)));
  RETURN_IF_ERROR(checkUniqueKeys(v));
  for (auto kv : v) {
    YAML::Node key = kv.first, val = kv.second;
    if (!key.IsScalar()) continue;
    const std::string& k = key.Scalar();
    if (k == "lookaside") {
      RETURN_IF_ERROR(decodeString(key, val, ns.Lookaside));
    } else if (k == "lookaside-staging") {
      RETURN_IF_ERROR(decodeString(key, val, ns.LookasideStaging));
    } else if (k == "sigstore") {
      RETURN_IF_ERROR(decodeString(key, val, ns.SigStore));
    } else if (k == "sigstore-staging") {
      RETURN_IF_ERROR(decodeString(key, val, ns.SigStoreStaging));
    } else if (k == "use-sigstore-attachments") {
      RETURN_IF_ERROR(decodeBool(key, val, ns.UseSigstoreAttachments));
    }
  }
  return ns;
}

// The content of one file.
Result<registryConfiguration> decodeConfiguration(const std::string& text) {
  ASSIGN_OR_RETURN(const YAML::Node root, yamlnode::Load(text));
  registryConfiguration c;
  if (root.IsNull()) return c;
  if (!root.IsMap())
    return yamlError(root, Sprintf("the document must be a mapping, not %s", yamlnode::Kind(root)));
  RETURN_IF_ERROR(checkUniqueKeys(root));
  for (auto kv : root) {
    YAML::Node key = kv.first, v = kv.second;
    if (!key.IsScalar()) continue;
    const std::string& k = key.Scalar();
    if (k == "default-docker") {
      if (v.IsNull()) continue;
      ASSIGN_OR_RETURN(c.DefaultDocker, decodeNamespace(key, v));
    } else if (k == "docker") {
      if (v.IsNull()) continue;
      if (!v.IsMap())
        return yamlError(v, Sprintf("key \"docker\" must be a mapping, not %s", yamlnode::Kind(v)));
      RETURN_IF_ERROR(checkUniqueKeys(v));
      for (auto scope : v) {
        YAML::Node scopeKey = scope.first;
        if (!scopeKey.IsScalar()) return yamlError(scopeKey, "a \"docker\" scope must be a string");
        ASSIGN_OR_RETURN(auto ns, decodeNamespace(scopeKey, scope.second));
        c.Docker[scopeKey.Scalar()] = std::move(ns);
      }
    }
  }
  return c;
}

// ---- Lookups --------------------------------------------------------------------

// The effective user id as the built-in default location sees it.
uid_t effectiveUID() {
  if (const char* env = ::getenv("_STOWBOX_ROOTLESS_UID"); env != nullptr && *env != '\0') {
    std::string_view s(env);
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return static_cast<uid_t>(v);
  }
  return ::geteuid();
}

LookasideURL builtinDefaultLookaside() {
  if (effectiveUID() == 0) return LookasideURL::FromFilePath(kRootDefaultLookaside);
  return LookasideURL::FromFilePath(JoinPath(internal::homedir::Get(), kUserDefaultLookaside));
}

std::string policyIdentity(const reference::Named& ref, bool unknownDigest) {
  if (unknownDigest) return ref.Name();
  auto id = policyconfiguration::DockerReferenceIdentity(ref);
  return id ? *id : std::string();
}

std::vector<std::string> policyNamespaces(const reference::Named& ref, bool unknownDigest) {
  auto ns = policyconfiguration::DockerReferenceNamespaces(ref);
  if (unknownDigest && !ns.empty() && ns.front() == ref.Name()) ns.erase(ns.begin());
  return ns;
}

// A repository path that would mean something else once joined to a URL
// path ("a//b", "a/./b", "../b", "a/").
bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view part =
        p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// ---- LookasideURL ------------------------------------------------------------------

Result<LookasideURL> LookasideURL::Parse(std::string_view text) {
  curlURL u;
  std::string s(text);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error(why, ErrorKind::InvalidArgument);
  }
  LookasideURL out;
  out.scheme_ = u.get(CURLUPART_SCHEME).value_or("");
  for (char& c : out.scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.user_ = u.get(CURLUPART_USER).value_or("");
  out.password_ = u.get(CURLUPART_PASSWORD);
  out.host_ = u.get(CURLUPART_HOST).value_or("");
  if (auto port = u.get(CURLUPART_PORT)) out.host_ += ":" + *port;
  auto path = u.get(CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return Error("invalid escape in the path", ErrorKind::InvalidArgument);
  out.path_ = std::move(*path);
  // "file:sigs" names no directory: it would be taken relative to wherever
  // the program happens to run, and signatures read or written there.
  if (out.scheme_ == "file" && !out.path_.starts_with("/"))
    return Error("a file URL needs an absolute path", ErrorKind::InvalidArgument);
  out.query_ = u.get(CURLUPART_QUERY);
  out.fragment_ = u.get(CURLUPART_FRAGMENT);
  return out;
}

LookasideURL LookasideURL::FromFilePath(std::string_view path) {
  LookasideURL out;
  out.scheme_ = "file";
  out.path_ = std::string(path);
  return out;
}

LookasideURL LookasideURL::WithPath(std::string path) const {
  LookasideURL out = *this;
  out.path_ = std::move(path);
  return out;
}

std::string LookasideURL::render(bool redact) const {
  std::string out = scheme_ + "://";
  if (!user_.empty() || password_) {
    out += user_;
    if (password_) out += ":" + (redact ? std::string("xxxxx") : *password_);
    out += '@';
  }
  out += host_;
  if (!path_.empty() && path_.front() != '/' && !host_.empty()) out += '/';
  out += escapePath(path_);
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string LookasideURL::String() const { return render(false); }
std::string LookasideURL::Redacted() const { return render(true); }

// ---- Configuration -----------------------------------------------------------------

std::string registryNamespace::signatureTopLevel(bool write) const {
  if (write) {
    if (!LookasideStaging.empty()) {
      internal::log::Debugf(R"(  Using "lookaside-staging" %s)", redactURLText(LookasideStaging));
      return LookasideStaging;
    }
    if (!SigStoreStaging.empty()) {
      internal::log::Debugf(R"(  Using "sigstore-staging" %s)", redactURLText(SigStoreStaging));
      return SigStoreStaging;
    }
  }
  if (!Lookaside.empty()) {
    internal::log::Debugf(R"(  Using "lookaside" %s)", redactURLText(Lookaside));
    return Lookaside;
  }
  if (!SigStore.empty()) {
    internal::log::Debugf(R"(  Using "sigstore" %s)", redactURLText(SigStore));
    return SigStore;
  }
  return {};
}

namespace {

// Calls visit with each entry that applies to ref, in the order of the
// search (policy identity, then namespaces, then "default-docker"), with
// the text of the log line that names it, until visit returns true.
template <class Visit>
void searchEntries(const registryConfiguration& c, const reference::Named& ref, bool unknownDigest,
                   std::string_view what, Visit visit) {
  if (!c.Docker.empty()) {
    std::vector<std::string> scopes;
    if (std::string id = policyIdentity(ref, unknownDigest); !id.empty()) scopes.push_back(std::move(id));
    for (auto& ns : policyNamespaces(ref, unknownDigest)) scopes.push_back(std::move(ns));
    for (const auto& scope : scopes) {
      auto it = c.Docker.find(scope);
      if (it == c.Docker.end()) continue;
      internal::log::Debugf(R"( %s: using "docker" namespace %s)", what, scope);
      if (visit(it->second)) return;
    }
  }
  if (c.DefaultDocker) {
    internal::log::Debugf(R"( %s: using "default-docker" configuration)", what);
    visit(*c.DefaultDocker);
  }
}

}  // namespace

Result<LookasideURL> registryConfiguration::lookasideStorageBaseURL(const reference::Named& ref,
                                                                    bool unknownDigest, bool write) const {
  std::string topLevel;
  searchEntries(*this, ref, unknownDigest, "Lookaside configuration", [&](const registryNamespace& ns) {
    topLevel = ns.signatureTopLevel(write);
    return !topLevel.empty();
  });
  LookasideURL url;
  if (!topLevel.empty()) {
    auto parsed = LookasideURL::Parse(topLevel);
    if (!parsed)
      return Errorf("Invalid signature storage URL %s: %w", redactURLText(topLevel), parsed.error());
    url = std::move(*parsed);
  } else {
    url = builtinDefaultLookaside();
    internal::log::Debugf(" No signature storage configuration found for %s, using built-in default %s",
                          policyIdentity(ref, unknownDigest), url.Redacted());
  }
  std::string repo = reference::Path(ref);
  if (!isCleanPath(repo))
    return Error(
        Sprintf("Unexpected path elements in Docker reference %s for signature storage", ref.String()),
        ErrorKind::InvalidReference);
  return url.WithPath(url.Path() + "/" + repo);
}

bool registryConfiguration::useSigstoreAttachments(const reference::Named& ref, bool unknownDigest) const {
  bool use = false;
  searchEntries(*this, ref, unknownDigest, "Sigstore attachments", [&](const registryNamespace& ns) {
    if (!ns.UseSigstoreAttachments) return false;
    use = *ns.UseSigstoreAttachments;
    return true;
  });
  return use;
}

std::string registriesDirPath(const types::SystemContext* sys) {
  if (sys && !sys->RegistriesDirPath.empty()) return sys->RegistriesDirPath;
  const std::string& home = internal::homedir::Get();
  if (!home.empty()) {
    std::string user = JoinPath(home, kUserRegistriesDir);
    struct stat st;
    if (::stat(user.c_str(), &st) == 0) return user;
  }
  return UnderRoot(sys, kSystemRegistriesDir);
}

Result<std::shared_ptr<const registryConfiguration>> loadAndMergeConfig(const std::string& dirPath) {
  auto merged = std::make_shared<registryConfiguration>();
  ASSIGN_OR_RETURN(auto files, internal::pathutil::FilesWithSuffix(dirPath, ".yaml"));
  std::string defaultDockerFrom;
  std::map<std::string, std::string> scopeFrom;
  for (const auto& path : files) {
    ASSIGN_OR_RETURN(auto file, internal::io::OpenFile(path));
    ASSIGN_OR_RETURN(std::string text, internal::io::ReadAll(*file, kMaxConfigFileSize), "reading " + path);
    auto config = decodeConfiguration(text);
    if (!config) return Errorf("parsing %s: %w", path, config.error());
    if (config->DefaultDocker) {
      if (merged->DefaultDocker)
        return Errorf(
            R"(Error parsing signature storage configuration: "default-docker" defined both in "%s" and "%s")",
            defaultDockerFrom, path);
      merged->DefaultDocker = std::move(config->DefaultDocker);
      defaultDockerFrom = path;
    }
    for (auto& [scope, ns] : config->Docker) {
      if (auto prev = scopeFrom.find(scope); prev != scopeFrom.end())
        return Errorf(
            R"(Error parsing signature storage configuration: "docker" namespace "%s" defined both in "%s" and "%s")",
            scope, prev->second, path);
      scopeFrom[scope] = path;
      merged->Docker[scope] = std::move(ns);
    }
  }
  return std::shared_ptr<const registryConfiguration>(merged);
}

Result<std::shared_ptr<const registryConfiguration>> loadRegistryConfiguration(
    const types::SystemContext* sys) {
  std::string dir = registriesDirPath(sys);
  internal::log::Debugf("Using registries.d directory %s", dir);
  return loadAndMergeConfig(dir);
}

LookasideURL lookasideStorageURL(const LookasideURL& base, const internal::digest::Digest& manifestDigest,
                                 int index) {
  return base.WithPath(Sprintf("%s@%s=%s/signature-%d", base.Path(), manifestDigest.Algorithm(),
                               manifestDigest.Encoded(), index + 1));
}

std::string sigstoreAttachmentTag(const internal::digest::Digest& manifestDigest) {
  std::string tag = manifestDigest.String();
  if (size_t colon = tag.find(':'); colon != std::string::npos) tag[colon] = '-';
  return tag + ".sig";
}

}  // namespace imgferry::docker
