// Evaluating the trust policy for an image.
//
// A PolicyContext holds a shared, immutable Policy and answers one question
// at a time: may this image be used? Its state machine (Ready, InUse during
// one evaluation, then Destroying and Destroyed) refuses a second evaluation
// that starts while one is running, and any use after Destroy. The state is
// an atomic value, so refusing such misuse is itself race-free; the context
// never blocks.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "signature/policy_types.h"
#include "types/types.h"

namespace imgferry::signature {

class PolicyContext;

// A context in state Ready for policy.
// REQUIRES: policy != nullptr.
Result<std::unique_ptr<PolicyContext>> NewPolicyContext(std::shared_ptr<const Policy> policy);

class PolicyContext {
 public:
  PolicyContext(const PolicyContext&) = delete;
  PolicyContext& operator=(const PolicyContext&) = delete;

  // Ends the context. Must be called exactly once, when the caller is done;
  // fails with the state error unless the context is Ready.
  Result<> Destroy();

  // True when every requirement of the list chosen for image's reference
  // allows the image. Otherwise an error says why (a requirement's
  // rejection, a failure while checking, or the state error when the context
  // is not Ready); false is never returned without an error.
  Result<bool> IsRunningImageAllowed(const Context& ctx, types::UnparsedImage& image);

  // The requirement list that applies to ref.
  const PolicyRequirements& requirementsForImageRef(const types::ImageReference& ref) const;

 private:
  friend Result<std::unique_ptr<PolicyContext>> NewPolicyContext(std::shared_ptr<const Policy> policy);
  explicit PolicyContext(std::shared_ptr<const Policy> policy);

  enum class state { Initializing, Ready, InUse, Destroying, Destroyed };
  static std::string_view stateName(state s);
  Result<> changeState(state expected, state next);

  std::shared_ptr<const Policy> policy_;
  std::atomic<state> state_;
};

}  // namespace imgferry::signature
