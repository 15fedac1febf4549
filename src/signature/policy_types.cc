/*
 * Builds the requirement records of a trust policy and refuses inconsistent ones. signedBy records
 * go through one shared checker that takes all possible key sources. Fulcio and sigstoreSigned
 * records are assembled from options: each option is a closure that fills one field and refuses to
 * overwrite it, and the constructor applies them in order to a fresh record before checking the
 * combination. A Fulcio record is built first and then handed to the sigstoreSigned constructor as
 * one of its options. Finished records are returned as pointers to const, so they stay as checked.
 */
#include "signature/policy_types.h"

#include "signature/policy_internal.h"

namespace imgferry::signature {

// The kind, not the text, lets a caller tell a badly formed policy from the PolicyRejected errors
// made by the next function.
Error InvalidPolicyFormatError(std::string text) {
  return Error(std::move(text), ErrorKind::InvalidPolicyFormat);
}

Error PolicyRequirementError(std::string text) { return Error(std::move(text), ErrorKind::PolicyRejected); }

// An exact, case-sensitive comparison against a closed list; a new key type has to be added here
// or newPRSignedBy will refuse it.
bool IsValidSBKeyType(std::string_view keyType) {
  return keyType == SBKeyTypeGPGKeys || keyType == SBKeyTypeSignedByGPGKeys ||
         keyType == SBKeyTypeX509Certificates || keyType == SBKeyTypeSignedByX509CAs;
}

std::shared_ptr<const PolicyRequirement> NewPRInsecureAcceptAnything() {
  return std::make_shared<prInsecureAcceptAnything>();
}

std::shared_ptr<const PolicyRequirement> NewPRReject() { return std::make_shared<prReject>(); }

Result<std::shared_ptr<const prSignedBy>> newPRSignedBy(std::string keyType, std::string keyPath,
                                                        std::optional<std::vector<std::string>> keyPaths,
                                                        std::optional<std::string> keyData,
                                                        std::shared_ptr<const PolicyReferenceMatch> signedIdentity) {
  if (!IsValidSBKeyType(keyType))
    return InvalidPolicyFormatError(Errorf("invalid keyType \"%s\"", keyType).Text());
  // keyPath counts as given when it is not empty, the other two when they hold a value, even an
  // empty one. So keyPath "/k" with keyData "" adds up to 2 and is refused, while no source at all
  // gives 0 and is refused too.
  int sources = (!keyPath.empty() ? 1 : 0) + (keyPaths.has_value() ? 1 : 0) + (keyData.has_value() ? 1 : 0);
  if (sources != 1)
    return InvalidPolicyFormatError("exactly one of keyPath, keyPaths and keyData must be specified");
  // Checked before the record is made, so a record from this function always has an identity to
  // match against.
  if (!signedIdentity) return InvalidPolicyFormatError("signedIdentity not specified");
  auto pr = std::make_shared<prSignedBy>();
  pr->KeyType = std::move(keyType);
  pr->KeyPath = std::move(keyPath);
  pr->KeyPaths = std::move(keyPaths);
  pr->KeyData = std::move(keyData);
  pr->SignedIdentity = std::move(signedIdentity);
  return std::shared_ptr<const prSignedBy>(std::move(pr));
}

Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyPath(
    std::string keyType, std::string keyPath, std::shared_ptr<const PolicyReferenceMatch> signedIdentity) {
  // An empty keyPath counts as absent, so the source count is 0 and the call fails.
  return newPRSignedBy(std::move(keyType), std::move(keyPath), std::nullopt, std::nullopt, std::move(signedIdentity));
}

Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyPaths(
    std::string keyType, std::vector<std::string> keyPaths, std::shared_ptr<const PolicyReferenceMatch> signedIdentity) {
  // The empty string and nullopt mark the sources not in use; passing the list makes keyPaths hold
  // a value whatever its length.
  return newPRSignedBy(std::move(keyType), "", std::move(keyPaths), std::nullopt, std::move(signedIdentity));
}

Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyData(
    std::string keyType, std::string keyData, std::shared_ptr<const PolicyReferenceMatch> signedIdentity) {
  // Wrapping the string in the optional makes it count as given even when it is empty, unlike an
  // empty keyPath.
  return newPRSignedBy(std::move(keyType), "", std::nullopt, std::move(keyData), std::move(signedIdentity));
}

Result<std::shared_ptr<const prSignedBaseLayer>> NewPRSignedBaseLayer(
    std::shared_ptr<const PolicyReferenceMatch> baseLayerIdentity) {
  if (!baseLayerIdentity) return InvalidPolicyFormatError("baseLayerIdentity not specified");
  auto pr = std::make_shared<prSignedBaseLayer>();
  pr->BaseLayerIdentity = std::move(baseLayerIdentity);
  return std::shared_ptr<const prSignedBaseLayer>(std::move(pr));
}

// --- Fulcio -----------------------------------------------------------------

PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithCAPath(std::string caPath) {
  return [caPath = std::move(caPath)](prSigstoreSignedFulcio& f) -> Result<> {
    // An empty string stands for "not set". Giving an empty path therefore leaves the field unset:
    // a later option may still fill it, and otherwise the constructor reports the missing source.
    if (!f.CAPath.empty()) return Error("\"caPath\" already specified");
    // Copied, not moved: captures are const inside this lambda, and the same option can be applied
    // to more than one record.
    f.CAPath = caPath;
    return Ok();
  };
}

PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithCAData(std::string caData) {
  return [caData = std::move(caData)](prSigstoreSignedFulcio& f) -> Result<> {
    // Presence is tracked by the optional here, so empty data counts as given and a second caData
    // option fails.
    if (f.CAData.has_value()) return Error("\"caData\" already specified");
    f.CAData = caData;
    return Ok();
  };
}

PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithOIDCIssuer(std::string oidcIssuer) {
  return [oidcIssuer = std::move(oidcIssuer)](prSigstoreSignedFulcio& f) -> Result<> {
    if (!f.OIDCIssuer.empty()) return Error("\"oidcIssuer\" already specified");
    f.OIDCIssuer = oidcIssuer;
    return Ok();
  };
}

PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithSubjectEmail(std::string subjectEmail) {
  return [subjectEmail = std::move(subjectEmail)](prSigstoreSignedFulcio& f) -> Result<> {
    if (!f.SubjectEmail.empty()) return Error("\"subjectEmail\" already specified");
    f.SubjectEmail = subjectEmail;
    return Ok();
  };
}

Result<std::shared_ptr<const prSigstoreSignedFulcio>> NewPRSigstoreSignedFulcio(
    const std::vector<PRSigstoreSignedFulcioOption>& options) {
  auto f = std::make_shared<prSigstoreSignedFulcio>();
  // Stops at the first option that fails and returns its error; the partly filled record is
  // dropped. Options run in list order, so of two that set the same field the second one fails.
  for (const auto& o : options) RETURN_IF_ERROR(o(*f));
  // This check and the next together demand exactly one CA source: the first refuses both, the
  // second refuses neither.
  if (!f->CAPath.empty() && f->CAData.has_value())
    return InvalidPolicyFormatError("caPath and caData cannot be used simultaneously");
  if (f->CAPath.empty() && !f->CAData.has_value())
    return InvalidPolicyFormatError("At least one of caPath and caData must be specified");
  // Issuer and subject are both required, because a CA alone would accept a certificate issued to
  // any identity.
  if (f->OIDCIssuer.empty()) return InvalidPolicyFormatError("oidcIssuer not specified");
  if (f->SubjectEmail.empty()) return InvalidPolicyFormatError("subjectEmail not specified");
  return std::shared_ptr<const prSigstoreSignedFulcio>(std::move(f));
}

// --- sigstoreSigned ---------------------------------------------------------

PRSigstoreSignedOption PRSigstoreSignedWithKeyPath(std::string keyPath) {
  return [keyPath = std::move(keyPath)](prSigstoreSigned& pr) -> Result<> {
    if (!pr.KeyPath.empty()) return Error("\"keyPath\" already specified");
    pr.KeyPath = keyPath;
    return Ok();
  };
}

PRSigstoreSignedOption PRSigstoreSignedWithKeyData(std::optional<std::string> keyData) {
  return [keyData = std::move(keyData)](prSigstoreSigned& pr) -> Result<> {
    // The parameter is itself optional: nullopt leaves the field unset, so a later option can
    // still supply the data, while an empty string counts as given.
    if (pr.KeyData.has_value()) return Error("\"keyData\" already specified");
    pr.KeyData = keyData;
    return Ok();
  };
}

PRSigstoreSignedOption PRSigstoreSignedWithFulcio(std::shared_ptr<const prSigstoreSignedFulcio> fulcio) {
  return [fulcio = std::move(fulcio)](prSigstoreSigned& pr) -> Result<> {
    // A null pointer has the same effect as leaving the option out, and the source count in
    // NewPRSigstoreSigned then ignores it.
    if (pr.Fulcio) return Error("\"fulcio\" already specified");
    pr.Fulcio = fulcio;
    return Ok();
  };
}

PRSigstoreSignedOption PRSigstoreSignedWithRekorPublicKeyPath(std::string rekorPublicKeyPath) {
  return [rekorPublicKeyPath = std::move(rekorPublicKeyPath)](prSigstoreSigned& pr) -> Result<> {
    if (!pr.RekorPublicKeyPath.empty()) return Error("\"rekorPublicKeyPath\" already specified");
    pr.RekorPublicKeyPath = rekorPublicKeyPath;
    return Ok();
  };
}

PRSigstoreSignedOption PRSigstoreSignedWithRekorPublicKeyData(std::optional<std::string> rekorPublicKeyData) {
  return [rekorPublicKeyData = std::move(rekorPublicKeyData)](prSigstoreSigned& pr) -> Result<> {
    // As with keyData, nullopt leaves the field unset and an empty string counts as given.
    if (pr.RekorPublicKeyData.has_value()) return Error("\"rekorPublicKeyData\" already specified");
    pr.RekorPublicKeyData = rekorPublicKeyData;
    return Ok();
  };
}

PRSigstoreSignedOption PRSigstoreSignedWithSignedIdentity(std::shared_ptr<const PolicyReferenceMatch> signedIdentity) {
  return [signedIdentity = std::move(signedIdentity)](prSigstoreSigned& pr) -> Result<> {
    if (pr.SignedIdentity) return Error("\"signedIdentity\" already specified");
    pr.SignedIdentity = signedIdentity;
    return Ok();
  };
}

Result<std::shared_ptr<const prSigstoreSigned>> NewPRSigstoreSigned(const std::vector<PRSigstoreSignedOption>& options) {
  auto pr = std::make_shared<prSigstoreSigned>();
  for (const auto& o : options) RETURN_IF_ERROR(o(*pr));
  // A key path together with a Fulcio record gives 2 and is refused, as is an option list naming
  // no source, which gives 0.
  int sources = (!pr->KeyPath.empty() ? 1 : 0) + (pr->KeyData.has_value() ? 1 : 0) + (pr->Fulcio ? 1 : 0);
  if (sources != 1) return InvalidPolicyFormatError("exactly one of keyPath, keyData and fulcio must be specified");
  // With a plain key the Rekor key may be left out, but naming it both by path and by data is
  // refused.
  if (!pr->RekorPublicKeyPath.empty() && pr->RekorPublicKeyData.has_value())
    return InvalidPolicyFormatError("rekorPublickeyType and rekorPublickeyData cannot be used simultaneously");
  // Fulcio certificates are short-lived, so a Rekor log entry is needed to show that the signature
  // was made while the certificate was valid. That makes a Rekor key mandatory in this case only.
  if (pr->Fulcio && pr->RekorPublicKeyPath.empty() && !pr->RekorPublicKeyData.has_value())
    return InvalidPolicyFormatError(
        "At least one of RekorPublickeyPath and RekorPublickeyData must be specified if fulcio is used");
  // No default is filled in here; a caller that wants one must pass it as an option.
  if (!pr->SignedIdentity) return InvalidPolicyFormatError("signedIdentity not specified");
  return std::shared_ptr<const prSigstoreSigned>(std::move(pr));
}

}  // namespace imgferry::signature
