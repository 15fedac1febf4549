// The verifier of "signedBy" requirements: a throw-away GnuPG keyring per
// signature check, holding only the keys the requirement names.

#include "signature/mechanism.h"
#include "signature/policy_verifiers.h"
#include "signature/simple.h"

namespace imgferry::signature {

namespace {

class gpgmeKeyring final : public VerificationKeyring {
 public:
  explicit gpgmeKeyring(ephemeralGPGSigningMechanism e) : e_(std::move(e)) {}
  // Destroying the mechanism stops GnuPG's daemons for the keyring and
  // removes its directory; a failure there cannot change a verdict already
  // given.
  ~gpgmeKeyring() override = default;

  std::vector<std::string> ImportedKeyIdentities() const override { return e_.keyIdentities; }

  Result<Signature> VerifyAndExtractSignature(const Context& ctx, std::string_view unverifiedSignature,
                                              const SignatureAcceptanceRules& rules) override {
    RETURN_IF_ERROR(ctx.Err());
    return verifyAndExtractSignature(*e_.mechanism, unverifiedSignature, rules);
  }

 private:
  ephemeralGPGSigningMechanism e_;
};

class gpgmeVerifier final : public SimpleSigningVerifier {
 public:
  Result<std::unique_ptr<VerificationKeyring>> NewEphemeralKeyring(
      const std::vector<std::string>& keyBlobs) const override {
    ASSIGN_OR_RETURN(ephemeralGPGSigningMechanism e, newEphemeralGPGSigningMechanism(keyBlobs));
    return std::unique_ptr<VerificationKeyring>(std::make_unique<gpgmeKeyring>(std::move(e)));
  }
};

}  // namespace

const SimpleSigningVerifier& BuiltinSimpleSigningVerifier() {
  static const gpgmeVerifier verifier;
  return verifier;
}

}  // namespace imgferry::signature
