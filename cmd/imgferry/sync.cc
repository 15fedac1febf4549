/*
 * Copies many images in one run from a repository, a directory tree or a YAML list of registries
 * to a registry or a directory. The source is first turned into groups of image references, each
 * group carrying the system context its images are read with. The run then walks the groups,
 * derives a destination name from each source reference, creates the destination reference and
 * copies the image. Listing and copying are retried separately. Problems with single repositories
 * or tags of a YAML source are mostly logged and skipped, while other listing errors end the run.
 */
#include "cmd/imgferry/sync.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "cmd/imgferry/utils.h"
#include "copy/copy.h"
#include "directory/explicitfilepath/explicit_file_path.h"
#include "docker/docker_image.h"
#include "docker/docker_transport.h"
#include "docker/reference/reference.h"
#include "internal/digest/digest.h"
#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"
#include "internal/tmpdir/tmpdir.h"
#include "internal/yamlnode/yamlnode.h"
#include "pkg/blobinfocache/default.h"
#include "signature/policy_eval.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace io = internal::io;
namespace log = internal::log;
namespace reference = docker::reference;
namespace yamlnode = internal::yamlnode;
namespace fs = std::filesystem;
using internal::gofmt::Sprintf;
using log::Fields;
using log::Level;

using imageRefs = std::vector<std::shared_ptr<const types::ImageReference>>;

constexpr std::string_view kDocker = "docker";
constexpr std::string_view kDir = "dir";
constexpr std::string_view kYAML = "yaml";

// ---- The YAML source file ------------------------------------------------------

Error yamlError(const YAML::Node& at, std::string_view msg) {
  return yamlnode::At(at, msg, ErrorKind::Syntax);
}

// The entries of a mapping node (null counts as empty) with string keys, in
// the order of the file. A key given twice is refused: the YAML reader keeps
// both, and which of them would count is anybody's guess.
Result<std::vector<std::pair<std::string, YAML::Node>>> mappingEntries(const YAML::Node& n, std::string_view what) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  if (n.IsNull()) return out;
  if (!n.IsMap()) return yamlError(n, Sprintf("%s must be a mapping, not %s", what, yamlnode::Kind(n)));
  for (auto kv : n) {
    const YAML::Node key = kv.first;
    if (!key.IsScalar())
      return yamlError(key, Sprintf("a key of %s must be a string, not %s", what, yamlnode::Kind(key)));
    // Scalar() gives the text as written, so an unquoted key such as 5000 or true is accepted as
    // the string "5000" or "true".
    out.emplace_back(key.Scalar(), kv.second);
  }
  // Comes after the loop, when all keys are known to be scalars; a key of another kind has been
  // reported with its own message by then.
  RETURN_IF_ERROR(yamlnode::UniqueKeys(n, ErrorKind::Syntax));
  return out;
}

// A key without a value reads as empty text, the same as leaving the key out. Any scalar is taken
// by its spelling, so an unquoted password of 0123 stays "0123" and is not turned into a number.
Result<std::string> decodeText(const std::string& key, const YAML::Node& v) {
  if (v.IsNull()) return std::string();
  if (!v.IsScalar()) return yamlError(v, Sprintf("%q must be a string, not %s", key, yamlnode::Kind(v)));
  return v.Scalar();
}

// Only an unquoted YAML boolean counts; "yes", or "true" in quotes, does not.
Result<std::optional<bool>> decodeBool(const std::string& key, const YAML::Node& v) {
  // A key without a value counts as not given, which is different from false: registryContext then
  // leaves the TLS setting unset.
  if (v.IsNull()) return std::optional<bool>();
  if (auto b = yamlnode::PlainBool(v)) return b;
  return yamlError(v, Sprintf("%q must be a boolean (true or false), not %q", key,
                              v.IsScalar() ? v.Scalar() : std::string(yamlnode::Kind(v))));
}

// Null and an empty sequence both give an empty list, which imagesToCopyFromRegistry takes as a
// request for every tag. A lone scalar is refused and not read as a list of one, and so is a null
// entry within a sequence.
Result<std::vector<std::string>> decodeTextList(const std::string& key, const YAML::Node& v) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsSequence()) return yamlError(v, Sprintf("%q must be a sequence, not %s", key, yamlnode::Kind(v)));
  for (const YAML::Node& item : v) {
    if (!item.IsScalar())
      return yamlError(item, Sprintf("an entry of %q must be a string, not %s", key, yamlnode::Kind(item)));
    out.push_back(item.Scalar());
  }
  return out;
}

