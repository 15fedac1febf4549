/*
 * Splits OCI references into a path and an image name and applies the rules for each part.
 * Splitting does not validate, so callers run the checks themselves; bad images and paths are
 * tagged InvalidReference. The only shared state is one regular expression, built once and then
 * only read.
 */
#include "oci/internal/oci_util.h"

#include <re2/re2.h>

#include "directory/explicitfilepath/explicit_file_path.h"

namespace imgferry::oci::internal {

namespace {

// Built on the first call and never deleted, so the reference stays valid even while other statics
// are destroyed at exit.
const RE2& refNameRegexp() {
  static const RE2* re = new RE2(
      "^(?:(?:[A-Za-z0-9]+)(?:(?:[-._:@+]|--)(?:[A-Za-z0-9]+))*)"
      "(?:/(?:(?:[A-Za-z0-9]+)(?:(?:[-._:@+]|--)(?:[A-Za-z0-9]+))*))*$");
  return *re;
}

}  // namespace

std::pair<std::string, std::string> SplitPathAndImage(std::string_view reference) {
  size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return {std::string(reference), std::string()};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Result<> ValidateImageName(std::string_view image) {
  // An empty name fails too, since the pattern needs a letter or digit; callers with an optional
  // name must test for that first.
  if (!RE2::FullMatch(image, refNameRegexp()))
    return Errorf("Invalid image %s", image).WithKind(ErrorKind::InvalidReference);
  return Ok();
}

Result<> ValidateOCIPath(std::string_view path) {
  if (path.find(':') != std::string_view::npos)
    return Errorf("Invalid OCI reference: path %s contains a colon", path).WithKind(ErrorKind::InvalidReference);
  return Ok();
}

Result<> ValidateScope(std::string_view scopeView) {
  std::string scope(scopeView);
  if (scope.empty() || scope[0] != '/') return Errorf("Invalid scope %s: must be an absolute path", scope);
  // "/" would match every path, which the default scope "" already says.
  if (scope == "/") return Error("Invalid scope \"/\": Use the generic default scope \"\"");
  std::string cleaned = directory::explicitfilepath::Clean(scope);
  if (cleaned != scope)
    return Errorf("Invalid scope %s: Uses non-canonical path format, perhaps try with path %s", scope, cleaned);
  return Ok();
}

// Cuts the last component each turn: "/a/b" yields "/a/b" and "/a", then p is empty and the loop
// ends. The plain name "a" has no slash and yields nothing.
std::vector<std::string> PolicyNamespaces(const std::string& resolved) {
  std::vector<std::string> res;
  std::string p = resolved;
  while (!p.empty() && p != "/") {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    res.push_back(p);
    p = p.substr(0, slash);
  }
  return res;
}

}  // namespace imgferry::oci::internal
