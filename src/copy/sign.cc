// Signers of a copy: setting them up from the options, creating signatures
// over the manifest as written, and closing what the copy created.
#include "copy/copy_internal.h"
#include "internal/log/log.h"
#include "signature/simplesigning/signer.h"
#include "transports/transports.h"

namespace imgferry::copy {

namespace {

namespace log = internal::log;
namespace private_ = internal::private_;
namespace reference = docker::reference;

}  // namespace

// Fills signers with plain pointers in signing order: the caller's first, then the one made from
// SignBy. The caller's are owned through options, the new one through signersToClose, which
// decides what closeSigners() closes.
Result<> copier::setupSigners() {
  for (const auto& s : options.Signers) signers.push_back(s.get());

  if (!options.SignBy.empty()) {
    std::vector<signature::simplesigning::Option> opts = {
        signature::simplesigning::WithKeyFingerprint(options.SignBy)};
    if (!options.SignPassphrase.empty()) opts.push_back(signature::simplesigning::WithPassphrase(options.SignPassphrase));
    ASSIGN_OR_RETURN(std::unique_ptr<signature::Signer> signer, signature::simplesigning::NewSigner(opts));
    // The pointer stays valid after the move below, since moving a unique_ptr leaves the object
    // where it is.
    signers.push_back(signer.get());
    signersToClose.push_back(std::move(signer));
  }
  // A sigstore signer joins here once that module exists; Image() refuses
  // the option before anything is opened until then.
  return Ok();
}

// A failed Close is just logged, so the remaining signers are still closed and the copy's result
// is unaffected.
void copier::closeSigners() {
  for (size_t i = 0; i < signersToClose.size(); i++) {
    if (auto closed = signersToClose[i]->Close(); !closed)
      log::Warnf("Error closing per-copy signer %d: %v", i + 1, closed.error());
  }
  signersToClose.clear();
  // Cleared as well, because it can hold pointers to the signers just destroyed.
  signers.clear();
}

Result<private_::SignatureList> copier::createSignatures(
    const Context& ctx, std::string_view manifest, const std::shared_ptr<const reference::Named>& identity) {
  // Returns before the identity is examined, so a copy that doesn't sign needs none.
  if (signers.empty()) return private_::SignatureList{};

  std::shared_ptr<const reference::Named> signIdentity = identity;
  // A given identity needs a tag or a digest: example.com/app is refused, example.com/app:1 is
  // accepted. Without one, the destination's own Docker reference is used.
  if (signIdentity) {
    if (dynamic_cast<const reference::Tagged*>(signIdentity.get()) == nullptr &&
        dynamic_cast<const reference::Digested*>(signIdentity.get()) == nullptr)
      return Errorf("Sign identity must be a fully specified reference %s", signIdentity->String())
          .WithKind(ErrorKind::InvalidArgument);
  } else {
    signIdentity = dest->Reference()->DockerReference();
    if (!signIdentity)
      return Errorf("Cannot determine canonical Docker reference for destination %s",
                    transports::ImageName(*dest->Reference()))
          .WithKind(ErrorKind::InvalidArgument);
  }

  private_::SignatureList res;
  // The first failure ends the loop and discards the signatures made so far, so the caller gets
  // one from each signer or an error.
  for (size_t i = 0; i < signers.size(); i++) {
    signature::Signer& signer = *signers[i];
    const std::string msg = signer.ProgressMessage();
    if (signers.size() == 1) {
      report.printf("Creating signature: %s", msg);
    } else {
      report.printf("Creating signature %d: %s", i + 1, msg);
    }
    auto sig = signer.SignImageManifest(ctx, manifest, *signIdentity);
    if (!sig) {
      if (signers.size() == 1) return Errorf("creating signature: %w", sig.error());
      return Errorf("creating signature %d: %w", i, sig.error());
    }
    res.push_back(std::move(*sig));
  }
  return res;
}

}  // namespace imgferry::copy