// Decodes one registry's entry. Repositories go into vectors, so they are later processed in the
// order of the file. A value of the wrong type ends the decoding with an error that points at its
// node, whereas a key that none of the branches knows is passed over without a message, in the
// entry itself as well as in "credentials".
Result<registrySyncConfig> decodeRegistry(const std::string& registry, const YAML::Node& n) {
  registrySyncConfig cfg;
  ASSIGN_OR_RETURN(auto entries, mappingEntries(n, Sprintf("registry %q", registry)));
  for (const auto& [key, v] : entries) {
    if (key == "images") {
      ASSIGN_OR_RETURN(auto repos, mappingEntries(v, "\"images\""));
      for (const auto& [repo, list] : repos) {
        ASSIGN_OR_RETURN(auto refs, decodeTextList(repo, list));
        cfg.Images.emplace_back(repo, std::move(refs));
      }
    } else if (key == "images-by-tag-regex") {
      ASSIGN_OR_RETURN(auto repos, mappingEntries(v, "\"images-by-tag-regex\""));
      for (const auto& [repo, expr] : repos) {
        ASSIGN_OR_RETURN(std::string text, decodeText(repo, expr));
        cfg.ImagesByTagRegex.emplace_back(repo, std::move(text));
      }
    } else if (key == "credentials") {
      ASSIGN_OR_RETURN(auto fields, mappingEntries(v, "\"credentials\""));
      for (const auto& [name, value] : fields) {
        if (name == "username") {
          ASSIGN_OR_RETURN(cfg.Credentials.Username, decodeText(name, value));
        } else if (name == "password") {
          ASSIGN_OR_RETURN(cfg.Credentials.Password, decodeText(name, value));
        } else if (name == "identitytoken") {
          ASSIGN_OR_RETURN(cfg.Credentials.IdentityToken, decodeText(name, value));
        }
      }
    } else if (key == "tls-verify") {
      ASSIGN_OR_RETURN(cfg.TLSVerify, decodeBool(key, v));
    } else if (key == "cert-dir") {
      ASSIGN_OR_RETURN(cfg.CertDir, decodeText(key, v));
    }
  }
  return cfg;
}

// Reads the YAML source file at path: a read error unchanged, anything that
// does not decode as "Failed to unmarshal %q: %w".
Result<sourceConfig> newSourceConfig(const std::string& path) {
  std::error_code ec;
  // A directory can be opened for reading and would fail only at the first read, so it is reported
  // here as EISDIR. If the path cannot be examined, is_directory gives false and the open below
  // reports the reason.
  if (fs::is_directory(path, ec)) return internal::errors::PosixError("read " + path, EISDIR);
  auto file = internal::io::OpenFile(path);
  if (!file) return file.error();
  // The limit is 16 << 20 = 16777216 bytes, far above what a hand-written list needs.
  ASSIGN_OR_RETURN(std::string text, internal::io::ReadAll(**file, 16 << 20));
  auto cfg = parseSourceConfig(text);
  if (!cfg) return Errorf("Failed to unmarshal %q: %w", path, cfg.error());
  return cfg;
}

// ---- Listing source images -------------------------------------------------------

Error noValidReference(std::string_view transport, std::string_view ref, const Error& err) {
  return Errorf("Cannot obtain a valid image reference for transport %q and reference %q: %w", transport, ref, err);
}

// Every tag of the repository named by repo, as registry references.
Result<imageRefs> imagesToCopyFromRepo(const types::SystemContext& sys, const std::shared_ptr<const reference::Named>& repo) {
  log::Logf(Level::Info, {{"image", repo->Name()}}, "Getting tags");
  // The listing is bounded by the registry's answers, not by the command's
  // timeout, which is meant for the copies.
  auto tags = [&]() -> Result<std::vector<std::string>> {
    // The listing call takes an image reference and a bare repository is not one, so the default
    // tag is added just to form it. It does not narrow the listing to that tag.
    ASSIGN_OR_RETURN(auto latest, reference::WithTag(repo, reference::DefaultTag));
    ASSIGN_OR_RETURN(auto latestRef, docker::NewReference(latest));
    return docker::GetRepositoryTags(Context::Background(), &sys, *latestRef);
  }();
  if (!tags) return Errorf("Error determining repository tags for repo %s: %w", repo->Name(), tags.error());
  imageRefs refs;
  for (const std::string& tag : *tags) {
    auto tagged = reference::WithTag(repo, tag);
    if (!tagged) {
      log::Logf(Level::Error, {{"repo", repo->Name()}, {"tag", tag}},
                "Error creating a tagged reference from registry tag list: %v", tagged.error());
      continue;
    }
    // A tag that WithTag refuses costs only itself, but a failure here gives up the whole
    // repository.
    auto ref = docker::NewReference(*tagged);
    if (!ref)
      return Errorf("Cannot obtain a valid image reference for transport %q and reference %s: %w", kDocker,
                    (*tagged)->String(), ref.error());
    refs.push_back(std::move(*ref));
  }
  return refs;
}

// A repository named in a YAML file: registry "/" path, without tag or
// digest.
Result<std::shared_ptr<const reference::Named>> parseRepositoryReference(const std::string& input) {
  ASSIGN_OR_RETURN(auto named, reference::ParseNormalizedNamed(input));
  // The tags come from the lists in the file, so a path such as "app:1" is an error here: a second
  // tag or digest would have to compete with the first.
  if (!reference::IsNameOnly(*named))
    return Error("input names a reference, not a repository", ErrorKind::InvalidReference);
  return named;
}

