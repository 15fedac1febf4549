/*
 * Resolves where the blob info cache database lives, makes that directory, and opens a SQLite
 * cache there or settles for one in memory. Control runs in a fixed order: rootlessUID picks the
 * user id, blobInfoCacheDir turns it into a path without touching the file system, mkdirAll
 * creates the path, and sqlite::New comes last. DefaultCache turns a failure at any of these steps
 * into a memory cache, while PrepareBlobInfoCacheDir returns the error to its caller. Both start
 * from the same lookup, so they agree on the directory as long as sys and the environment stay the
 * same.
 */
#include "pkg/blobinfocache/default.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>

#include "internal/log/log.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/blobinfocache/sqlite/sqlite.h"

namespace imgferry::pkg::blobinfocache {

namespace {

namespace bic = ::imgferry::internal::blobinfocache;
namespace log = ::imgferry::internal::log;
namespace fs = std::filesystem;

constexpr std::string_view systemBlobInfoCacheDir = "/var/lib/stowbox/cache";

std::string getenvString(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Joins as path components, like a path join that also drops a leading
// separator of the second part (so a root prefix is put in front of an
// absolute path rather than replaced by it).
std::string join(std::string_view a, std::string_view b) {
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // Normalising is purely textual: ".." is folded without looking at symbolic links.
  return (fs::path(std::string(a)) / std::string(b)).lexically_normal().string();
}

// Creates dir and its missing parents with mode 0700.
Result<> mkdirAll(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path p(dir);
  // mkdir makes one level, so parents go first. The recursion ends at an existing directory, at
  // "/" (its own parent) or at a bare relative name. For "/a/b/" the parent is "/a/b"; the final
  // mkdir then meets EEXIST, which is accepted.
  if (p.has_parent_path() && p.parent_path() != p) RETURN_IF_ERROR(mkdirAll(p.parent_path().string()));
  // Another process may create dir after the check above, so EEXIST is fine if a directory is
  // there now; a plain file of that name still fails.
  if (mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec)))
    return ::imgferry::internal::errors::PosixError("mkdir " + dir, errno);
  return Ok();
}

}  // namespace

long rootlessUID() {
  std::string env = getenvString("_STOWBOX_ROOTLESS_UID");
  if (!env.empty()) {
    long v = 0;
    // The number must fill the whole value: "12x", "-5" or an overflowing number falls through to
    // geteuid().
    auto [end, ec] = std::from_chars(env.data(), env.data() + env.size(), v);
    if (ec == std::errc() && end == env.data() + env.size() && v >= 0) return v;
  }
  return static_cast<long>(geteuid());
}

Result<std::string> blobInfoCacheDir(const types::SystemContext* sys, long euid) {
  // Returned exactly as given, for root too, and not placed below RootForImplicitAbsolutePaths.
  if (sys != nullptr && !sys->BlobInfoCacheDir.empty()) return sys->BlobInfoCacheDir;
  if (euid != 0) {
    std::string dataDir = getenvString("XDG_DATA_HOME");
    if (dataDir.empty()) {
      std::string home = getenvString("HOME");
      if (home.empty()) return Error("neither XDG_DATA_HOME nor HOME was set non-empty", ErrorKind::NotFound);
      dataDir = join(home, ".local/share");
    }
    return join(dataDir, "stowbox/cache");
  }
  if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty())
    return join(sys->RootForImplicitAbsolutePaths, systemBlobInfoCacheDir);
  return std::string(systemBlobInfoCacheDir);
}

Result<std::string> PrepareBlobInfoCacheDir(const types::SystemContext* sys) {
  ASSIGN_OR_RETURN(std::string dir, blobInfoCacheDir(sys, rootlessUID()));
  RETURN_IF_ERROR(mkdirAll(dir));
  return dir;
}

std::shared_ptr<bic::BlobInfoCache2> DefaultCache(const types::SystemContext* sys) {
  const std::string_view filename = sqlite::BlobInfoCacheFilename;
  auto dir = blobInfoCacheDir(sys, rootlessUID());
  if (!dir) {
    log::Debugf("Error determining a location for %s, using a memory-only cache", filename);
    return memory::New();
  }
  const std::string path = join(*dir, filename);
  // Must come before sqlite::New: SQLite creates a missing database file but not missing
  // directories.
  if (auto r = mkdirAll(*dir); !r) {
    log::Debugf("Error creating parent directories for %s, using a memory-only cache: %v", path, r.error());
    return memory::New();
  }
  auto cache = sqlite::New(path);
  if (!cache) {
    log::Debugf("Error creating a SQLite blob info cache at %s, using a memory-only cache: %v", path, cache.error());
    return memory::New();
  }
  log::Debugf("Using SQLite blob info cache at %s", path);
  return std::move(*cache);
}

}  // namespace imgferry::pkg::blobinfocache
