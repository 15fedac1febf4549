/*
 * Resolves and checks the parts of an OCI path reference, derives its policy namespaces from the
 * resolved path, and opens images through the generic image code.
 */
#include "oci/internal/reference.h"

#include "directory/explicitfilepath/explicit_file_path.h"
#include "internal/image/image.h"
#include "oci/internal/oci_util.h"

namespace imgferry::oci::internal {

std::vector<std::string> pathImageReference::PolicyConfigurationNamespaces() const {
  return PolicyNamespaces(resolvedPath_);
}

Result<std::unique_ptr<types::ImageCloser>> pathImageReference::NewImage(const Context& ctx,
                                                                         const types::SystemContext* sys) const {
  // shared_from_this requires that a shared_ptr already owns this reference.
  return ::imgferry::internal::image::FromReference(ctx, sys, shared_from_this());
}

Error ImageNotFoundError(const std::string& image) {
  return Errorf("no descriptor found for reference %q", image)
      .WithKind(ErrorKind::ImageNotFound)
      .WithDetail(std::make_shared<ImageNotFoundDetail>(image));
}

Result<std::string> ResolveReferencePath(const std::string& path, const std::string& image) {
  // Resolution runs first, so its error wins over a colon or a bad image name; the colon check
  // looks at the path as given, not as resolved.
  ASSIGN_OR_RETURN(std::string resolved, directory::explicitfilepath::ResolvePathToFullyExplicit(path));
  RETURN_IF_ERROR(ValidateOCIPath(path));
  if (!image.empty()) RETURN_IF_ERROR(ValidateImageName(image));
  return resolved;
}

}  // namespace imgferry::oci::internal
