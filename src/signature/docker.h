// Creating and checking simple-signing signatures of a Docker manifest for
// a Docker reference: what the standalone signing commands and the
// simple-signing signer of the copy engine call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "signature/mechanism.h"
#include "signature/policy_types.h"

namespace imgferry::signature {

struct SignOptions {
  // Given to the mechanism when it accepts passphrases; must not contain a
  // line break.
  std::string Passphrase;
};

// A signature of manifest (digested as manifests are, a signed schema 1
// manifest without its signatures) claiming dockerReference, made by the
// key keyIdentity names.
Result<std::string> SignDockerManifestWithOptions(std::string_view manifest, std::string_view dockerReference,
                                                  SigningMechanism& mechanism, std::string_view keyIdentity,
                                                  const SignOptions& options);

struct VerifiedImageManifestSignature {
  Signature signature;
  std::string keyIdentity;  // the accepted key that made it
};

// Verifies unverifiedSignature as a signature of manifest for
// expectedDockerReference (normalised before comparing) by one of
// expectedKeyIdentities. Refusals are InvalidSignatureErrors:
// "Signature by %s does not match expected fingerprints %v",
// "Signature for docker digest %q does not match",
// "Invalid docker reference %s in signature",
// "Docker reference %s does not match %s".
Result<VerifiedImageManifestSignature> VerifyImageManifestSignatureUsingKeyIdentityList(
    std::string_view unverifiedSignature, std::string_view manifest, std::string_view expectedDockerReference,
    SigningMechanism& mechanism, const std::vector<std::string>& expectedKeyIdentities);

}  // namespace imgferry::signature
