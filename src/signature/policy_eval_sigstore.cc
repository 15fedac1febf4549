// "sigstoreSigned": a sigstore signature that verifies against the
// requirement's trust root. The per-signature check belongs to the sigstore
// verifier (policy_verifiers.h).

#include "signature/policy_types.h"
#include "signature/policy_verifiers.h"

namespace imgferry::signature {
namespace {

// Sigstore attachments of other MIME types are not signatures.
constexpr std::string_view kSigstoreSignatureMIMEType = "application/vnd.dev.cosign.simplesigning.v1+json";

}  // namespace

// Sorts the signatures into three groups: other formats and other attachments are only counted,
// and just the remaining ones reach the verifier. The first acceptance ends the loop.
Result<> prSigstoreSigned::isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const {
  ASSIGN_OR_RETURN(internal::private_::SignatureList signatures, image.UntrustedSignatures(ctx));
  std::vector<Error> rejections;
  int nonSigstore = 0, nonSignatureAttachments = 0;
  for (const auto& s : signatures) {
    auto* sigstore = dynamic_cast<const internal::signature::Sigstore*>(s.get());
    if (!sigstore) {
      nonSigstore++;
      continue;
    }
    if (sigstore->UntrustedMIMEType() != kSigstoreSignatureMIMEType) {
      nonSignatureAttachments++;
      continue;
    }
    // Looked up only once a real candidate is found, so an image without one reports a missing
    // signature even when no verifier is registered.
    const SigstoreVerifier* verifier = RegisteredSigstoreVerifier();
    Result<> r = verifier ? verifier->IsSignatureAccepted(ctx, *this, image, *sigstore)
                          : Result<>(PolicyRequirementError("Sigstore signature verification is not supported in this build"));
    if (r) return Ok();
    rejections.push_back(r.error());
  }
  // Verifier rejections take precedence over the two counters: with one rejected signature and
  // three skipped ones, only the rejection is reported.
  if (rejections.size() == 1) return rejections.front();
  if (rejections.size() > 1) {
    std::string reasons;
    for (size_t i = 0; i < rejections.size(); i++) {
      if (i > 0) reasons += "; ";
      reasons += rejections[i].Text();
    }
    return PolicyRequirementError("None of the signatures were accepted, reasons: " + reasons);
  }
  if (nonSigstore == 0 && nonSignatureAttachments == 0)
    return PolicyRequirementError("A signature was required, but no signature exists");
  // Reached when everything was skipped. One simple signature and one attachment of another type
  // give "1 non-sigstore signatures, 1 sigstore non-signature attachments", which shows that the
  // image was not simply unsigned.
  return PolicyRequirementError(
      Errorf("A signature was required, but no signature exists (%d non-sigstore signatures, %d sigstore "
             "non-signature attachments)",
             nonSigstore, nonSignatureAttachments)
          .Text());
}

}  // namespace imgferry::signature
