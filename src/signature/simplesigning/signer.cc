/*
 * Signs image manifests through a GnuPG mechanism with one configured key. NewSigner opens the
 * mechanism, confirms that it can sign, applies the options to a simpleSigner and then insists on
 * a key, so these faults surface before any manifest is seen. The stored key and passphrase are
 * passed to the mechanism on each signing call.
 */
#include "signature/simplesigning/signer.h"

#include "internal/gofmt/gofmt.h"
#include "signature/docker.h"
#include "signature/mechanism.h"

namespace imgferry::signature::simplesigning {

namespace reference = docker::reference;

class simpleSigner final : public SignerImplementation {
 public:
  explicit simpleSigner(std::unique_ptr<SigningMechanismWithPassphrase> mech) : mech_(std::move(mech)) {}

  std::string ProgressMessage() const override { return "Signing image using simple signing"; }

  Result<std::shared_ptr<const internal::signature::Signature>> SignImageManifest(
      const Context& ctx, std::string_view manifest, const reference::Named& dockerReference) override {
    RETURN_IF_ERROR(ctx.Err());
    // Either a tag or a digest is enough; a bare name such as example.com/app has neither and is
    // refused before the mechanism is used.
    if (dynamic_cast<const reference::Tagged*>(&dockerReference) == nullptr &&
        dynamic_cast<const reference::Digested*>(&dockerReference) == nullptr)
      return Errorf("reference %s can’t be signed, it has neither a tag nor a digest", dockerReference.String())
          .WithKind(ErrorKind::InvalidArgument);
    ASSIGN_OR_RETURN(std::string sig, SignDockerManifestWithOptions(manifest, dockerReference.String(), *mech_,
                                                                    keyFingerprint_, {.Passphrase = passphrase_}));
    return internal::signature::SimpleSigningFromBlob(std::move(sig));
  }

  Result<> Close() override { return mech_->Close(); }

  // Public because the option lambdas, which are not members, write these two fields.
  std::string keyFingerprint_;
  std::string passphrase_;

 private:
  std::unique_ptr<SigningMechanismWithPassphrase> mech_;
};

Option WithKeyFingerprint(std::string keyFingerprint) {
  return [fpr = std::move(keyFingerprint)](simpleSigner& s) -> Result<> {
    // Copied, not moved, so the same Option can be applied to more than one signer.
    s.keyFingerprint_ = fpr;
    return Ok();
  };
}

Option WithPassphrase(std::string passphrase) {
  return [p = std::move(passphrase)](simpleSigner& s) -> Result<> {
    // gpg reads a passphrase as one line.
    if (p.find('\n') != std::string::npos)
      return Error("invalid passphrase: must not contain a line break", ErrorKind::InvalidArgument);
    s.passphrase_ = p;
    return Ok();
  };
}

Result<std::unique_ptr<Signer>> NewSigner(const std::vector<Option>& opts) {
  auto mech = NewGPGSigningMechanism();
  if (!mech) return Errorf("initializing GPG: %w", mech.error());
  if (auto supported = (*mech)->SupportsSigning(); !supported) {
    (void)(*mech)->Close();
    return Errorf("Signing not supported: %w", supported.error());
  }
  // From here the signer owns the mechanism and closes it when it goes.
  auto signer = std::make_unique<simpleSigner>(std::move(*mech));
  // Stops at the first option that fails. A later option of the same kind overwrites an earlier
  // one.
  for (const Option& o : opts) {
    if (auto applied = o(*signer); !applied) {
      (void)signer->Close();
      return applied.error();
    }
  }
  // Checked only after the loop, since any option may supply the key. An empty fingerprint counts
  // as none.
  if (signer->keyFingerprint_.empty()) {
    (void)signer->Close();
    return Error("no key identity provided for simple signing", ErrorKind::InvalidArgument);
  }
  return std::make_unique<Signer>(std::move(signer));
}

}  // namespace imgferry::signature::simplesigning
