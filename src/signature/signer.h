// The handle of a signer that creates signatures while an image is copied.
//
// A Signer wraps one SignerImplementation (simple signing, sigstore, or one a
// library caller builds) and forwards to it. Whoever creates a signer closes
// it; the copy engine closes only the signers it created itself. A signer is
// used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/signature/signature.h"

namespace imgferry::signature {

class SignerImplementation {
 public:
  SignerImplementation() = default;
  SignerImplementation(const SignerImplementation&) = delete;
  SignerImplementation& operator=(const SignerImplementation&) = delete;
  virtual ~SignerImplementation() = default;

  // A line for the copy report saying what kind of signature is made.
  virtual std::string ProgressMessage() const = 0;
  // A new signature of manifest (the exact bytes written) that claims
  // dockerReference.
  virtual Result<std::shared_ptr<const internal::signature::Signature>> SignImageManifest(
      const Context& ctx, std::string_view manifest, const docker::reference::Named& dockerReference) = 0;
  // Releases what the signer holds; a second call does nothing.
  virtual Result<> Close() = 0;
};

class Signer final {
 public:
  explicit Signer(std::unique_ptr<SignerImplementation> impl) : impl_(std::move(impl)) {}
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string ProgressMessage() const { return impl_->ProgressMessage(); }
  Result<std::shared_ptr<const internal::signature::Signature>> SignImageManifest(
      const Context& ctx, std::string_view manifest, const docker::reference::Named& dockerReference) {
    return impl_->SignImageManifest(ctx, manifest, dockerReference);
  }
  Result<> Close() { return impl_->Close(); }

 private:
  std::unique_ptr<SignerImplementation> impl_;
};

}  // namespace imgferry::signature
