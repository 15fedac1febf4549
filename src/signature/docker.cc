/*
 * Signs a manifest digest together with a Docker reference, and checks such signatures against
 * what the caller expects. Signing builds the payload first and then picks the mechanism's call by
 * whether it can take a passphrase. Verification hands three callbacks to
 * verifyAndExtractSignature, for the key, the digest and the reference; they work on the caller's
 * arguments and on locals of the verifying function by reference, so they must not outlive that
 * call.
 */
#include "signature/docker.h"

#include <algorithm>

#include "docker/reference/reference.h"
#include "internal/gofmt/gofmt.h"
#include "manifest/manifest.h"
#include "signature/simple.h"

namespace imgferry::signature {

namespace reference = docker::reference;
using internal::gofmt::Sprintf;

Result<std::string> SignDockerManifestWithOptions(std::string_view manifest, std::string_view dockerReference,
                                                  SigningMechanism& mechanism, std::string_view keyIdentity,
                                                  const SignOptions& options) {
  ASSIGN_OR_RETURN(internal::digest::Digest manifestDigest, manifest::Digest(manifest));
  // The reference goes into the payload as given, without being parsed; a malformed name is
  // refused only when the signature is verified.
  untrustedSignature sig = newUntrustedSignature(manifestDigest.String(), std::string(dockerReference));
  // gpg reads a passphrase as one line; anything after a break would be
  // taken as the answer to a later question.
  if (options.Passphrase.find('\n') != std::string::npos)
    return Error("invalid passphrase: must not contain a line break", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::string payload, marshalUntrustedSignature(sig));
  // A mechanism of this type gets the call even with an empty passphrase, which for the GPGME one
  // is the same as Sign.
  if (auto* withPassphrase = dynamic_cast<SigningMechanismWithPassphrase*>(&mechanism))
    return withPassphrase->SignWithPassphrase(payload, keyIdentity, options.Passphrase);
  // Fail rather than drop a passphrase the caller believes is in use.
  if (!options.Passphrase.empty())
    return Error("signing mechanism does not support passphrases", ErrorKind::Unsupported);
  return mechanism.Sign(payload, keyIdentity);
}

Result<VerifiedImageManifestSignature> VerifyImageManifestSignatureUsingKeyIdentityList(
    std::string_view unverifiedSignature, std::string_view manifest, std::string_view expectedDockerReference,
    SigningMechanism& mechanism, const std::vector<std::string>& expectedKeyIdentities) {
  // Parsed before any signature work, so a bad expected name is the caller's error and not a
  // refusal of the signature. Parsing expands short names but adds no tag: busybox becomes
  // docker.io/library/busybox.
  ASSIGN_OR_RETURN(std::shared_ptr<const reference::Named> expectedRef,
                   reference::ParseNormalizedNamed(expectedDockerReference));
  std::string matchedKeyIdentity;
  SignatureAcceptanceRules rules{
      .validateKeyIdentity = [&](std::string_view keyIdentity) -> Result<> {
        // The comparison is exact, and an empty list accepts no key.
        if (std::find(expectedKeyIdentities.begin(), expectedKeyIdentities.end(), keyIdentity) ==
            expectedKeyIdentities.end())
          return InvalidSignatureError(
              Sprintf("Signature by %s does not match expected fingerprints %v", keyIdentity, expectedKeyIdentities));
        matchedKeyIdentity = std::string(keyIdentity);
        return Ok();
      },
      .validateSignedDockerManifestDigest = [&](std::string_view signedDigest) -> Result<> {
        // Stays false when the signed digest does not parse, so a malformed digest gets the same
        // refusal as a wrong one. An error from MatchesDigest itself is passed on unchanged.
        bool matches = false;
        if (auto d = internal::digest::Digest::Parse(signedDigest)) {
          ASSIGN_OR_RETURN(matches, manifest::MatchesDigest(manifest, *d));
        }
        if (!matches) return InvalidSignatureError(Sprintf("Signature for docker digest %q does not match", signedDigest));
        return Ok();
      },
      .validateSignedDockerReference = [&](std::string_view signedReference) -> Result<> {
        auto signedRef = reference::ParseNormalizedNamed(signedReference);
        if (!signedRef) return InvalidSignatureError(Sprintf("Invalid docker reference %s in signature", signedReference));
        // Both sides are compared in normalised form, tag included, so app:1 does not stand for
        // app:2.
        if ((*signedRef)->String() != expectedRef->String())
          return InvalidSignatureError(
              Sprintf("Docker reference %s does not match %s", (*signedRef)->String(), expectedRef->String()));
        return Ok();
      },
  };
  ASSIGN_OR_RETURN(Signature sig, verifyAndExtractSignature(mechanism, unverifiedSignature, rules));
  return VerifiedImageManifestSignature{.signature = std::move(sig), .keyIdentity = std::move(matchedKeyIdentity)};
}

}  // namespace imgferry::signature
