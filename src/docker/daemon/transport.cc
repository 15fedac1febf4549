/*
 * Turns text into references to images in a Docker engine and answers policy questions about them.
 * ParseReference takes the input for either a full sha256 digest or a name and passes it to
 * NewReference, which checks the combination and builds the object. The policy methods work from
 * the name alone, while StringWithinTransport gives the text by which NewImageSource asks the
 * engine for the image. References hold no connection and do not change once built.
 */
#include "docker/daemon/transport.h"

#include "docker/policyconfiguration/policyconfiguration.h"
#include "internal/image/image.h"

namespace imgferry::docker::daemon {

namespace {

using ::imgferry::internal::digest::Digest;

class daemonTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker-daemon"; }

  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view text) const override {
    // An ID is a whole digest; names never contain ":" before a "/" the way
    // a digest does, so the two cannot be confused.
    if (::imgferry::internal::digest::Validate(text)) {
      Digest d = Digest::FromValidated(std::string(text));
      if (d.Algorithm() != ::imgferry::internal::digest::kSHA256)
        return Errorf("Invalid docker-daemon: reference %s: only digest algorithm %s accepted", text,
                      ::imgferry::internal::digest::kSHA256)
            .WithKind(ErrorKind::InvalidReference);
      return NewReference(d, nullptr);
    }
    ASSIGN_OR_RETURN(auto named, reference::ParseNormalizedNamed(text));
    // Without this check "sha256:abc" would parse as the repository sha256 with the tag abc, and a
    // shortened image ID would pass for a name.
    if (reference::FamiliarName(*named) == ::imgferry::internal::digest::kSHA256)
      return Errorf(
                 "Invalid docker-daemon: reference %s: The %s repository name is reserved for "
                 "(non-shortened) "
                 "digest references",
                 text, ::imgferry::internal::digest::kSHA256)
          .WithKind(ErrorKind::InvalidReference);
    return NewReference(Digest(), std::move(named));
  }

  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    // Image IDs are not namespaces; any other text may be a scope.
    if (::imgferry::internal::digest::Validate(scope))
      return Errorf("docker-daemon: can not use algo:digest value %s as a namespace", scope)
          .WithKind(ErrorKind::InvalidArgument);
    return Ok();
  }
};

}  // namespace

const types::ImageTransport& Transport() {
  // Built on first use and not deleted, so it can still be reached while other static objects are
  // destroyed at exit.
  static const daemonTransport* t = new daemonTransport();
  return *t;
}

// The qualifier is needed: an unqualified call would find this member first and recurse without
// end.
const types::ImageTransport& daemonReference::Transport() const { return daemon::Transport(); }

Result<std::shared_ptr<const types::ImageReference>> NewReference(
    const Digest& id, std::shared_ptr<const reference::Named> ref) {
  if (!id.empty() && ref)
    return Error(
        "docker-daemon: reference must not have an image ID and a reference string specified at the same "
        "time",
        ErrorKind::InvalidReference);
  if (ref) {
    // The casts ask which parts the parsed name carries: "busybox" has neither and fails,
    // "busybox:1.36" has a tag and passes.
    const bool tagged = std::dynamic_pointer_cast<const reference::Tagged>(ref) != nullptr;
    const bool digested = std::dynamic_pointer_cast<const reference::Digested>(ref) != nullptr;
    if (!tagged && !digested)
      return Errorf("docker-daemon: reference %s has neither a tag nor a digest",
                    reference::FamiliarString(*ref))
          .WithKind(ErrorKind::InvalidReference);
    if (tagged && digested)
      return Error("docker-daemon: references with both a tag and digest are currently not supported",
                   ErrorKind::InvalidReference);
  }
  return std::shared_ptr<const types::ImageReference>(std::make_shared<daemonReference>(id, std::move(ref)));
}

std::string daemonReference::StringWithinTransport() const {
  // An ID reference has a null ref_, so id_ must be tested before the name is dereferenced.
  if (!id_.empty()) return id_.String();
  return reference::FamiliarString(*ref_);
}

std::string daemonReference::PolicyConfigurationIdentity() const {
  // An image ID has no name to match policy rules against, so its identity and namespaces are
  // empty.
  if (!ref_) return "";
  // NewReference made sure the name has exactly one of a tag and a digest.
  auto id = policyconfiguration::DockerReferenceIdentity(*ref_);
  return id ? *id : std::string();
}

std::vector<std::string> daemonReference::PolicyConfigurationNamespaces() const {
  if (!ref_) return {};
  return policyconfiguration::DockerReferenceNamespaces(*ref_);
}

Result<std::unique_ptr<types::ImageCloser>> daemonReference::NewImage(const Context& ctx,
                                                                      const types::SystemContext* sys) const {
  // shared_from_this needs this object to be owned by a shared_ptr, which NewReference provides.
  return ::imgferry::internal::image::FromReference(ctx, sys, shared_from_this());
}

Result<> daemonReference::DeleteImage(const Context&, const types::SystemContext*) const {
  return Error("Deleting images not implemented for docker-daemon: images", ErrorKind::Unsupported);
}

}  // namespace imgferry::docker::daemon