// Builds the context for one registry from the one given on the command line. The certificate
// directory and TLS settings are replaced even when the entry leaves them out, so command line
// values for these do not reach registries of a YAML file. Only the credentials fall back to what
// sourceCtx holds.
types::SystemContext registryContext(const registrySyncConfig& cfg, const types::SystemContext& sourceCtx) {
  types::SystemContext sys = sourceCtx;
  sys.DockerCertPath = cfg.CertDir;
  sys.DockerDaemonCertPath = cfg.CertDir;
  sys.DockerInsecureSkipTLSVerify =
      cfg.TLSVerify ? insecureSkipFor(*cfg.TLSVerify) : types::OptionalBoolUnset;
  // This field is a plain bool and cannot be unset, so a missing tls-verify becomes false, meaning
  // no skipping. With "tls-verify: false" the value is present and negated, which gives true.
  sys.DockerDaemonInsecureSkipTLSVerify = cfg.TLSVerify.has_value() && !*cfg.TLSVerify;
  const types::DockerAuthConfig& c = cfg.Credentials;
  // One filled field is enough, and the struct is then replaced as a whole: a username from the
  // file is never combined with a password from the command line.
  if (!c.Username.empty() || !c.Password.empty() || !c.IdentityToken.empty()) sys.DockerAuthConfig = c;
  return sys;
}

// The references of an "images" list: digests and tags of repo.
imageRefs refsFromList(const std::shared_ptr<const reference::Named>& repo, const std::vector<std::string>& list,
                       const Fields& repoFields) {
  // Entries that cannot be turned into a reference are logged and left out, so the result may be
  // shorter than the list or even empty. The other entries keep their order, and duplicates are
  // kept too.
  imageRefs refs;
  for (const std::string& text : list) {
    Fields fields = repoFields;
    fields.emplace_back("ref", text);
    auto withError = [&](const Error& err) {
      Fields f = fields;
      f.emplace_back("error", err.Text());
      return f;
    };
    std::shared_ptr<const reference::Named> named;
    // The digest form is tried first. The two cannot be confused, since a digest such as
    // "sha256:..." contains a colon and a tag may not. Failing this test is normal for a tag,
    // which is why the reason is logged at debug level only.
    if (auto isDigest = internal::digest::Validate(text); isDigest) {
      auto canonical = reference::WithDigest(repo, text);
      if (!canonical) {
        log::Logf(Level::Error, withError(canonical.error()), "Error processing ref, skipping");
        continue;
      }
      named = std::move(*canonical);
    } else {
      log::Logf(Level::Debug, fields, "Ref was not a digest, trying as a tag: %s", isDigest.error());
      auto tagged = reference::WithTag(repo, text);
      if (!tagged) {
        log::Logf(Level::Error, withError(tagged.error()), "Error parsing ref, skipping");
        continue;
      }
      named = std::move(*tagged);
    }
    auto ref = docker::NewReference(named);
    if (!ref) {
      log::Logf(Level::Error, withError(Errorf("Error getting image reference: %s", ref.error())),
                "Error processing ref, skipping");
      continue;
    }
    refs.push_back(std::move(*ref));
  }
  return refs;
}

// The references whose tag expr matches anywhere in it.
imageRefs filterByTag(const imageRefs& all, const re2::RE2& expr) {
  imageRefs kept;
  for (const auto& ref : all) {
    auto tagged = std::dynamic_pointer_cast<const reference::NamedTagged>(ref->DockerReference());
    if (!tagged) {
      log::Errorf("Internal error, reference %s does not have a tag, skipping", ref->StringWithinTransport());
      continue;
    }
    // The match is not anchored: the expression 1\.2 keeps "1.2" but also "v11.25", while ^1\.2$
    // keeps "1.2" alone.
    if (re2::RE2::PartialMatch(tagged->Tag(), expr)) kept.push_back(ref);
  }
  return kept;
}

// Walks the tree below dir in lexical order of names, calling visit with
// each entry's directory (as the walk spelled it), name and lstat result.
// visit returns true to skip the rest of that directory, or an error that
// ends the walk. Symbolic links
// below dir are not followed, so that a link cannot lead the walk in
// circles or out of the tree.
using walkFunc = std::function<Result<bool>(const std::string& dir, const std::string& name, const struct stat& st)>;

