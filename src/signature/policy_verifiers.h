// The cryptographic checks that "signedBy" and "sigstoreSigned" requirements
// delegate: the GPG-based simple-signing verifier (built in, and used unless
// another one is registered) and the sigstore module each implement one of
// the interfaces below.
//
// A requirement whose verifier is not registered never accepts a signature:
// each signature is rejected with a text saying that this kind of
// verification is not available, so a build without a verifier fails closed.
//
// Registration is expected once, during start-up, before any evaluation;
// the registered objects must live for the rest of the process and be safe
// for concurrent use. Lookups are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/private/private.h"
#include "internal/signature/signature.h"
#include "signature/policy_types.h"

namespace imgferry::signature {

// The three checks a simple-signing verification runs on a signature whose
// OpenPGP signature verified, in this order: the signing key, then (after
// parsing the payload) the signed manifest digest, then the signed
// reference. Each returns Ok to accept, or the rejection.
struct SignatureAcceptanceRules {
  std::function<Result<>(std::string_view keyIdentity)> validateKeyIdentity;
  std::function<Result<>(std::string_view signedDockerManifestDigest)> validateSignedDockerManifestDigest;
  std::function<Result<>(std::string_view signedDockerReference)> validateSignedDockerReference;
};

// A throw-away keyring holding only the keys one requirement names. It is
// created per signature check and removed (with any files it uses) when the
// object is destroyed.
class VerificationKeyring {
 public:
  VerificationKeyring() = default;
  VerificationKeyring(const VerificationKeyring&) = delete;
  VerificationKeyring& operator=(const VerificationKeyring&) = delete;
  virtual ~VerificationKeyring() = default;

  // Fingerprints of the keys that were imported, in import order.
  virtual std::vector<std::string> ImportedKeyIdentities() const = 0;
  // Verifies unverifiedSignature with this keyring's keys, parses its
  // payload and runs rules; returns the verified claims or the rejection.
  virtual Result<Signature> VerifyAndExtractSignature(const Context& ctx, std::string_view unverifiedSignature,
                                                      const SignatureAcceptanceRules& rules) = 0;
};

class SimpleSigningVerifier {
 public:
  SimpleSigningVerifier() = default;
  SimpleSigningVerifier(const SimpleSigningVerifier&) = delete;
  SimpleSigningVerifier& operator=(const SimpleSigningVerifier&) = delete;
  virtual ~SimpleSigningVerifier() = default;

  // Creates a keyring holding keyBlobs (each a public key, or several, in
  // any form the mechanism imports).
  virtual Result<std::unique_ptr<VerificationKeyring>> NewEphemeralKeyring(
      const std::vector<std::string>& keyBlobs) const = 0;
};

class SigstoreVerifier {
 public:
  SigstoreVerifier() = default;
  SigstoreVerifier(const SigstoreVerifier&) = delete;
  SigstoreVerifier& operator=(const SigstoreVerifier&) = delete;
  virtual ~SigstoreVerifier() = default;

  // Ok when sig (a sigstore signature of the signature MIME type) verifies
  // against requirement's trust root and names an identity that
  // requirement.SignedIdentity accepts for image; otherwise the rejection.
  virtual Result<> IsSignatureAccepted(const Context& ctx, const prSigstoreSigned& requirement,
                                       internal::private_::UnparsedImage& image,
                                       const internal::signature::Sigstore& sig) const = 0;
};

// The GPG verifier: a throw-away GnuPG keyring per check. Registered from
// the start.
const SimpleSigningVerifier& BuiltinSimpleSigningVerifier();

// Registers the verifier (null leaves none, for tests).
// REQUIRES: verifier outlives every evaluation.
void RegisterSimpleSigningVerifier(const SimpleSigningVerifier* verifier);
void RegisterSigstoreVerifier(const SigstoreVerifier* verifier);

// The registered verifier, or null.
const SimpleSigningVerifier* RegisteredSimpleSigningVerifier();
const SigstoreVerifier* RegisteredSigstoreVerifier();

}  // namespace imgferry::signature
