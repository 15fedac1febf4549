// Building blocks that implement parts of an image destination. Each is a
// mixin deriving virtually from private_::ImageDestination; a transport's
// destination class inherits the ones it needs and writes the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/private/private.h"

namespace imgferry::internal::imagedestination::impl {

// The property values of a destination.
struct Properties {
  // Accepted manifest media types, most preferred first; empty: any.
  std::vector<std::string> SupportedManifestMIMETypes;
  types::LayerCompression DesiredLayerCompression = types::KeepCompression;
  bool AcceptsForeignLayerURLs = false;
  bool MustMatchRuntimeOS = false;
  bool IgnoresEmbeddedDockerReference = false;
  bool HasThreadSafePutBlob = false;
};

// Answers the six property operations from a Properties record.
class PropertyMethods : public virtual private_::ImageDestination {
 public:
  explicit PropertyMethods(Properties properties) : properties_(std::move(properties)) {}

  std::vector<std::string> SupportedManifestMIMETypes() const override {
    return properties_.SupportedManifestMIMETypes;
  }
  types::LayerCompression DesiredLayerCompression() const override { return properties_.DesiredLayerCompression; }
  bool AcceptsForeignLayerURLs() const override { return properties_.AcceptsForeignLayerURLs; }
  bool MustMatchRuntimeOS() const override { return properties_.MustMatchRuntimeOS; }
  bool IgnoresEmbeddedDockerReference() const override { return properties_.IgnoresEmbeddedDockerReference; }
  bool HasThreadSafePutBlob() const override { return properties_.HasThreadSafePutBlob; }

 private:
  Properties properties_;
};

// Answers the public PutBlob, TryReusingBlob and PutSignatures on top of the
// private operations.
class Compat : public virtual private_::ImageDestination {
 public:
  // PutBlobWithOptions with the cache in its extended form and only IsConfig
  // set; the result holds only Digest and Size.
  Result<types::BlobInfo> PutBlob(const Context& ctx, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache& cache, bool isConfig) override;
  // TryReusingBlobWithOptions with only the cache and CanSubstitute set. The
  // media type is kept when the reused blob is the asked one, else empty.
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context& ctx, const types::BlobInfo& info,
                                                        types::BlobInfoCache& cache, bool canSubstitute) override;
  // PutSignaturesWithFormat with each signature as a simple-signing value.
  Result<> PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                         const std::optional<digest::Digest>& instanceDigest) override;
};

// Whether a reuse candidate compressed with candidateCompression (null:
// unknown) satisfies options.RequiredCompression. No requirement: true. A
// required zstd:chunked is never satisfied by reuse. Otherwise the algorithm
// names must be equal.
bool BlobMatchesRequiredCompression(const private_::TryReusingBlobOptions& options,
                                    const pkg::compression::types::Algorithm* candidateCompression);

}  // namespace imgferry::internal::imagedestination::impl