// Visits an entry before descending into it, so visit can stop the walk of a directory before its
// later subdirectories are opened. An error from visit or from a system call goes up through all
// levels of the recursion and ends the whole walk. The directory named by the first call may be a
// symbolic link, since opendir follows it.
Result<> walkTree(const std::string& dir, const walkFunc& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return internal::errors::PosixError("open " + dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells the two apart. It
  // is cleared before each call, because the work in the loop body may leave a value behind that
  // would look like a read error.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return internal::errors::PosixError("readdirent " + dir, readErr);
  // The directory is closed by now, so a deep tree does not hold one descriptor per level during
  // the recursion. Sorting makes the order of the images independent of the file system.
  std::sort(names.begin(), names.end());
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (const std::string& name : names) {
    const std::string child = prefix + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return internal::errors::PosixError("lstat " + child, errno);
    ASSIGN_OR_RETURN(bool skipRest, visit(dir, name, st));
    // Ends this directory only: the caller one level up sees success and goes on with its next
    // name. Given the names "a", "manifest.json" and "z", the subdirectory "a" has already been
    // walked and "z" is never entered.
    if (skipRest) return Ok();
    if (S_ISDIR(st.st_mode)) RETURN_IF_ERROR(walkTree(child, visit));
  }
  return Ok();
}

// Treats each directory that holds a regular file named manifest.json as one image and collects a
// reference to it. After such a hit the rest of the directory is skipped, so the blobs next to the
// manifest are not searched. Finding nothing is not an error here; imagesToCopyFromDir makes it
// one.
Result<imageRefs> dirRefsBelow(const std::string& dirPath) {
  const types::ImageTransport* dirTransport = transports::Get(kDir);
  imageRefs refs;
  std::optional<Error> refErr;  // not a walk error: reported as it is
  struct stat root {};
  // stat follows a link, so the starting path itself may be a symbolic link, unlike the entries
  // below it. A path that is a regular file gives an empty result, not an error.
  if (::stat(dirPath.c_str(), &root) != 0) return internal::errors::PosixError("stat " + dirPath, errno);
  if (!S_ISDIR(root.st_mode)) return refs;
  auto walked = walkTree(dirPath, [&](const std::string& dir, const std::string& name,
                                      const struct stat& st) -> Result<bool> {
    if (name != "manifest.json" || !S_ISREG(st.st_mode)) return false;
    auto ref = dirTransport->ParseReference(dir);
    if (!ref) {
      // Returning an error is the only way to stop the walk at once. The fully worded one is kept
      // aside and looked at before walked, as it would otherwise be reported as a failure to walk
      // the path.
      refErr = noValidReference(kDir, dir, ref.error());
      return ref.error();
    }
    refs.push_back(std::move(*ref));
    return true;
  });
  if (refErr) return *refErr;
  if (!walked) return Errorf("Error walking the path %q: %w", dirPath, walked.error());
  return refs;
}

// ---- Naming destinations --------------------------------------------------------

// The last element of p, as Go's path.Base: trailing slashes dropped, "."
// for an empty text and "/" for one of slashes only.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // For "docker.io/library/app:1" the last slash is the one before "app:1", and that is what
  // remains. A text without a slash is returned whole.
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// A and b joined as Go's path.Join: empty parts ignored, the result cleaned.
std::string pathJoin(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return directory::explicitfilepath::Clean(b);
  if (b.empty()) return directory::explicitfilepath::Clean(a);
  // A leading slash in b does not make it replace a: "/media/usb" and "/team/app" are joined to
  // "/media/usb//team/app" and cleaned to "/media/usb/team/app".
  return directory::explicitfilepath::Clean(a + "/" + b);
}

// Makes sure every copy of the run records and finds blobs in one blob info
// cache, so that a blob sent for one image is mounted or skipped for the
// next. The usual location serves when it can be created; otherwise (no
// home directory, a read-only one) a directory of the run's own takes its
// place, where a cache in memory would be forgotten between images.
class runBlobInfoCache {
 public:
  Result<> Use(types::SystemContext& destCtx) {
    auto dir = pkg::blobinfocache::PrepareBlobInfoCacheDir(&destCtx);
    // A directory that exists already may still be on a read-only file system or belong to another
    // user, so getting a path is not enough and write access is tested as well.
    if (dir && ::access(dir->c_str(), W_OK) == 0) {
      destCtx.BlobInfoCacheDir = *dir;
      return Ok();
    }
    ASSIGN_OR_RETURN(tmp_, internal::tmpdir::MkDirBigFileTemp(&destCtx, "sync-blob-info-cache"));
    log::Debugf("Using a blob info cache for this run only, at %s", tmp_);
    destCtx.BlobInfoCacheDir = tmp_;
    return Ok();
  }
  // Removes the run's own directory, while destCtx goes on naming it, so the object must live
  // until the last copy is done. The error_code overload keeps a failed removal from throwing out
  // of a destructor.
  ~runBlobInfoCache() {
    if (tmp_.empty()) return;
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

 private:
  // Empty unless the fallback directory was created. This is what keeps the destructor from
  // deleting the usual cache location.
  std::string tmp_;
};

}  // namespace

// The first error ends the parsing, so callers never see a configuration with some registries
// missing. A null document gives an empty configuration, and registries keep the order of the
// file.
Result<sourceConfig> parseSourceConfig(std::string_view text) {
  ASSIGN_OR_RETURN(const YAML::Node root, yamlnode::Load(std::string(text)));
  ASSIGN_OR_RETURN(auto registries, mappingEntries(root, "the document"));
  sourceConfig cfg;
  for (const auto& [registry, entry] : registries) {
    ASSIGN_OR_RETURN(registrySyncConfig r, decodeRegistry(registry, entry));
    cfg.emplace_back(registry, std::move(r));
  }
  return cfg;
}

// Makes one group per repository that yields at least one reference, each with its own copy of the
// registry's context. A repository that cannot be parsed, listed or filtered is logged and
// skipped, so this function itself returns no error, only fewer groups. A repository named both
// under "images" and under "images-by-tag-regex" gives two groups, and tags found by both are
// handled twice.
Result<std::vector<repoDescriptor>> imagesToCopyFromRegistry(const std::string& registryName,
                                                             const registrySyncConfig& cfg,
                                                             const types::SystemContext& sourceCtx) {
  std::vector<repoDescriptor> groups;
  const types::SystemContext sys = registryContext(cfg, sourceCtx);
  auto addGroup = [&](imageRefs refs, const Fields& fields) {
    if (refs.empty()) {
      log::Logf(Level::Warning, fields, "No refs to sync found");
      return;
    }
    groups.push_back(repoDescriptor{.ImageRefs = std::move(refs), .Context = sys});
  };
  auto repository = [&](const std::string& repoPath,
                        const Fields& fields) -> std::shared_ptr<const reference::Named> {
    auto repo = parseRepositoryReference(registryName + "/" + repoPath);
    if (!repo) {
      Fields f = fields;
      f.emplace_back("error", repo.error().Text());
      log::Logf(Level::Error, f, "Error parsing repository name, skipping");
      return nullptr;
    }
    return *repo;
  };
  auto allTags = [&](const std::shared_ptr<const reference::Named>& repo, const Fields& fields) -> std::optional<imageRefs> {
    log::Logf(Level::Info, fields, "Querying registry for image tags");
    auto refs = imagesToCopyFromRepo(sys, repo);
    if (!refs) {
      Fields f = fields;
      f.emplace_back("error", refs.error().Text());
      log::Logf(Level::Error, f, "Error processing repo, skipping");
      return std::nullopt;
    }
    return std::move(*refs);
  };

  for (const auto& [repoPath, list] : cfg.Images) {
    const Fields fields = {{"repo", repoPath}, {"registry", registryName}};
    auto repo = repository(repoPath, fields);
    if (!repo) continue;
    log::Logf(Level::Info, fields, "Processing repo");
    imageRefs refs;
    // What counts is the list as written, not what is left of it. If all its entries are refused,
    // refs stays empty and addGroup warns; the bad list does not turn into a copy of every tag.
    if (!list.empty()) {
      refs = refsFromList(repo, list, fields);
    } else {
      auto all = allTags(repo, fields);
      // No value means the listing failed and has been logged. A repository without tags gives an
      // empty vector instead and goes on to the warning in addGroup.
      if (!all) continue;
      refs = std::move(*all);
    }
    addGroup(std::move(refs), fields);
  }

  for (const auto& [repoPath, expr] : cfg.ImagesByTagRegex) {
    const Fields fields = {{"repo", repoPath}, {"registry", registryName}};
    auto repo = repository(repoPath, fields);
    if (!repo) continue;
    re2::RE2::Options reOptions;
    // RE2 would otherwise write its own message about a bad expression, in addition to the one
    // logged below with the repository and registry.
    reOptions.set_log_errors(false);
    const re2::RE2 re(expr, reOptions);
    // Tested before allTags, so that a bad expression does not cost a request to the registry.
    if (!re.ok()) {
      Fields f = fields;
      f.emplace_back("regex", expr);
      f.emplace_back("error", re.error());
      log::Logf(Level::Error, f, "Error parsing regex, skipping");
      continue;
    }
    auto all = allTags(repo, fields);
    if (!all) continue;
    log::Logf(Level::Info, fields, "Start filtering using the regular expression: %v", expr);
    addGroup(filterByTag(*all, re), fields);
  }
  return groups;
}

Result<imageRefs> imagesToCopyFromDir(const std::string& dirPath) {
  ASSIGN_OR_RETURN(imageRefs refs, dirRefsBelow(dirPath));
  if (refs.empty()) return Errorf("No images to sync found in %q", dirPath);
  return refs;
}

// Turns the source argument into groups, reading it as the transport says: an image or repository
// name, a directory, or the path of a YAML file. A docker or dir source gives exactly one group
// and fails when it holds no image. A YAML source gives any number of groups, and none at all is
// not an error.
Result<std::vector<repoDescriptor>> imagesToCopy(const std::string& source, const std::string& transport,
                                                 const types::SystemContext& sourceCtx) {
  std::vector<repoDescriptor> groups;
  if (transport == kDocker) {
    auto named = reference::ParseNormalizedNamed(source);
    if (!named) return noValidReference(kDocker, source, named.error());
    // True for a digest as well as for a tag. A name with neither, such as "busybox", stands for
    // the whole repository and gets all its tags, not just the default one.
    const bool tagged = !reference::IsNameOnly(**named);
    log::Logf(Level::Info, {{"imagename", source}, {"tagged", tagged ? "true" : "false"}}, "Tag presence check");
    repoDescriptor group{.Context = sourceCtx};
    if (!tagged) {
      ASSIGN_OR_RETURN(group.ImageRefs, imagesToCopyFromRepo(sourceCtx, *named));
      if (group.ImageRefs.empty()) return Errorf("No images to sync found in %q", source);
    } else {
      auto ref = docker::NewReference(*named);
      if (!ref) return noValidReference(kDocker, source, ref.error());
      group.ImageRefs.push_back(std::move(*ref));
    }
    groups.push_back(std::move(group));
  } else if (transport == kDir) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
      return Errorf("Invalid source directory specified: %w", internal::errors::PosixError("stat " + source, errno));
    ASSIGN_OR_RETURN(imageRefs refs, imagesToCopyFromDir(source));
    // Only this branch sets DirBasePath. destinationSuffix needs it to cut the source directory
    // off each image's path.
    groups.push_back(repoDescriptor{.DirBasePath = source, .ImageRefs = std::move(refs), .Context = sourceCtx});
  } else if (transport == kYAML) {
    ASSIGN_OR_RETURN(sourceConfig cfg, newSourceConfig(source));
    for (const auto& [registryName, registryConfig] : cfg) {
      if (registryConfig.Images.empty() && registryConfig.ImagesByTagRegex.empty()) {
        log::Logf(Level::Warning, {{"registry", registryName}}, "No images specified for registry");
        continue;
      }
      auto more = imagesToCopyFromRegistry(registryName, registryConfig, sourceCtx);
      if (!more) return Errorf("Failed to retrieve list of images from registry %q: %w", registryName, more.error());
      for (auto& g : *more) groups.push_back(std::move(g));
    }
  } else {
    return Errorf("%q is not a valid source transport", transport);
  }
  return groups;
}

