// Forwarding bases for image sources, after the pattern of an Env wrapper: a
// decorator derives from one, passes the source it wraps to the constructor,
// and overrides only the operations it changes. Every other operation goes to
// the wrapped source unchanged, so a decorator does not have to follow the
// interface when it grows.
//
// A wrapper owns the wrapped source and destroys it with itself. Close() is
// forwarded like every other operation (a decorator that overrides Close()
// calls the wrapped one itself). The threading rules are the wrapped
// source's: HasThreadSafeGetBlob() is forwarded too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::internal::imagesource {

// Forwards every public operation to a public source.
// REQUIRES: inner != nullptr.
class PublicWrapper : public virtual types::ImageSource {
 public:
  explicit PublicWrapper(std::unique_ptr<types::ImageSource> inner) : publicInner_(std::move(inner)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return publicInner_->Reference(); }
  Result<> Close() override { return publicInner_->Close(); }
  Result<types::RawManifest> GetManifest(const Context& ctx,
                                         const std::optional<digest::Digest>& instanceDigest) override {
    return publicInner_->GetManifest(ctx, instanceDigest);
  }
  bool HasThreadSafeGetBlob() const override { return publicInner_->HasThreadSafeGetBlob(); }
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info,
                                    types::BlobInfoCache& cache) override {
    return publicInner_->GetBlob(ctx, info, cache);
  }
  Result<std::vector<std::string>> GetSignatures(const Context& ctx,
                                                 const std::optional<digest::Digest>& instanceDigest) override {
    return publicInner_->GetSignatures(ctx, instanceDigest);
  }
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(
      const Context& ctx, const std::optional<digest::Digest>& instanceDigest) override {
    return publicInner_->LayerInfosForCopy(ctx, instanceDigest);
  }

 protected:
  // The wrapped source, for overrides that call through.
  types::ImageSource& publicInner() const { return *publicInner_; }

 private:
  std::unique_ptr<types::ImageSource> publicInner_;
};

// Forwards every operation, public and private, to a private source.
// REQUIRES: inner != nullptr.
class Wrapper : public PublicWrapper, public virtual private_::ImageSource {
 public:
  explicit Wrapper(std::unique_ptr<private_::ImageSource> inner)
      : PublicWrapper(std::unique_ptr<types::ImageSource>(inner.get())), inner_(inner.release()) {}

  bool SupportsGetBlobAt() const override { return inner_->SupportsGetBlobAt(); }
  Result<std::unique_ptr<private_::BlobChunkStreams>> GetBlobAt(
      const Context& ctx, const types::BlobInfo& info, const std::vector<private_::ImageSourceChunk>& chunks) override {
    return inner_->GetBlobAt(ctx, info, chunks);
  }
  Result<private_::SignatureList> GetSignaturesWithFormat(
      const Context& ctx, const std::optional<digest::Digest>& instanceDigest) override {
    return inner_->GetSignaturesWithFormat(ctx, instanceDigest);
  }

 protected:
  // The wrapped source, for overrides that call through.
  private_::ImageSource& inner() const { return *inner_; }

 private:
  // Owned by PublicWrapper.
  private_::ImageSource* inner_;
};
static_assert(!std::is_abstract_v<Wrapper>);

}  // namespace imgferry::internal::imagesource
