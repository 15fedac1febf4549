// The "docker-daemon" transport: images in a running Docker engine, read by
// asking the engine to save them and written by streaming an archive into
// its load operation, both in the format of the docker-archive transport.
// A reference is an image ID ("sha256:" and 64 hexadecimal digits) or a
// name with a tag or a digest.
//
// References are immutable and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/digest/digest.h"
#include "types/types.h"

namespace imgferry::docker::daemon {

// The transport singleton, registered as "docker-daemon".
const types::ImageTransport& Transport();

class daemonReference final : public types::ImageReference {
 public:
  // Use NewReference or ParseReference.
  daemonReference(::imgferry::internal::digest::Digest id, std::shared_ptr<const reference::Named> ref)
      : id_(std::move(id)), ref_(std::move(ref)) {}

  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override;
  std::shared_ptr<const reference::Named> DockerReference() const override { return ref_; }
  std::string PolicyConfigurationIdentity() const override;
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context& ctx,
                                                       const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> NewImageSource(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // An engine keeps what it saved until the load replaces it: never.
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

  const ::imgferry::internal::digest::Digest& id() const { return id_; }

 private:
  ::imgferry::internal::digest::Digest id_;      // empty for a name reference
  std::shared_ptr<const reference::Named> ref_;  // null for an ID reference
};

// A reference to the image id (may be empty) or name ref (may be null);
// exactly one must be given, and a name needs a tag or a digest, not both.
Result<std::shared_ptr<const types::ImageReference>> NewReference(
    const ::imgferry::internal::digest::Digest& id, std::shared_ptr<const reference::Named> ref);

}  // namespace imgferry::docker::daemon