// Gives the part of the destination name that comes from the source image. For
// "registry.example.com/team/app:1" that is the whole name when scoped and "app:1" otherwise. For
// a directory image at "/media/usb/team/app" below the base "/media/usb" it is "/team/app" or
// "app". An image lying in the base directory itself leaves nothing after the cut, so the base's
// own last element, "usb", is used.
std::string destinationSuffix(const types::ImageReference& ref, const std::string& dirBasePath, bool scoped) {
  std::string suffix;
  if (auto named = ref.DockerReference()) {
    suffix = named->String();
  } else {
    suffix = ref.StringWithinTransport();
    if (suffix.starts_with(dirBasePath)) suffix.erase(0, dirBasePath.size());
    if (suffix.empty()) suffix = pathBase(dirBasePath);
  }
  if (!scoped) suffix = pathBase(suffix);
  return suffix;
}

std::string destinationText(const std::string& destination, const std::string& suffix,
                            const std::string& appendSuffix) {
  // The appended text is added after joining, so it extends the last element, which ends in the
  // tag: "registry.example.com/mirror", "app:1" and "-copy" give
  // "registry.example.com/mirror/app:1-copy".
  return pathJoin(destination, suffix) + appendSuffix;
}

// Makes the reference to copy to and, for the dir transport, also creates the directory. An
// existing directory is refused, so a second call with the same path fails. That also stops a run
// in which two images get the same name, as "team/app:1" and "other/app:1" do when not scoped.
Result<std::shared_ptr<const types::ImageReference>> destinationReference(const std::string& destination,
                                                                          const std::string& transport) {
  std::string imageName;
  if (transport == kDocker) {
    imageName = "//" + destination;
  } else if (transport == kDir) {
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0)
      return Errorf("Refusing to overwrite destination directory %q", destination).WithKind(ErrorKind::AlreadyExists);
    // Only ENOENT means that the path is free. Any other reason, such as a missing search
    // permission, leaves open whether something is there, so it is reported.
    if (errno != ENOENT)
      return Errorf("Destination directory could not be used: %w",
                    internal::errors::PosixError("stat " + destination, errno));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec)
      return Errorf("Error creating directory for image %s: %w", destination,
                    internal::errors::PosixError("mkdir " + destination, ec.value()));
    imageName = destination;
  } else {
    return Errorf("%q is not a valid destination transport", transport);
  }
  log::Debugf("Destination for transport %q: %s", transport, imageName);
  const types::ImageTransport* t = transports::Get(transport);
  if (t == nullptr) return Errorf("%q is not a valid destination transport", transport);
  auto ref = t->ParseReference(imageName);
  if (!ref) return noValidReference(transport, destination, ref.error());
  return std::move(*ref);
}

