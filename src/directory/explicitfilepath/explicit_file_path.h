// Turning a user-supplied path into one fully explicit form: absolute, all
// symbolic links resolved, cleaned. Two spellings of the same directory give
// the same result, which is what policy identities and same-directory checks
// compare.
#pragma once

#include <string>

#include "internal/errors/result.h"

namespace imgferry::directory::explicitfilepath {

// The explicit form of path. A path that does not exist is allowed when its
// parent exists: the result is the resolved parent joined with the last
// component.
Result<std::string> ResolvePathToFullyExplicit(const std::string& path);

// The lexically cleaned form of p, as Go's filepath.Clean: no "." or ".."
// components where they can be removed, no doubled or trailing "/".
std::string Clean(const std::string& p);

// Whether path names dir itself or something inside it, compared by device
// and inode rather than by name, so that symbolic links, bind mounts and
// other aliases of dir are seen through. path and each of its ancestors, up
// to "/", is compared with dir; parts of path that do not exist are skipped.
// A dir that does not exist holds nothing: false. Stat failures other than
// "does not exist" are returned.
Result<bool> IsSameOrInside(const std::string& path, const std::string& dir);

}  // namespace imgferry::directory::explicitfilepath
