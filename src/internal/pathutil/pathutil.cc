/*
 * Joins paths as plain text and lists one directory by name suffix, using the std::filesystem
 * calls that report through an error_code instead of throwing.
 */
#include "internal/pathutil/pathutil.h"

#include <algorithm>
#include <filesystem>

namespace imgferry::internal::pathutil {

std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  out += rel;
  return out;
}

std::string UnderRoot(const types::SystemContext* sys, std::string_view path) {
  // An empty root must not reach JoinPath, which would turn a relative path such as "a" into "/a".
  if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty())
    return JoinPath(sys->RootForImplicitAbsolutePaths, path);
  return std::string(path);
}

Result<std::vector<std::string>> FilesWithSuffix(const std::string& dir, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return errors::PosixError("open " + dir, ec.value());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A stat failure gets its own code so that it cannot pass for a read error; an entry such as a
    // dangling link is then listed.
    std::error_code statErr;
    if (it->is_directory(statErr)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(suffix)) names.push_back(std::move(name));
  }
  // A failed increment also moves the iterator to the end, so only ec tells a broken listing from
  // a complete one.
  if (ec) return errors::PosixError("reading " + dir, ec.value());
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = JoinPath(dir, n);
  return names;
}

}  // namespace imgferry::internal::pathutil
