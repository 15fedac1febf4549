// The trust policy as data: which requirements apply to images of each
// transport and scope, the requirement kinds, and the identity matchers that
// decide whether the name in a signature is acceptable for an image.
//
// A Policy is immutable once built (by NewPolicyFromBytes or by hand) and is
// shared as std::shared_ptr<const Policy>; requirements and matchers are
// immutable too, so all of it may be read from any number of threads.
// Evaluation goes through a PolicyContext (policy_eval.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::signature {

// The errors of this module, each carrying only its message text.
// An invalid policy text or requirement setting (ErrorKind::InvalidPolicyFormat).
Error InvalidPolicyFormatError(std::string text);
// A requirement refused an image; the text says why (ErrorKind::PolicyRejected).
Error PolicyRequirementError(std::string text);

// A simple-signing signature that verified: what it signs.
struct Signature {
  internal::digest::Digest DockerManifestDigest;
  std::string DockerReference;  // as written in the signature, not normalised

  friend bool operator==(const Signature&, const Signature&) = default;
};

// Decides whether the Docker reference named in a signature is an acceptable
// identity for an image.
class PolicyReferenceMatch {
 public:
  PolicyReferenceMatch() = default;
  PolicyReferenceMatch(const PolicyReferenceMatch&) = delete;
  PolicyReferenceMatch& operator=(const PolicyReferenceMatch&) = delete;
  virtual ~PolicyReferenceMatch() = default;

  // The "type" of the matcher in a policy file.
  virtual std::string_view Type() const = 0;
  // True when signatureDockerReference (untrusted text from a verified
  // signature) is acceptable for image. Never fails: anything that does not
  // parse simply does not match.
  virtual bool matchesDockerReference(const types::UnparsedImage& image,
                                      std::string_view signatureDockerReference) const = 0;
};

// One requirement of a policy list; all requirements of the chosen list must
// allow an image.
class PolicyRequirement {
 public:
  PolicyRequirement() = default;
  PolicyRequirement(const PolicyRequirement&) = delete;
  PolicyRequirement& operator=(const PolicyRequirement&) = delete;
  virtual ~PolicyRequirement() = default;

  // The "type" of the requirement in a policy file.
  virtual std::string_view Type() const = 0;
  // Ok when the requirement allows image; otherwise the error says why (a
  // PolicyRequirementError for a refusal, or the failure that prevented the
  // decision, such as an unreadable signature list). An error never allows.
  virtual Result<> isRunningImageAllowed(const Context& ctx,
                                         internal::private_::UnparsedImage& image) const = 0;
};

// An ordered, non-empty list of requirements (only an in-memory policy can
// hold an empty one, and evaluation refuses it).
using PolicyRequirements = std::vector<std::shared_ptr<const PolicyRequirement>>;
// Scope text to requirements; the scope "" is the transport-wide default.
using PolicyTransportScopes = std::map<std::string, PolicyRequirements>;

struct Policy {
  // Used when no transport scope matches.
  PolicyRequirements Default;
  // Transport name to its scopes.
  std::map<std::string, PolicyTransportScopes> Transports;
};

// ---------------------------------------------------------------------------
// Requirements.

inline constexpr std::string_view prTypeInsecureAcceptAnything = "insecureAcceptAnything";
inline constexpr std::string_view prTypeReject = "reject";
inline constexpr std::string_view prTypeSignedBy = "signedBy";
inline constexpr std::string_view prTypeSignedBaseLayer = "signedBaseLayer";
inline constexpr std::string_view prTypeSigstoreSigned = "sigstoreSigned";

// Accepts every image, with no checks and no access to signatures.
class prInsecureAcceptAnything final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeInsecureAcceptAnything; }
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override;
};

// Refuses every image.
class prReject final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeReject; }
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override;
};

// The key formats of "signedBy"; only SBKeyTypeGPGKeys can be evaluated.
inline constexpr std::string_view SBKeyTypeGPGKeys = "GPGKeys";
inline constexpr std::string_view SBKeyTypeSignedByGPGKeys = "signedByGPGKeys";
inline constexpr std::string_view SBKeyTypeX509Certificates = "X509Certificates";
inline constexpr std::string_view SBKeyTypeSignedByX509CAs = "signedByX509CAs";
bool IsValidSBKeyType(std::string_view keyType);

// Requires a simple-signing signature by one of the given keys whose signed
// identity the matcher accepts. Exactly one of the three key sources is set.
class prSignedBy final : public PolicyRequirement {
 public:
  std::string KeyType;
  std::string KeyPath;                                 // set when non-empty
  std::optional<std::vector<std::string>> KeyPaths;    // set when present, even if empty
  std::optional<std::string> KeyData;                  // set when present (decoded bytes)
  std::shared_ptr<const PolicyReferenceMatch> SignedIdentity;

  std::string_view Type() const override { return prTypeSignedBy; }
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override;
  // Checks one signature: the verified claims, or why the signature is not
  // accepted.
  Result<Signature> isSignatureAuthorAccepted(const Context& ctx, types::UnparsedImage& image,
                                              std::string_view signature) const;
};

// Validated constructors; failures are InvalidPolicyFormatErrors.
Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyPath(
    std::string keyType, std::string keyPath, std::shared_ptr<const PolicyReferenceMatch> signedIdentity);
Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyPaths(
    std::string keyType, std::vector<std::string> keyPaths,
    std::shared_ptr<const PolicyReferenceMatch> signedIdentity);
