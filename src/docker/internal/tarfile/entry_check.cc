/*
 * Decides from an entry's name, type and link target alone whether it may be used, working on
 * strings without touching the file system. ValidateTarEntry checks the name first, then reduces a
 * link target to a path relative to the archive's root and refuses it if that path leaves the
 * root.
 */
#include "docker/internal/tarfile/entry_check.h"

#include "directory/explicitfilepath/explicit_file_path.h"
#include "internal/gofmt/gofmt.h"

namespace imgferry::docker::internal::tarfile {

namespace {

// Compares whole components, so "a/.." and "../a" match while "a..b" does not.
bool hasDotDotComponent(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether a cleaned path leaves the root it is relative to.
bool escapes(const std::string& cleaned) {
  return cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/");
}

Error invalid(std::string_view name, std::string_view why) {
  return Error(::imgferry::internal::gofmt::Sprintf("invalid tar entry %q: %s", name, why),
               ErrorKind::CorruptData);
}

}  // namespace

std::string CleanArchivePath(std::string_view path) {
  return directory::explicitfilepath::Clean(std::string(path));
}

std::string SymlinkTargetPath(std::string_view name, std::string_view target) {
  std::string cleanedName = CleanArchivePath(name);
  size_t slash = cleanedName.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : cleanedName.substr(0, slash + 1);
  return CleanArchivePath(dir + std::string(target));
}

Result<> ValidateTarEntry(std::string_view name, EntryType type, std::string_view linkTarget) {
  // Has to come first, because front() on an empty view is undefined.
  if (name.empty()) return invalid(name, "empty name");
  if (name.front() == '/') return invalid(name, "absolute path");
  if (hasDotDotComponent(name)) return invalid(name, "path contains \"..\"");
  if (type == EntryType::Symlink || type == EntryType::Hardlink) {
    std::string resolved;
    if (!linkTarget.empty() && linkTarget.front() == '/') {
      // Joined to the link's directory "a/", the target "/etc/x" would clean to "a/etc/x" and seem
      // to stay inside, so an absolute target is marked as escaping without joining.
      resolved = "/";
    } else if (type == EntryType::Symlink) {
      resolved = SymlinkTargetPath(name, linkTarget);
    } else {
      // Any ".." refuses a hard link, even "a/../b", whereas a symbolic link "a/x" to "../b"
      // resolves to "b" and passes.
      resolved = hasDotDotComponent(linkTarget) ? std::string("..") : CleanArchivePath(linkTarget);
    }
    if (linkTarget.empty() || escapes(resolved))
      return invalid(
          name, ::imgferry::internal::gofmt::Sprintf("link target %q leads outside the archive", linkTarget));
  }
  return Ok();
}

}  // namespace imgferry::docker::internal::tarfile