// Checks the arguments, loads the trust policy and does the rest in withPolicy: option checks,
// listing, signing setup and the copy loop. The transports are checked before anything is listed,
// so a mistyped option costs no network access. Everything is listed before the first copy starts,
// hence a listing error means that nothing has been copied.
Result<> syncOptions::run(const std::vector<std::string>& args, io::Writer& out) {
  if (args.size() != 2) return errorShouldDisplayUsage(Error("Exactly two arguments expected"));
  const std::string& sourceArg = args[0];
  const std::string& destinationArg = args[1];
  deprecatedTLSVerify.opts->warnIfUsed({"--src-tls-verify", "--dest-tls-verify"});

  auto policyContext = global->getPolicyContext();
  if (!policyContext) return Errorf("Error loading trust policy: %w", policyContext.error());

  // A lambda, so that each early return inside it, including those hidden in the macros, still
  // comes past the Destroy call at the end of the function.
  auto withPolicy = [&]() -> Result<> {
    if (source.empty()) return Error("A source transport must be specified");
    if (source != kDocker && source != kDir && source != kYAML)
      return Errorf("%q is not a valid source transport", source);
    if (destination.empty()) return Error("A destination transport must be specified");
    if (destination != kDocker && destination != kDir)
      return Errorf("%q is not a valid destination transport", destination);
    if (source == kDir && destination == kDir)
      return Error("sync from 'dir' to 'dir' not implemented, consider using rsync instead");

    if (const types::ImageTransport* t = transports::Get(destination))
      destImage.opts->warnAboutIneffectiveOptions(*t);

    ASSIGN_OR_RETURN(const types::SystemContext sourceCtx, srcImage.opts->newSystemContext());

    std::string manifestType;
    if (format.present) {
      ASSIGN_OR_RETURN(manifestType, parseManifestFormat(format.value));
    }

    const commandContext timeout(global->commandTimeoutContext());
    // A reference into timeout, which therefore has to stay in scope until the last copy. The
    // listing retries and all copies share this one context; it is not renewed for each image.
    const Context& ctx = timeout.get();

    std::vector<repoDescriptor> groups;
    RETURN_IF_ERROR(pkg::retry::IfNecessary(
        ctx,
        [&]() -> Result<> {
          // The result replaces groups as a whole, so a retry starts afresh and does not add to
          // what a failed attempt found. For a YAML source this means that all registries are
          // queried again.
          ASSIGN_OR_RETURN(groups, imagesToCopy(sourceArg, source, sourceCtx));
          return Ok();
        },
        *retryOpts.opts));

    ASSIGN_OR_RETURN(types::SystemContext destinationCtx, destImage.opts->newSystemContext());
    // Declared outside the copy loop so that its directory outlives every copy; its destructor
    // runs when the lambda returns, on errors too.
    runBlobInfoCache cache;
    RETURN_IF_ERROR(cache.Use(destinationCtx));

    ASSIGN_OR_RETURN(std::string passphrase,
                     signingPassphrase(signPassphraseFile, signByFingerprint, signBySigstorePrivateKey, out));
    if (!signBySigstoreParamFile.empty()) {
      return Errorf("Error using --sign-by-sigstore: %w",
                    Error("signing with a sigstore parameter file is not built yet", ErrorKind::Unsupported));
    }

    copy::Options options;
    options.RemoveSignatures = removeSignatures;
    options.SignBy = signByFingerprint;
    options.SignPassphrase = passphrase;
    options.SignBySigstorePrivateKeyFile = signBySigstorePrivateKey;
    options.SignSigstorePrivateKeyPassphrase = passphrase;
    options.ReportWriter = &out;
    options.ReportWriterFd = reportFd;
    options.DestinationCtx = &destinationCtx;
    options.ForceManifestMIMEType = manifestType;
    options.ImageListSelection = all ? copy::CopyAllImages : copy::CopySystemImage;
    options.PreserveDigests = preserveDigests;
    options.OptimizeDestinationImageAlreadyExists = true;

    if (dryRun) log::Warnf("Running in dry-run mode");

    int imagesNumber = 0;
    bool failed = false;
    for (const repoDescriptor& group : groups) {
      // The options hold plain pointers to the contexts. The same object serves all groups, with
      // only this pointer changed, and it stays valid because groups is not modified during the
      // loop.
      options.SourceCtx = &group.Context;
      const size_t n = group.ImageRefs.size();
      for (size_t i = 0; i < n; i++) {
        const types::ImageReference& ref = *group.ImageRefs[i];
        const std::string name =
            destinationText(destinationArg, destinationSuffix(ref, group.DirBasePath, scoped), appendSuffix);
        // Stays outside the retry below: for a directory it creates the path and refuses an
        // existing one, so a second attempt would always fail. An error here ends the run even
        // with --keep-going, which covers failed copies only.
        ASSIGN_OR_RETURN(auto destRef, destinationReference(name, destination));
        const std::string fromName = transports::ImageName(ref);
        const Fields fields = {{"from", fromName}, {"to", transports::ImageName(*destRef)}};
        if (dryRun) {
          log::Logf(Level::Info, fields, "Would have copied image ref %d/%d", i + 1, n);
          imagesNumber++;
          continue;
        }
        log::Logf(Level::Info, fields, "Copying image ref %d/%d", i + 1, n);
        auto copied = pkg::retry::IfNecessary(
            ctx,
            [&]() -> Result<> {
              ASSIGN_OR_RETURN(std::string manifest, copy::Image(ctx, **policyContext, *destRef, ref, &options));
              (void)manifest;
              return Ok();
            },
            *retryOpts.opts);
        if (copied) {
          imagesNumber++;
          continue;
        }
        // Reached after the retries are used up. Without --keep-going the first failed copy ends
        // the run and the remaining images are not tried. Images copied before it stay at the
        // destination.
        if (!keepGoing) return Errorf("Error copying ref %q: %w", fromName, copied.error());
        Fields withError = fields;
        withError.emplace_back("error", copied.error().Text());
        log::Logf(Level::Error, withError, "Error copying ref %q", fromName);
        failed = true;
      }
    }

    if (dryRun) {
      // The second number counts groups, not arguments: a YAML file that names three repositories
      // with images gives 3, a single repository or directory gives 1.
      log::Infof("Would have synced %d images from %d sources", imagesNumber, groups.size());
    } else {
      log::Infof("Synced %d images from %d sources", imagesNumber, groups.size());
    }
    // With --keep-going the failures have only been logged so far. This error makes the command as
    // a whole fail although the loop ran to its end.
    if (failed) return Error("Sync failed due to previous reported error(s) for one or more images");
    return Ok();
  };

  Result<> r = withPolicy();
  // Runs after success and failure alike. The result so far is handed to noteCloseFailure together
  // with the new error, so that the outcome of the copies is taken into account when the cleanup
  // fails.
  if (auto destroyed = (*policyContext)->Destroy(); !destroyed)
    r = noteCloseFailure(r, "tearing down policy context", destroyed.error());
  return r;
}

