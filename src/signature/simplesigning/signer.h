// The simple-signing signer of the copy engine: signs with a key of the
// user's default GnuPG home.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "signature/signer.h"

namespace imgferry::signature::simplesigning {

class simpleSigner;
// A setting of NewSigner; fails for a value it cannot accept.
using Option = std::function<Result<>(simpleSigner&)>;

// The key to sign with (a fingerprint, or anything gpg accepts for one key).
Option WithKeyFingerprint(std::string keyFingerprint);
// The passphrase of that key; "invalid passphrase: must not contain a line
// break" for one with a newline.
Option WithPassphrase(std::string passphrase);

// A signer over the default GnuPG home, with the options applied in order.
// Errors: "initializing GPG: %w", "Signing not supported: %w", an option's
// error, "no key identity provided for simple signing". The caller closes
// the signer.
Result<std::unique_ptr<Signer>> NewSigner(const std::vector<Option>& opts);

}  // namespace imgferry::signature::simplesigning
