/*
 * Builds references to an image kept as plain files in one directory, and the paths of those
 * files. A reference holds two spellings of the directory: the text as given, from which file
 * paths are built, and a resolved path, which policy lookups and the overwrite check use.
 * NewReference resolves the path once, so a symbolic link changed later does not alter a
 * reference's policy identity. File names made from a digest pass checkDigest before they are
 * joined to the directory.
 */
#include "directory/directory_transport.h"

#include "directory/explicitfilepath/explicit_file_path.h"
#include "internal/gofmt/gofmt.h"
#include "internal/image/image.h"
#include "internal/private/private.h"

namespace imgferry::directory {

namespace {

class dirTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "dir"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override {
    return NewReference(std::string(reference));
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view scopeView) const override {
    std::string scope(scopeView);
    if (scope.empty() || scope[0] != '/') return Errorf("Invalid scope %s: Must be an absolute path", scope);
    // Refuse "/" as a scope: it would match everything, and "" says that better.
    if (scope == "/") return Error("Invalid scope \"/\": Use the generic default scope \"\"");
    std::string cleaned = explicitfilepath::Clean(scope);
    // Policy namespaces are cleaned paths, so a scope spelled "/a//b/" could never equal one. It
    // is refused, with "/a/b" as the suggestion.
    if (cleaned != scope)
      return Errorf("Invalid scope %s: Uses non-canonical format, perhaps try %s", scope, cleaned);
    return Ok();
  }
};

Result<> checkDigest(const internal::digest::Digest& d) {
  // Digest values from manifests are validated when parsed; check again here
  // because the result becomes a file name.
  return internal::digest::Validate(d.String());
}

}  // namespace

const types::ImageTransport& Transport() {
  // Created on first use and never deleted, so the reference handed out stays valid while other
  // static objects are being destroyed.
  static const dirTransport* t = new dirTransport();
  return *t;
}

const types::ImageTransport& dirReference::Transport() const { return directory::Transport(); }

Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& path) {
  // A missing parent directory or another resolution failure is reported here, before a reference
  // exists.
  ASSIGN_OR_RETURN(std::string resolved, explicitfilepath::ResolvePathToFullyExplicit(path));
  return std::shared_ptr<const types::ImageReference>(std::make_shared<dirReference>(path, resolved));
}

std::vector<std::string> dirReference::PolicyConfigurationNamespaces() const {
  std::vector<std::string> res;
  std::string p = resolvedPath_;
  for (;;) {
    size_t slash = p.rfind('/');
    // Stops before the root: "/a/b/c" gives "/a/b" and then "/a", but not "/", which is refused as
    // a scope anyway. The path itself is left out as well, being the identity.
    if (slash == std::string::npos || slash == 0) break;
    p = p.substr(0, slash);
    res.push_back(p);
  }
  return res;
}

Result<std::unique_ptr<types::ImageCloser>> dirReference::NewImage(const Context& ctx,
                                                                   const types::SystemContext* sys) const {
  // This requires the reference to be owned by a shared_ptr, which NewReference ensures; a
  // dirReference on the stack would fail here.
  return internal::image::FromReference(ctx, sys, shared_from_this());
}

Result<> dirReference::DeleteImage(const Context&, const types::SystemContext*) const {
  return Error("Deleting images not implemented for dir: images", ErrorKind::Unsupported);
}

Result<bool> dirReference::OverwritesSource(const types::ImageReference& source) const {
  const auto* src = dynamic_cast<const dirReference*>(&source);
  if (src == nullptr) return false;
  // The order of the arguments matters. Writing to /img loses a source at /img/sub, so that is
  // true, while writing to /img/sub leaves the manifest of a source at /img in place and gives
  // false.
  return explicitfilepath::IsSameOrInside(src->resolvedPath(), resolvedPath_);
}

Result<std::string> dirReference::manifestPath(const std::optional<internal::digest::Digest>& instance) const {
  if (!instance) return file("manifest.json");
  RETURN_IF_ERROR(checkDigest(*instance));
  return file(std::string(instance->Encoded()) + ".manifest.json");
}

Result<std::string> dirReference::layerPath(const internal::digest::Digest& d) const {
  RETURN_IF_ERROR(checkDigest(d));
  return file(d.Encoded());
}

Result<std::string> dirReference::signaturePath(int index,
                                                const std::optional<internal::digest::Digest>& instance) const {
  // Indexes start at zero but file names at one: index 0 becomes "signature-1".
  if (!instance) return file(internal::gofmt::Sprintf("signature-%d", index + 1));
  RETURN_IF_ERROR(checkDigest(*instance));
  return file(internal::gofmt::Sprintf("%s.signature-%d", std::string(instance->Encoded()), index + 1));
}

}  // namespace imgferry::directory