Result<std::shared_ptr<const prSignedBy>> NewPRSignedByKeyData(
    std::string keyType, std::string keyData, std::shared_ptr<const PolicyReferenceMatch> signedIdentity);

// Would require that the base layer be signed; not implemented, so it
// refuses every image.
class prSignedBaseLayer final : public PolicyRequirement {
 public:
  std::shared_ptr<const PolicyReferenceMatch> BaseLayerIdentity;

  std::string_view Type() const override { return prTypeSignedBaseLayer; }
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override;
};

Result<std::shared_ptr<const prSignedBaseLayer>> NewPRSignedBaseLayer(
    std::shared_ptr<const PolicyReferenceMatch> baseLayerIdentity);

// The Fulcio part of a "sigstoreSigned" requirement: the CA that issues
// short-lived certificates and the identity they must name.
struct prSigstoreSignedFulcio {
  std::string CAPath;                // set when non-empty
  std::optional<std::string> CAData;  // set when present
  std::string OIDCIssuer;
  std::string SubjectEmail;
};

using PRSigstoreSignedFulcioOption = std::function<Result<>(prSigstoreSignedFulcio&)>;
PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithCAPath(std::string caPath);
PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithCAData(std::string caData);
PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithOIDCIssuer(std::string oidcIssuer);
PRSigstoreSignedFulcioOption PRSigstoreSignedFulcioWithSubjectEmail(std::string subjectEmail);
// Applies the options in order and validates the result.
Result<std::shared_ptr<const prSigstoreSignedFulcio>> NewPRSigstoreSignedFulcio(
    const std::vector<PRSigstoreSignedFulcioOption>& options);

// Requires a sigstore signature that verifies with a public key, or with a
// Fulcio certificate proven by a Rekor promise, and names an identity the
// matcher accepts. Exactly one of KeyPath, KeyData and Fulcio is set.
class prSigstoreSigned final : public PolicyRequirement {
 public:
  std::string KeyPath;
  std::optional<std::string> KeyData;
  std::shared_ptr<const prSigstoreSignedFulcio> Fulcio;
  std::string RekorPublicKeyPath;
  std::optional<std::string> RekorPublicKeyData;
  std::shared_ptr<const PolicyReferenceMatch> SignedIdentity;

  std::string_view Type() const override { return prTypeSigstoreSigned; }
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override;
};

using PRSigstoreSignedOption = std::function<Result<>(prSigstoreSigned&)>;
PRSigstoreSignedOption PRSigstoreSignedWithKeyPath(std::string keyPath);
PRSigstoreSignedOption PRSigstoreSignedWithKeyData(std::optional<std::string> keyData);
PRSigstoreSignedOption PRSigstoreSignedWithFulcio(std::shared_ptr<const prSigstoreSignedFulcio> fulcio);
PRSigstoreSignedOption PRSigstoreSignedWithRekorPublicKeyPath(std::string rekorPublicKeyPath);
PRSigstoreSignedOption PRSigstoreSignedWithRekorPublicKeyData(std::optional<std::string> rekorPublicKeyData);
PRSigstoreSignedOption PRSigstoreSignedWithSignedIdentity(std::shared_ptr<const PolicyReferenceMatch> signedIdentity);
// Applies the options in order and validates the result.
Result<std::shared_ptr<const prSigstoreSigned>> NewPRSigstoreSigned(const std::vector<PRSigstoreSignedOption>& options);

std::shared_ptr<const PolicyRequirement> NewPRInsecureAcceptAnything();
std::shared_ptr<const PolicyRequirement> NewPRReject();

// ---------------------------------------------------------------------------
// Identity matchers (see policy_reference_match.cc for the rules).

inline constexpr std::string_view prmTypeMatchExact = "matchExact";
inline constexpr std::string_view prmTypeMatchRepoDigestOrExact = "matchRepoDigestOrExact";
inline constexpr std::string_view prmTypeMatchRepository = "matchRepository";
inline constexpr std::string_view prmTypeExactReference = "exactReference";
inline constexpr std::string_view prmTypeExactRepository = "exactRepository";
inline constexpr std::string_view prmTypeRemapIdentity = "remapIdentity";

class prmMatchExact final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchExact; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

class prmMatchRepoDigestOrExact final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchRepoDigestOrExact; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

class prmMatchRepository final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchRepository; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

class prmExactReference final : public PolicyReferenceMatch {
 public:
  std::string DockerReference;

  std::string_view Type() const override { return prmTypeExactReference; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

class prmExactRepository final : public PolicyReferenceMatch {
 public:
  std::string DockerRepository;

  std::string_view Type() const override { return prmTypeExactRepository; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

class prmRemapIdentity final : public PolicyReferenceMatch {
 public:
  std::string Prefix;
  std::string SignedPrefix;

  std::string_view Type() const override { return prmTypeRemapIdentity; }
  bool matchesDockerReference(const types::UnparsedImage& image,
                              std::string_view signatureDockerReference) const override;
};

std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchExact();
std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchRepoDigestOrExact();
std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchRepository();
// Validated constructors; failures are InvalidPolicyFormatErrors.
Result<std::shared_ptr<const prmExactReference>> NewPRMExactReference(std::string dockerReference);
Result<std::shared_ptr<const prmExactRepository>> NewPRMExactRepository(std::string dockerRepository);
Result<std::shared_ptr<const prmRemapIdentity>> NewPRMRemapIdentity(std::string prefix, std::string signedPrefix);

}  // namespace imgferry::signature
