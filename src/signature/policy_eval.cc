/*
 * Decides whether an image may be used by choosing one requirement list from the policy and asking
 * each requirement in it. The choice goes from the most specific scope to the policy's default. An
 * atomic state guards the context: an evaluation moves it from Ready to InUse and back, so a
 * second evaluation or a Destroy that arrives meanwhile gets an error instead of waiting. Images
 * without the private interface are wrapped in an adapter for the length of one evaluation.
 */
#include "signature/policy_eval.h"

#include <type_traits>

#include "internal/log/log.h"
#include "internal/private/private.h"

namespace imgferry::signature {
namespace {

// Lets an image that offers only the public operations be evaluated by
// requirements that want typed signatures: its simple-signing byte strings
// become simple-signing values.
class publicUnparsedImage final : public internal::private_::UnparsedImage {
 public:
  explicit publicUnparsedImage(types::UnparsedImage& image) : image_(image) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return image_.Reference(); }
  Result<types::RawManifest> Manifest(const Context& ctx) override { return image_.Manifest(ctx); }
  Result<std::vector<std::string>> Signatures(const Context& ctx) override { return image_.Signatures(ctx); }
  Result<internal::private_::SignatureList> UntrustedSignatures(const Context& ctx) override {
    ASSIGN_OR_RETURN(auto sigs, image_.Signatures(ctx));
    internal::private_::SignatureList out;
    for (auto& s : sigs) out.push_back(internal::signature::SimpleSigningFromBlob(std::move(s)));
    return out;
  }

 private:
  // Not owned: the wrapped image has to outlive the adapter. This holds in IsRunningImageAllowed,
  // where the adapter is local to the evaluation.
  types::UnparsedImage& image_;
};
static_assert(!std::is_abstract_v<publicUnparsedImage>);

}  // namespace

PolicyContext::PolicyContext(std::shared_ptr<const Policy> policy)
    : policy_(std::move(policy)), state_(state::Initializing) {}

std::string_view PolicyContext::stateName(state s) {
  switch (s) {
    case state::Initializing: return "Initializing";
    case state::Ready: return "Ready";
    case state::InUse: return "InUse";
    case state::Destroying: return "Destroying";
    case state::Destroyed: return "Destroyed";
  }
  return "Unknown";
}

Result<> PolicyContext::changeState(state expected, state next) {
  // A failed exchange overwrites actual with the state it found, which the message then reports.
  // The strong form matters, since a weak one may fail spuriously and would then report the
  // expected state as the one found.
  state actual = expected;
  if (!state_.compare_exchange_strong(actual, next, std::memory_order_acq_rel)) {
    return Error(Errorf("Invalid PolicyContext state, expected \"%s\", found \"%s\"", stateName(expected),
                        stateName(actual))
                     .Text(),
                 ErrorKind::Internal);
  }
  return Ok();
}

Result<std::unique_ptr<PolicyContext>> NewPolicyContext(std::shared_ptr<const Policy> policy) {
  std::unique_ptr<PolicyContext> pc(new PolicyContext(std::move(policy)));
  RETURN_IF_ERROR(pc->changeState(PolicyContext::state::Initializing, PolicyContext::state::Ready));
  return pc;
}

Result<> PolicyContext::Destroy() {
  RETURN_IF_ERROR(changeState(state::Ready, state::Destroying));
  // Nothing to release: the policy is shared and dropped with the object.
  return changeState(state::Destroying, state::Destroyed);
}

// The returned reference points into policy_ and is valid as long as the policy lives. Default is
// reached both when the transport has no section and when its section has no matching scope.
const PolicyRequirements& PolicyContext::requirementsForImageRef(const types::ImageReference& ref) const {
  std::string transportName = ref.Transport().Name();
  auto section = policy_->Transports.find(transportName);
  if (section != policy_->Transports.end()) {
    const PolicyTransportScopes& scopes = section->second;
    std::string identity = ref.PolicyConfigurationIdentity();
    if (auto it = scopes.find(identity); it != scopes.end()) {
      internal::log::Debugf(" Using transport \"%s\" policy section %s", transportName, identity);
      return it->second;
    }
    // The first match wins, so the order in which the reference lists its namespaces decides which
    // of several matching scopes applies.
    for (const std::string& ns : ref.PolicyConfigurationNamespaces()) {
      if (auto it = scopes.find(ns); it != scopes.end()) {
        internal::log::Debugf(" Using transport \"%s\" specific policy section %s", transportName, ns);
        return it->second;
      }
    }
    if (auto it = scopes.find(""); it != scopes.end()) {
      internal::log::Debugf(" Using transport \"%s\" policy section \"\"", transportName);
      return it->second;
    }
  }
  internal::log::Debugf(" Using default policy section");
  return policy_->Default;
}

Result<bool> PolicyContext::IsRunningImageAllowed(const Context& ctx, types::UnparsedImage& publicImage) {
  RETURN_IF_ERROR(changeState(state::Ready, state::InUse));
  auto evaluate = [&]() -> Result<> {
    auto* privateImage = dynamic_cast<internal::private_::UnparsedImage*>(&publicImage);
    // Declared outside the if so that the adapter, which privateImage may point to, lives until
    // the last requirement has run.
    std::optional<publicUnparsedImage> adapter;
    if (!privateImage) privateImage = &adapter.emplace(publicImage);
    internal::private_::UnparsedImage& image = *privateImage;

    auto ref = image.Reference();
    if (!ref) return Error("internal error: image has no reference", ErrorKind::Internal);
    internal::log::Debugf("IsRunningImageAllowed for image %s",
                          ref->Transport().Name() + ":" + ref->PolicyConfigurationIdentity());
    const PolicyRequirements& reqs = requirementsForImageRef(*ref);
    // Without this check an empty list would pass through the loop below without a denial and
    // allow the image.
    if (reqs.empty())
      return PolicyRequirementError("List of verification policy requirements must not be empty");
    // All requirements must agree. With the list insecureAcceptAnything, reject, the first allows,
    // the second denies, and its error becomes the verdict.
    for (size_t i = 0; i < reqs.size(); i++) {
      auto r = reqs[i]->isRunningImageAllowed(ctx, image);
      if (!r) {
        internal::log::Debugf("Requirement %d: denied, done", i);
        return r;
      }
      internal::log::Debugf(" Requirement %d: allowed", i);
    }
    internal::log::Debugf("Overall: allowed");
    return Ok();
  };
  // Evaluation runs in a lambda so that each of its early returns still passes through the change
  // back to Ready. A denied image leaves the context usable for the next one.
  Result<> verdict = evaluate();
  // Even a successful evaluation does not count if the context was misused
  // meanwhile.
  RETURN_IF_ERROR(changeState(state::InUse, state::Ready));
  if (!verdict) return verdict.error();
  return true;
}

}  // namespace imgferry::signature
