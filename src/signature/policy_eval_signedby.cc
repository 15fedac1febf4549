// "signedBy": a simple-signing signature by one of the configured GPG keys.

#include "internal/io/io.h"
#include "internal/manifest/manifest.h"
#include "signature/policy_internal.h"
#include "signature/policy_types.h"
#include "signature/policy_verifiers.h"

namespace imgferry::signature {
namespace {

// Key files are small; the limit only guards against a wrong path.
constexpr size_t kMaxKeyFileSize = 32 << 20;

// A failed open returns before ReadAll runs, so the caller sees the open error unchanged, path
// included.
Result<std::string> readKeyFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto file, internal::io::OpenFile(path));
  return internal::io::ReadAll(*file, kMaxKeyFileSize);
}

// The texts of several rejections, as one requirement error.
Error noneAccepted(const std::vector<Error>& rejections) {
  std::string reasons;
  for (size_t i = 0; i < rejections.size(); i++) {
    // The separator goes in front of each text except the first: "a" and "b" join to "a; b", with
    // nothing trailing.
    if (i > 0) reasons += "; ";
    reasons += rejections[i].Text();
  }
  return PolicyRequirementError("None of the signatures were accepted, reasons: " + reasons);
}

}  // namespace

// Judges one signature in three stages: gather the key blobs, import them into a keyring made for
// this call, then let the keyring verify the blob while asking the rules below about key, digest
// and identity. Any error returned here counts as a rejection of this signature alone; the loop in
// isRunningImageAllowed goes on to the next.
Result<Signature> prSignedBy::isSignatureAuthorAccepted(const Context& ctx, types::UnparsedImage& image,
                                                        std::string_view signature) const {
  if (KeyType == SBKeyTypeSignedByGPGKeys || KeyType == SBKeyTypeX509Certificates ||
      KeyType == SBKeyTypeSignedByX509CAs)
    return Errorf("Unimplemented \"keyType\" value \"%s\"", KeyType);
  if (KeyType != SBKeyTypeGPGKeys) return Errorf("Unknown \"keyType\" value \"%s\"", KeyType);

  // Key files are read for every signature, so that a key replaced on disk
  // takes effect at once and a missing one rejects rather than breaking the
  // policy load.
  std::vector<std::string> keyBlobs;
  // Each branch demands that one source is set and the other two are not; for KeyPath, unset means
  // an empty string. A KeyPaths list that is present but empty still takes its branch and yields
  // no blobs, so it is left to the check for imported keys to refuse it.
  if (!KeyPath.empty() && !KeyPaths && !KeyData) {
    ASSIGN_OR_RETURN(std::string blob, readKeyFile(KeyPath));
    keyBlobs.push_back(std::move(blob));
  } else if (KeyPath.empty() && KeyPaths && !KeyData) {
    for (const auto& path : *KeyPaths) {
      ASSIGN_OR_RETURN(std::string blob, readKeyFile(path));
      keyBlobs.push_back(std::move(blob));
    }
  } else if (KeyPath.empty() && !KeyPaths && KeyData) {
    keyBlobs.push_back(*KeyData);
  } else {
    return Error("Internal inconsistency: not exactly one of \"keyPath\", \"keyPaths\" and \"keyData\" specified",
                 ErrorKind::Internal);
  }

  const SimpleSigningVerifier* verifier = RegisteredSimpleSigningVerifier();
  if (!verifier) return PolicyRequirementError("Simple signing signature verification is not supported in this build");
  ASSIGN_OR_RETURN(std::unique_ptr<VerificationKeyring> keyring, verifier->NewEphemeralKeyring(keyBlobs));
  std::vector<std::string> trusted = keyring->ImportedKeyIdentities();
  if (trusted.empty()) return PolicyRequirementError("No public keys imported");

  // The lambdas capture trusted, image, ctx and this object by reference, so the rules are valid
  // only until this call returns and must not be kept by the keyring.
  SignatureAcceptanceRules rules{
      .validateKeyIdentity = [&](std::string_view keyIdentity) -> Result<> {
        for (const auto& t : trusted)
          if (t == keyIdentity) return Ok();
        return PolicyRequirementError(Errorf("Signature by key %s is not accepted", keyIdentity).Text());
      },
      .validateSignedDockerManifestDigest = [&](std::string_view signedDigest) -> Result<> {
        // A failure to get the manifest is passed on as it is, not reworded as a digest mismatch.
        ASSIGN_OR_RETURN(types::RawManifest m, image.Manifest(ctx));
        // A digest that does not even parse cannot be the manifest's.
        bool matches = false;
        if (auto d = internal::digest::Digest::Parse(signedDigest)) {
          ASSIGN_OR_RETURN(matches, internal::manifest::MatchesDigest(m.Bytes, *d));
        }
        if (!matches)
          return PolicyRequirementError(Errorf("Signature for digest %s does not match", signedDigest).Text());
        return Ok();
      },
      .validateSignedDockerReference = [&](std::string_view signedReference) -> Result<> {
        if (!SignedIdentity->matchesDockerReference(image, signedReference))
          return PolicyRequirementError(Errorf("Signature for identity %s is not accepted", signedReference).Text());
        return Ok();
      },
  };
  return keyring->VerifyAndExtractSignature(ctx, signature, rules);
}

// One accepted signature is enough, and later ones are then not examined. With a rejected first
// and a good second signature, the first error is collected and then dropped by the early Ok.
Result<> prSignedBy::isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const {
  ASSIGN_OR_RETURN(std::vector<std::string> signatures, image.Signatures(ctx));
  std::vector<Error> rejections;
  for (const auto& s : signatures) {
    auto r = isSignatureAuthorAccepted(ctx, image, s);
    if (r) return Ok();
    rejections.push_back(r.error());
  }
  // Each loop pass either returns or adds a rejection, so an empty list here means that the image
  // had no signatures.
  if (rejections.empty()) return PolicyRequirementError("A signature was required, but no signature exists");
  // A lone rejection keeps its own text and error kind, which noneAccepted would replace with a
  // policy requirement error.
  if (rejections.size() == 1) return rejections.front();
  return noneAccepted(rejections);
}

}  // namespace imgferry::signature
