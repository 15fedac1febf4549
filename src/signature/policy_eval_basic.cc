// The requirements that decide without looking at signatures.

#include "internal/log/log.h"
#include "signature/policy_types.h"
#include "transports/transports.h"

namespace imgferry::signature {

// Satisfies just its own place in the list: other requirements beside it can still deny the image.
Result<> prInsecureAcceptAnything::isRunningImageAllowed(const Context&, internal::private_::UnparsedImage&) const {
  return Ok();
}

// A missing reference leaves the image name empty in the message. The requirement still denies,
// since its verdict does not depend on the reference.
Result<> prReject::isRunningImageAllowed(const Context&, internal::private_::UnparsedImage& image) const {
  auto ref = image.Reference();
  return PolicyRequirementError(
      Errorf("Running image %s is rejected by policy.", ref ? transports::ImageName(*ref) : std::string()).Text());
}

Result<> prSignedBaseLayer::isRunningImageAllowed(const Context&, internal::private_::UnparsedImage&) const {
  internal::log::Errorf("signedBaseLayer not implemented yet!");
  return PolicyRequirementError("signedBaseLayer not implemented yet!");
}

}  // namespace imgferry::signature
