// What the references of the two OCI transports share: a path (as given and
// resolved) and an image name, with the same text form, policy identity and
// namespaces, and the same checks when they are made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::oci::internal {

class pathImageReference : public types::ImageReference {
 public:
  // "path:image"; with an empty name the text ends in the colon.
  std::string StringWithinTransport() const override { return path_ + ":" + image_; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return nullptr; }
  // The image name is left out: "path:name" and "path:" may be the same
  // image, and nothing tells them apart before reading.
  std::string PolicyConfigurationIdentity() const override { return resolvedPath_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context& ctx,
                                                       const types::SystemContext* sys) const override;

  const std::string& image() const { return image_; }

 protected:
  pathImageReference(std::string path, std::string resolvedPath, std::string image)
      : path_(std::move(path)), resolvedPath_(std::move(resolvedPath)), image_(std::move(image)) {}

  std::string path_;
  std::string resolvedPath_;
  std::string image_;
};

// The detail of the error for an image name that a layout does not hold:
// "no descriptor found for reference %q" (kind ImageNotFound).
struct ImageNotFoundDetail final : ::imgferry::internal::errors::Detail {
  explicit ImageNotFoundDetail(std::string image) : Image(std::move(image)) {}
  std::string Image;
};
Error ImageNotFoundError(const std::string& image);

// The fully explicit form of path (whose parent must exist), after checking
// that path has no colon and that a non-empty image is a valid name.
Result<std::string> ResolveReferencePath(const std::string& path, const std::string& image);

}  // namespace imgferry::oci::internal