std::unique_ptr<cli::Command> syncCmd(globalOptions* global) {
  // Owned jointly with the Run callback below, which keeps the struct alive as long as the command
  // can run. The flags registered through o point into it and rely on that.
  auto opts = std::make_shared<syncOptions>();
  opts->global = global;
  opts->shared = sharedImageFlags();
  opts->deprecatedTLSVerify = deprecatedTLSVerifyFlags();
  // The source and destination flags are given plain pointers to the shared and the deprecated TLS
  // options. Those two must therefore be created first, and they are kept in the same opts struct.
  // The prefixes "src-" and "dest-" keep the two sets of flag names apart.
  opts->srcImage =
      dockerImageFlags(global, opts->shared.opts.get(), opts->deprecatedTLSVerify.opts.get(), "src-", "screds");
  opts->destImage =
      dockerImageDestFlags(global, opts->shared.opts.get(), opts->deprecatedTLSVerify.opts.get(), "dest-", "dcreds");
  opts->retryOpts = retryFlags();

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "sync [command options] --src TRANSPORT --dest TRANSPORT SOURCE DESTINATION",
      .Short = "Synchronize one or more images from one location to another",
      .Long = "Copy all the images from a SOURCE to a DESTINATION.\n\nAllowed SOURCE transports (specified with "
              "--src): docker, dir, yaml.\nAllowed DESTINATION transports (specified with --dest): docker, "
              "dir.\n\nSee imgferry-sync(1) for details.\n",
      .Example = "imgferry sync --src docker --dest dir --scoped registry.example.com/team/app /media/usb",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });

  cli::FlagSet& fs = cmd->Flags();
  syncOptions* o = opts.get();
  fs.BoolVar(&o->removeSignatures, "remove-signatures", "", false, "Do not copy signatures from SOURCE images");
  fs.StringVar(&o->signByFingerprint, "sign-by", "", "", "Sign the image using a GPG key with the specified `FINGERPRINT`");
  fs.StringVar(&o->signBySigstoreParamFile, "sign-by-sigstore", "", "",
               "Sign the image using a sigstore parameter file at `PATH`");
  fs.StringVar(&o->signBySigstorePrivateKey, "sign-by-sigstore-private-key", "", "",
               "Sign the image using a sigstore private key at `PATH`");
  fs.StringVar(&o->signPassphraseFile, "sign-passphrase-file", "", "",
               "File that contains a passphrase for the --sign-by key");
  fs.Var(pkg::flag::NewOptionalStringValue(&o->format), "format", "f",
         "MANIFEST TYPE (oci, v2s1, or v2s2) to use when syncing image(s) to a destination (default is manifest type "
         "of source, with fallbacks)");
  fs.StringVar(&o->source, "src", "s", "", "SOURCE transport type");
  fs.StringVar(&o->destination, "dest", "d", "", "DESTINATION transport type");
  fs.BoolVar(&o->scoped, "scoped", "", false,
             "Images at DESTINATION are prefix using the full source image path as scope");
  fs.StringVar(&o->appendSuffix, "append-suffix", "", "", "String to append to DESTINATION tags");
  fs.BoolVar(&o->all, "all", "a", false, "Copy all images if SOURCE-IMAGE is a list");
  fs.BoolVar(&o->dryRun, "dry-run", "", false, "Run without actually copying data");
  fs.BoolVar(&o->preserveDigests, "preserve-digests", "", false, "Preserve digests of images and lists");
  fs.BoolVar(&o->keepGoing, "keep-going", "", false, "Do not abort the sync if any image copy fails");

  fs.AddFlagSet(*opts->shared.flags);
  fs.AddFlagSet(*opts->deprecatedTLSVerify.flags);
  fs.AddFlagSet(*opts->srcImage.flags);
  fs.AddFlagSet(*opts->destImage.flags);
  fs.AddFlagSet(*opts->retryOpts.flags);
  return cmd;
}

}  // namespace imgferry::cmd
