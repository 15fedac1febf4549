/*
 * Adapts a destination by casting first and building an adapter only when the cast fails. The
 * adapter holds the destination through its PublicWrapper base, narrows private arguments to what
 * the public calls accept, sends them through publicInner(), and copies the answer into the
 * private result type. Errors from the destination leave early and are not rewritten.
 */
#include "internal/imagedestination/imagedestination.h"

#include "internal/imagedestination/stubs/stubs.h"
#include "internal/imagedestination/wrapper.h"

namespace imgferry::internal::imagedestination {

namespace {

// Public operations go to the wrapped destination; the private ones are
// answered here.
class wrapped final : public PublicWrapper, public stubs::NoPutBlobPartial {
 public:
  // PublicWrapper has to stay first in the base list: bases are built in that order, and the
  // NoPutBlobPartial initializer already calls publicInner().
  explicit wrapped(std::unique_ptr<types::ImageDestination> dest)
      : PublicWrapper(std::move(dest)), stubs::NoPutBlobPartial(*publicInner().Reference()) {}

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override {
    // options.Cache is dereferenced here, so callers must set it.
    ASSIGN_OR_RETURN(types::BlobInfo stored, publicInner().PutBlob(ctx, stream, inputInfo, *options.Cache, options.IsConfig));
    return private_::UploadedBlob{.Digest = stored.Digest, .Size = stored.Size};
  }

  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    // A public destination cannot promise that a reused blob has a given
    // compression, so with a requirement the blob is transferred.
    if (options.RequiredCompression != nullptr) return std::optional<private_::ReusedBlob>();
    ASSIGN_OR_RETURN(std::optional<types::BlobInfo> reused,
                     publicInner().TryReusingBlob(ctx, info, *options.Cache, options.CanSubstitute));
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
      // Returning from inside the loop, before PutSignatures, is what keeps a list such as simple,
      // sigstore, simple from being written in part.
      if (s == nullptr) return signature::UnsupportedFormatError(*sig);
      simple.push_back(s->UntrustedSignature());
    }
    return publicInner().PutSignatures(ctx, simple, instanceDigest);
  }
};
// Stops the build here if the two bases and the overrides leave a pure virtual operation without
// an answer.
static_assert(!std::is_abstract_v<wrapped>);

}  // namespace

std::unique_ptr<private_::ImageDestination> FromPublic(std::unique_ptr<types::ImageDestination> dest) {
  if (auto* priv = dynamic_cast<private_::ImageDestination*>(dest.get())) {
    // Ownership moves to the pointer of the cast type. Without release(), dest and the returned
    // pointer would both delete the same object.
    dest.release();
    return std::unique_ptr<private_::ImageDestination>(priv);
  }
  return std::make_unique<wrapped>(std::move(dest));
}

}  // namespace imgferry::internal::imagedestination
