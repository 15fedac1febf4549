// Simple-signing signatures: an OpenPGP signature over a small JSON document
// that names a manifest digest and the Docker reference under which the
// image was signed.
//
// The document is read strictly (unknown or repeated members are errors),
// and a signature is accepted only when the OpenPGP signature verifies AND
// the caller's checks of the key, the digest and the reference pass.
//
// Everything here is pure apart from the mechanism it is given, and
// thread-safe as far as that mechanism is.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "signature/mechanism.h"
#include "signature/policy_types.h"
#include "signature/policy_verifiers.h"

namespace imgferry::signature {

// The "type" every simple-signing payload carries.
inline constexpr std::string_view signatureType = "kestro container signature";

// The signed payload. Nothing in it is trusted until the signature that
// carries it was verified and checked.
struct untrustedSignature {
  std::string untrustedDockerManifestDigest;
  std::string untrustedDockerReference;
  std::optional<std::string> untrustedCreatorID;
  std::optional<int64_t> untrustedTimestamp;  // seconds since the epoch

  friend bool operator==(const untrustedSignature&, const untrustedSignature&) = default;
};

// A payload for a new signature: the creator names this library and its
// version, the timestamp is now.
untrustedSignature newUntrustedSignature(std::string dockerManifestDigest, std::string dockerReference);

// The compact JSON form, members sorted by key. An empty digest or
// reference fails with "Unexpected empty signature content".
Result<std::string> marshalUntrustedSignature(const untrustedSignature& s);

// Parses a payload strictly. Every failure is an InvalidSignatureError.
Result<untrustedSignature> unmarshalUntrustedSignature(std::string_view data);

// Verifies unverifiedSignature with mechanism and runs rules on what it
// signs: the signing key first (a signing subkey passes when its primary key
// does), then (after parsing the payload) the digest, then the reference. The mechanism's and the rules' errors are returned
// unchanged; a payload that does not parse is an InvalidSignatureError.
Result<Signature> verifyAndExtractSignature(SigningMechanism& mechanism, std::string_view unverifiedSignature,
                                            const SignatureAcceptanceRules& rules);

// What a signature claims, read WITHOUT verifying it.
struct UntrustedSignatureInformation {
  std::string UntrustedDockerManifestDigest;
  std::string UntrustedDockerReference;
  std::optional<std::string> UntrustedCreatorID;
  std::optional<int64_t> UntrustedTimestamp;  // seconds since the epoch
  std::string UntrustedShortKeyIdentifier;    // 16 upper-case hexadecimal digits
};

// Reads the claims of untrustedBlob without any key (a throw-away keyring
// is used and removed).
Result<UntrustedSignatureInformation> GetUntrustedSignatureInformationWithoutVerifying(
    std::string_view untrustedBlob);

// info as the indented JSON object the dump command prints (keys in the
// record's order, absent values as null, the timestamp as an RFC 3339 time
// in the local zone), without a final newline.
std::string UntrustedSignatureInformationJSON(const UntrustedSignatureInformation& info);

}  // namespace imgferry::signature
