// Signing mechanisms: what simple signing needs of an OpenPGP
// implementation (sign a payload with a key, verify a signature and return
// what it signs, read a signature's contents without a key), and the GPGME
// implementation over the user's GnuPG home or a throw-away keyring.
//
// A mechanism holds one GPGME context and is used by one thread at a time.
// The caller owns it; Close (or the destructor, which reports nothing)
// releases the context and, for a throw-away keyring, stops the gpg-agent
// that GnuPG started for it and removes its directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::signature {

// A signature that does not verify or whose contents are unacceptable
// (ErrorKind::InvalidSignature); the text says why.
Error InvalidSignatureError(std::string text);

class SigningMechanism {
 public:
  SigningMechanism() = default;
  SigningMechanism(const SigningMechanism&) = delete;
  SigningMechanism& operator=(const SigningMechanism&) = delete;
  virtual ~SigningMechanism() = default;

  // Releases everything; a second call does nothing.
  virtual Result<> Close() = 0;
  // Ok when Sign can work at all.
  virtual Result<> SupportsSigning() = 0;
  // A binary OpenPGP message that contains input, signed by the secret key
  // keyIdentity names.
  virtual Result<std::string> Sign(std::string_view input, std::string_view keyIdentity) = 0;

  struct Verified {
    std::string contents;     // the signed payload
    std::string keyIdentity;  // fingerprint of the key that signed
    // Fingerprint of the primary key when keyIdentity is one of its signing
    // subkeys; else empty or keyIdentity.
    std::string primaryKeyIdentity;
  };
  // Verifies unverifiedSignature with the mechanism's keys. Refusals are
  // InvalidSignatureErrors.
  virtual Result<Verified> Verify(std::string_view unverifiedSignature) = 0;

  struct Untrusted {
    std::string contents;            // the signed payload, NOT verified
    std::string shortKeyIdentifier;  // the signer's 64-bit key ID, "%016X"
  };
  // Reads what untrustedSignature claims without checking it against any
  // key. Not a signed message: "The input is not a signature".
  virtual Result<Untrusted> UntrustedSignatureContents(std::string_view untrustedSignature) = 0;
};

// A mechanism whose secret keys may be protected by a passphrase.
class SigningMechanismWithPassphrase : public SigningMechanism {
 public:
  // As Sign; a non-empty passphrase is given to GnuPG when it asks for one
  // (once: a second request means it was wrong, and signing fails).
  virtual Result<std::string> SignWithPassphrase(std::string_view input, std::string_view keyIdentity,
                                                 std::string_view passphrase) = 0;
};

// A mechanism over the user's default GnuPG home (GNUPGHOME or ~/.gnupg).
Result<std::unique_ptr<SigningMechanismWithPassphrase>> NewGPGSigningMechanism();

// A mechanism over the GnuPG home optionalDir (empty: the default home).
Result<std::unique_ptr<SigningMechanismWithPassphrase>> newGPGSigningMechanismInDirectory(
    const std::string& optionalDir);

struct ephemeralGPGSigningMechanism {
  std::unique_ptr<SigningMechanismWithPassphrase> mechanism;
  // Fingerprints of the keys imported successfully, in import order.
  std::vector<std::string> keyIdentities;
};

// A mechanism over a fresh keyring (a new directory "stowbox-ephemeral-gpg-*"
// in the system temporary directory) holding the public keys in keyBlobs
// (binary or armoured; an empty blob imports nothing). The user's keyring is
// never touched. On failure nothing is left behind.
Result<ephemeralGPGSigningMechanism> newEphemeralGPGSigningMechanism(const std::vector<std::string>& keyBlobs);

}  // namespace imgferry::signature
