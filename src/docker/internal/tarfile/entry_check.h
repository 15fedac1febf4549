// The check every tar entry passes before its name is used. Archives come
// from anyone; a name like "../x" or "/etc/x", or a link that points out of
// the archive, must never be followed, whatever the reader does with it.
//
// Written without reference to this module's formats so that any reader of
// tar archives can share it. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace imgferry::docker::internal::tarfile {

// What an entry is, as far as the check cares.
enum class EntryType { Regular, Directory, Symlink, Hardlink, Other };

// Ok when the entry is safe to use: its name is not empty, not absolute and
// has no ".." component; a symbolic link's target, taken relative to the
// directory holding the link, and a hard link's target, taken from the
// archive's root, stay inside the archive. Errors have kind CorruptData:
//   "invalid tar entry %q: empty name"
//   "invalid tar entry %q: absolute path"
//   "invalid tar entry %q: path contains \"..\""
//   "invalid tar entry %q: link target %q leads outside the archive"
Result<> ValidateTarEntry(std::string_view name, EntryType type, std::string_view linkTarget);

// The archive path a symbolic link named name with target leads to, cleaned
// (e.g. "a/layer.tar" -> "../b.tar" gives "b.tar"). Only meaningful for
// entries ValidateTarEntry accepted.
std::string SymlinkTargetPath(std::string_view name, std::string_view target);

// The cleaned form of an archive path ("./a//b/" gives "a/b").
std::string CleanArchivePath(std::string_view path);

}  // namespace imgferry::docker::internal::tarfile
