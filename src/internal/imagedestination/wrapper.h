// Forwarding bases for image destinations, after the pattern of an Env
// wrapper: a decorator derives from one, passes the destination it wraps to
// the constructor, and overrides only the operations it changes. Every other
// operation goes to the wrapped destination unchanged, so a decorator does
// not have to follow the interface when it grows.
//
// A wrapper owns the wrapped destination and destroys it with itself. Close()
// and Commit() are forwarded like every other operation (a decorator that
// overrides them calls the wrapped ones itself). The threading rules are the
// wrapped destination's: HasThreadSafePutBlob() is forwarded too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::internal::imagedestination {

// Forwards every public operation to a public destination.
// REQUIRES: inner != nullptr.
class PublicWrapper : public virtual types::ImageDestination {
 public:
  explicit PublicWrapper(std::unique_ptr<types::ImageDestination> inner) : publicInner_(std::move(inner)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return publicInner_->Reference(); }
  Result<> Close() override { return publicInner_->Close(); }
  std::vector<std::string> SupportedManifestMIMETypes() const override {
    return publicInner_->SupportedManifestMIMETypes();
  }
  Result<> SupportsSignatures(const Context& ctx) override { return publicInner_->SupportsSignatures(ctx); }
  types::LayerCompression DesiredLayerCompression() const override { return publicInner_->DesiredLayerCompression(); }
  bool AcceptsForeignLayerURLs() const override { return publicInner_->AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() const override { return publicInner_->MustMatchRuntimeOS(); }
  bool IgnoresEmbeddedDockerReference() const override { return publicInner_->IgnoresEmbeddedDockerReference(); }
  bool HasThreadSafePutBlob() const override { return publicInner_->HasThreadSafePutBlob(); }
  Result<types::BlobInfo> PutBlob(const Context& ctx, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache& cache, bool isConfig) override {
    return publicInner_->PutBlob(ctx, stream, inputInfo, cache, isConfig);
  }
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context& ctx, const types::BlobInfo& info,
                                                        types::BlobInfoCache& cache, bool canSubstitute) override {
    return publicInner_->TryReusingBlob(ctx, info, cache, canSubstitute);
  }
  Result<> PutManifest(const Context& ctx, std::string_view manifest,
                       const std::optional<digest::Digest>& instanceDigest) override {
    return publicInner_->PutManifest(ctx, manifest, instanceDigest);
  }
  Result<> PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                         const std::optional<digest::Digest>& instanceDigest) override {
    return publicInner_->PutSignatures(ctx, signatures, instanceDigest);
  }
  Result<> Commit(const Context& ctx, types::UnparsedImage& unparsedToplevel) override {
    return publicInner_->Commit(ctx, unparsedToplevel);
  }

 protected:
  // The wrapped destination, for overrides that call through.
  types::ImageDestination& publicInner() const { return *publicInner_; }

 private:
  std::unique_ptr<types::ImageDestination> publicInner_;
};

// Forwards every operation, public and private, to a private destination.
// REQUIRES: inner != nullptr.
class Wrapper : public PublicWrapper, public virtual private_::ImageDestination {
 public:
  explicit Wrapper(std::unique_ptr<private_::ImageDestination> inner)
      : PublicWrapper(std::unique_ptr<types::ImageDestination>(inner.get())), inner_(inner.release()) {}

  bool SupportsPutBlobPartial() const override { return inner_->SupportsPutBlobPartial(); }
  Result<private_::UploadedBlob> PutBlobPartial(const Context& ctx, private_::BlobChunkAccessor& chunkAccessor,
                                                const types::BlobInfo& srcInfo,
                                                blobinfocache::BlobInfoCache2& cache) override {
    return inner_->PutBlobPartial(ctx, chunkAccessor, srcInfo, cache);
  }
  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override {
    return inner_->PutBlobWithOptions(ctx, stream, inputInfo, options);
  }
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    return inner_->TryReusingBlobWithOptions(ctx, info, options);
  }
  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<digest::Digest>& instanceDigest) override {
    return inner_->PutSignaturesWithFormat(ctx, signatures, instanceDigest);
  }

 protected:
  // The wrapped destination, for overrides that call through.
  private_::ImageDestination& inner() const { return *inner_; }

 private:
  // Owned by PublicWrapper.
  private_::ImageDestination* inner_;
};
static_assert(!std::is_abstract_v<Wrapper>);

}  // namespace imgferry::internal::imagedestination
