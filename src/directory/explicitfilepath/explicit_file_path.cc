/*
 * Normalizes paths and compares directories by identity. Clean works on the text alone and never
 * touches the file system, while ResolvePathToFullyExplicit has realpath follow the links and
 * passes the result through Clean. IsSameOrInside uses Clean just to get a path it can shorten one
 * component at a time, and leaves the comparison to stat.
 */
#include "directory/explicitfilepath/explicit_file_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/gofmt/gofmt.h"

namespace imgferry::directory::explicitfilepath {

std::string Clean(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." cancels the component before it unless that is a kept "..". For "a/../.." the first
      // ".." removes "a" and the second is kept, giving "..". In a rooted path a surplus ".." is
      // dropped, since "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Reached by relative paths that cancel out, such as "a/.."; a rooted path has at least its "/".
  if (out.empty()) return ".";
  return out;
}

namespace {

Result<std::string> resolveExisting(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return internal::errors::PosixError(path, errno);
  return Clean(buf);
}

}  // namespace

Result<std::string> ResolvePathToFullyExplicit(const std::string& path) {
  struct stat st;
  // lstat also succeeds on a dangling symbolic link. Such a link therefore goes to realpath and
  // fails there, instead of being taken for a directory yet to be created.
  if (::lstat(path.c_str(), &st) == 0) return resolveExisting(path);
  if (errno != ENOENT) return internal::errors::PosixError("lstat " + path, errno);

  // A path that does not exist yet (a new destination directory): its parent
  // must exist.
  std::string parent, file;
  size_t slash = path.rfind('/');
  // An empty path arrives here too, because lstat reports ENOENT for it. With parent "." and an
  // empty last component it resolves to the working directory.
  if (slash == std::string::npos) {
    parent = ".";
    file = path;
  } else {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    file = path.substr(slash + 1);
  }
  ASSIGN_OR_RETURN(std::string resolvedParent, resolveExisting(parent));
  if (file == "." || file == "..")
    return Errorf("Unexpectedly missing special filename component in %s", path);
  // Joining cleans, as a path join does; the check below guards against a
  // resolution that left "." or ".." behind.
  std::string resolved = Clean(resolvedParent + "/" + file);
  std::string cleaned = Clean(resolved);
  if (cleaned != resolved)
    return Errorf("Internal inconsistency: Path %s resolved to %s still cleaned up to %s", path, resolved, cleaned);
  return resolved;
}

Result<bool> IsSameOrInside(const std::string& path, const std::string& dir) {
  struct stat target;
  if (::stat(dir.c_str(), &target) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return internal::errors::PosixError("stat " + dir, errno);
  }
  // Cleaning removes a trailing "/", so that each cut at the last slash below takes off a whole
  // component.
  std::string p = Clean(path);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return internal::errors::PosixError("stat " + p, errno);
    }
    // Tested after the comparison, so the topmost directory is itself compared with dir. "/a/b" is
    // tried as "/a/b", "/a" and "/", then the walk ends.
    if (p == "/" || p == ".") return false;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
    } else {
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
}

}  // namespace imgferry::directory::explicitfilepath
