#include "internal/imagedestination/imagedestination.h"

#include "internal/imagedestination/stubs/stubs.h"

namespace imgferry::internal::imagedestination {

namespace {

class wrapped final : public stubs::NoPutBlobPartial {
 public:
  explicit wrapped(std::unique_ptr<types::ImageDestination> dest)
      : stubs::NoPutBlobPartial(*dest->Reference()), dest_(std::move(dest)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return dest_->Reference(); }
  Result<> Close() override { return dest_->Close(); }
  std::vector<std::string> SupportedManifestMIMETypes() const override { return dest_->SupportedManifestMIMETypes(); }
  Result<> SupportsSignatures(const Context& ctx) override { return dest_->SupportsSignatures(ctx); }
  types::LayerCompression DesiredLayerCompression() const override { return dest_->DesiredLayerCompression(); }
  bool AcceptsForeignLayerURLs() const override { return dest_->AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() const override { return dest_->MustMatchRuntimeOS(); }
  bool IgnoresEmbeddedDockerReference() const override { return dest_->IgnoresEmbeddedDockerReference(); }
  bool HasThreadSafePutBlob() const override { return dest_->HasThreadSafePutBlob(); }
  Result<types::BlobInfo> PutBlob(const Context& ctx, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache& cache, bool isConfig) override {
    return dest_->PutBlob(ctx, stream, inputInfo, cache, isConfig);
  }
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context& ctx, const types::BlobInfo& info,
                                                        types::BlobInfoCache& cache, bool canSubstitute) override {
    return dest_->TryReusingBlob(ctx, info, cache, canSubstitute);
  }
  Result<> PutManifest(const Context& ctx, std::string_view manifest,
                       const std::optional<digest::Digest>& instanceDigest) override {
    return dest_->PutManifest(ctx, manifest, instanceDigest);
  }
  Result<> PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                         const std::optional<digest::Digest>& instanceDigest) override {
    return dest_->PutSignatures(ctx, signatures, instanceDigest);
  }
  Result<> Commit(const Context& ctx, types::UnparsedImage& unparsedToplevel) override {
    return dest_->Commit(ctx, unparsedToplevel);
  }

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override {
    ASSIGN_OR_RETURN(types::BlobInfo stored, dest_->PutBlob(ctx, stream, inputInfo, *options.Cache, options.IsConfig));
    return private_::UploadedBlob{.Digest = stored.Digest, .Size = stored.Size};
  }

  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    // A public destination cannot promise that a reused blob has a given
    // compression, so with a requirement the blob is transferred.
    if (options.RequiredCompression != nullptr) return std::optional<private_::ReusedBlob>();
    ASSIGN_OR_RETURN(std::optional<types::BlobInfo> reused,
                     dest_->TryReusingBlob(ctx, info, *options.Cache, options.CanSubstitute));
    if (!reused) return std::optional<private_::ReusedBlob>();
    return std::optional<private_::ReusedBlob>(private_::ReusedBlob{
        .Digest = reused->Digest,
        .Size = reused->Size,
        .CompressionOperation = reused->CompressionOperation,
        .CompressionAlgorithm = reused->CompressionAlgorithm,
    });
  }

  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<digest::Digest>& instanceDigest) override {
    std::vector<std::string> simple;
    simple.reserve(signatures.size());
    for (const auto& sig : signatures) {
      auto* s = dynamic_cast<const signature::SimpleSigning*>(sig.get());
      if (s == nullptr) return signature::UnsupportedFormatError(*sig);
      simple.push_back(s->UntrustedSignature());
    }
    return dest_->PutSignatures(ctx, simple, instanceDigest);
  }

 private:
  std::unique_ptr<types::ImageDestination> dest_;
};
static_assert(!std::is_abstract_v<wrapped>);

}  // namespace

std::unique_ptr<private_::ImageDestination> FromPublic(std::unique_ptr<types::ImageDestination> dest) {
  if (auto* priv = dynamic_cast<private_::ImageDestination*>(dest.get())) {
    dest.release();
    return std::unique_ptr<private_::ImageDestination>(priv);
  }
  return std::make_unique<wrapped>(std::move(dest));
}

}  // namespace imgferry::internal::imagedestination
