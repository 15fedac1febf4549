// The "docker" transport: images in registries, named "//" followed by a
// registry-style name (docker://registry.example.com/team/app:tag). A name
// without tag or digest gets ":latest"; a name with the suffix
// "@@unknown-digest@@" stands for whatever digest a pushed manifest will have
// (only destinations accept it).
//
// References are immutable and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::docker {

// The suffix that marks an unknown-digest reference in the text form.
inline constexpr std::string_view kUnknownDigestSuffix = "@@unknown-digest@@";

// The transport singleton, registered as "docker".
const types::ImageTransport& Transport();

class dockerReference final : public types::ImageReference {
 public:
  // Use NewReference / NewReferenceUnknownDigest / ParseReference.
  dockerReference(std::shared_ptr<const reference::Named> ref, bool isUnknownDigest)
      : ref_(std::move(ref)), isUnknownDigest_(isUnknownDigest) {}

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
  // A registry keeps every pushed manifest and blob by digest until it is
  // deleted, so writing can never destroy what a source reads.
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

  // The name: with exactly one of tag and digest, or with neither when
  // isUnknownDigest().
  const std::shared_ptr<const reference::Named>& ref() const { return ref_; }
  bool isUnknownDigest() const { return isUnknownDigest_; }

  // The tag or digest to request: the digest when the reference has one,
  // else the tag. An unknown-digest reference fails with "Docker reference
  // %q is for an unknown digest case, has neither a digest nor a tag".
  Result<std::string> tagOrDigest() const;

 private:
  std::shared_ptr<const reference::Named> ref_;
  bool isUnknownDigest_;
};

// Parses the text after "docker:": "//" and a name, optionally with the
// unknown-digest suffix. Errors: "docker: image reference %s does not start
// with //", the name parser's errors unchanged, "docker: image reference %q
// has unknown digest set but it contains either a tag or digest", "Docker
// references with both a tag and digest are currently not supported".
Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view refString);

// A reference for a name that has a tag or a digest (not both). Fails with
// "Docker reference %s is not for an unknown digest case; tag or digest is
// needed" for a bare name.
Result<std::shared_ptr<const types::ImageReference>> NewReference(std::shared_ptr<const reference::Named> ref);

// An unknown-digest reference for a bare name. Fails with "Docker reference
// %s is for an unknown digest case but reference has a tag or digest"
// otherwise.
Result<std::shared_ptr<const types::ImageReference>> NewReferenceUnknownDigest(
    std::shared_ptr<const reference::Named> ref);

}  // namespace imgferry::docker
