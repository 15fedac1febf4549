// Building file system paths for configuration lookups, and listing the
// files of a configuration directory.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::internal::pathutil {

// dir and rel joined by exactly one "/" (slashes where they meet are
// merged): JoinPath("/a/", "/b") is "/a/b". Nothing else is cleaned.
std::string JoinPath(std::string_view dir, std::string_view rel);

// An implicit absolute system path (a default configuration file or
// directory) as sys wants it: below sys's RootForImplicitAbsolutePaths when
// that is set, else path itself. sys may be null.
std::string UnderRoot(const types::SystemContext* sys, std::string_view path);

// The paths (dir joined with the name) of the entries of dir whose names end
// in suffix and that are not directories (a symbolic link counts as what it
// points to), in byte order of their names. Subdirectories are not entered.
// A directory that does not exist has no entries; any other failure to read
// it is an error ("open DIR: ..." or "reading DIR: ...").
Result<std::vector<std::string>> FilesWithSuffix(const std::string& dir, std::string_view suffix);

}  // namespace imgferry::internal::pathutil
