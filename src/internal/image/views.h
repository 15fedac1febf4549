// The pieces the image views are built from, shared by the files of this
// module only: the unparsed view, the per-format parsed manifests
// (genericManifest and its three implementations) and the in-memory view that
// edits and conversions produce.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/image/image.h"
#include "internal/manifest/oci_spec.h"
#include "internal/private/private.h"
#include "manifest/docker_schema1.h"
#include "manifest/docker_schema2.h"
#include "manifest/oci.h"
#include "types/types.h"

namespace imgferry::internal::image {

// The single-image manifest formats, and the media types and records they
// share with the lists.
namespace pm = ::imgferry::manifest;
namespace im = ::imgferry::internal::manifest;

// --- Unparsed view ---

class unparsedImage final : public private_::UnparsedImage {
 public:
  unparsedImage(private_::ImageSource& src, std::optional<digest::Digest> instanceDigest)
      : src_(src), instanceDigest_(std::move(instanceDigest)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return src_.Reference(); }
  // Fetched once and checked against the instance digest, or else against a
  // digest in the reference's name.
  Result<types::RawManifest> Manifest(const Context& ctx) override;
  Result<std::vector<std::string>> Signatures(const Context& ctx) override;
  Result<private_::SignatureList> UntrustedSignatures(const Context& ctx) override;

  private_::ImageSource& source() const { return src_; }
  const std::optional<digest::Digest>& instanceDigest() const { return instanceDigest_; }

 private:
  private_::ImageSource& src_;
  std::optional<digest::Digest> instanceDigest_;
  std::optional<std::string> cachedManifest_;
  std::string cachedManifestMIMEType_;
  std::optional<private_::SignatureList> cachedSignatures_;
};

// The simple-signing signatures among sigs, as bytes.
std::vector<std::string> simpleSigningBlobs(const private_::SignatureList& sigs);

// --- Parsed manifests ---

// What each manifest format's view implements.
class genericManifest {
 public:
  genericManifest() = default;
  genericManifest(const genericManifest&) = delete;
  genericManifest& operator=(const genericManifest&) = delete;
  virtual ~genericManifest() = default;

  virtual Result<std::string> serialize() const = 0;
  virtual std::string manifestMIMEType() const = 0;
  // Empty for formats without a configuration blob.
  virtual types::BlobInfo ConfigInfo() const = 0;
  // Fetched and verified on first use; empty for formats without one.
  virtual Result<std::string> ConfigBlob(const Context& ctx) = 0;
  virtual Result<im::ocispec::Image> OCIConfig(const Context& ctx) = 0;
  // Oldest first.
  virtual std::vector<pm::LayerInfo> LayerInfos() const = 0;
  virtual bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& named) const = 0;
  virtual Result<types::ImageInspectInfo> Inspect(const Context& ctx) = 0;
  virtual bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) const = 0;
  // A new in-memory view with the edits applied; this one stays unchanged
  // (apart from a configuration fetched on the way).
  virtual Result<std::unique_ptr<types::Image>> UpdatedImage(const Context& ctx,
                                                             const types::ManifestUpdateOptions& options) = 0;
  virtual bool SupportsEncryption(const Context& ctx) const = 0;
  virtual bool CanChangeLayerCompression(std::string_view mimeType) const = 0;
};

// A conversion to another format. It may rewrite options.LayerInfos so that
// the edits fit the converted manifest's layers.
using manifestConvertFn =
    std::function<Result<std::unique_ptr<genericManifest>>(const Context& ctx, types::ManifestUpdateOptions& options)>;

// If options asks for a media type: runs the conversion the table has for it
// (failing with "Unsupported conversion type: %v" when there is none) and
// applies the remaining edits to the converted manifest. Returns null when
// no conversion was asked for.
Result<std::unique_ptr<types::Image>> convertManifestIfRequiredWithUpdate(
    const Context& ctx, const types::ManifestUpdateOptions& options,
    const std::vector<std::pair<std::string_view, manifestConvertFn>>& converters);

// The configuration fetcher handed to the formats' Inspect: it serves only
// the view's own configuration.
pm::ConfigGetter configGetterFor(const Context& ctx, genericManifest& m);

// The configuration blob described by info, read from src (at most 4 MiB)
// and checked against info's digest.
Result<std::string> fetchConfigBlob(const Context& ctx, private_::ImageSource& src, const types::BlobInfo& info);

// The configuration blob of a parsed manifest: cached when set, else fetched
// from src with fetchConfigBlob and kept in cached. typeName names the
// manifest's class in the error for a manifest with neither.
Result<std::string> cachedConfigBlob(const Context& ctx, private_::ImageSource* src,
                                     std::optional<std::string>& cached, const types::BlobInfo& info,
                                     std::string_view typeName);

class manifestSchema2;

class manifestSchema1 final : public genericManifest {
 public:
  explicit manifestSchema1(pm::Schema1 m) : m_(std::move(m)) {}

  Result<std::string> serialize() const override { return m_.Serialize(); }
  std::string manifestMIMEType() const override;
  types::BlobInfo ConfigInfo() const override { return m_.ConfigInfo(); }
  Result<std::string> ConfigBlob(const Context&) override { return std::string(); }
  Result<im::ocispec::Image> OCIConfig(const Context& ctx) override;
  std::vector<pm::LayerInfo> LayerInfos() const override { return m_.LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& named) const override;
  Result<types::ImageInspectInfo> Inspect(const Context& ctx) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) const override;
  Result<std::unique_ptr<types::Image>> UpdatedImage(const Context& ctx,
                                                     const types::ManifestUpdateOptions& options) override;
  bool SupportsEncryption(const Context&) const override { return false; }
  bool CanChangeLayerCompression(std::string_view) const override { return true; }

  Result<std::unique_ptr<manifestSchema2>> convertToManifestSchema2(const Context& ctx,
                                                                    types::ManifestUpdateOptions& options) const;
  Result<std::unique_ptr<genericManifest>> convertToManifestOCI1(const Context& ctx,
                                                                 types::ManifestUpdateOptions& options) const;

 private:
  pm::Schema1 m_;
};

class manifestSchema2 final : public genericManifest {
 public:
  // src (borrowed) may be null when configBlob is set; one of them is.
  manifestSchema2(private_::ImageSource* src, std::optional<std::string> configBlob, pm::Schema2 m)
      : src_(src), configBlob_(std::move(configBlob)), m_(std::move(m)) {}

  Result<std::string> serialize() const override { return m_.Serialize(); }
  std::string manifestMIMEType() const override { return m_.MediaType; }
  types::BlobInfo ConfigInfo() const override { return m_.ConfigInfo(); }
  Result<std::string> ConfigBlob(const Context& ctx) override;
  Result<im::ocispec::Image> OCIConfig(const Context& ctx) override;
  std::vector<pm::LayerInfo> LayerInfos() const override { return m_.LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named&) const override { return false; }
  Result<types::ImageInspectInfo> Inspect(const Context& ctx) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions&) const override { return false; }
  Result<std::unique_ptr<types::Image>> UpdatedImage(const Context& ctx,
                                                     const types::ManifestUpdateOptions& options) override;
  bool SupportsEncryption(const Context&) const override { return false; }
  bool CanChangeLayerCompression(std::string_view mimeType) const override {
    return m_.CanChangeLayerCompression(mimeType);
  }

  Result<std::unique_ptr<genericManifest>> convertToManifestSchema1(const Context& ctx,
                                                                    types::ManifestUpdateOptions& options);
  Result<std::unique_ptr<genericManifest>> convertToManifestOCI1(const Context& ctx,
                                                                 types::ManifestUpdateOptions& options);

 private:
  private_::ImageSource* src_;
  std::optional<std::string> configBlob_;
  pm::Schema2 m_;
};

class manifestOCI1 final : public genericManifest {
 public:
  // src (borrowed) may be null when configBlob is set; one of them is.
  manifestOCI1(private_::ImageSource* src, std::optional<std::string> configBlob, pm::OCI1 m)
      : src_(src), configBlob_(std::move(configBlob)), m_(std::move(m)) {}

  Result<std::string> serialize() const override { return m_.Serialize(); }
  std::string manifestMIMEType() const override;
  types::BlobInfo ConfigInfo() const override { return m_.ConfigInfo(); }
  Result<std::string> ConfigBlob(const Context& ctx) override;
  Result<im::ocispec::Image> OCIConfig(const Context& ctx) override;
  std::vector<pm::LayerInfo> LayerInfos() const override { return m_.LayerInfos(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named&) const override { return false; }
  Result<types::ImageInspectInfo> Inspect(const Context& ctx) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions&) const override { return false; }
  Result<std::unique_ptr<types::Image>> UpdatedImage(const Context& ctx,
                                                     const types::ManifestUpdateOptions& options) override;
  bool SupportsEncryption(const Context&) const override { return true; }
  bool CanChangeLayerCompression(std::string_view mimeType) const override {
    return m_.CanChangeLayerCompression(mimeType);
  }

  Result<std::unique_ptr<manifestSchema2>> convertToManifestSchema2(const Context& ctx,
                                                                    types::ManifestUpdateOptions& options) const;
  Result<std::unique_ptr<genericManifest>> convertToManifestSchema1(const Context& ctx,
                                                                    types::ManifestUpdateOptions& options) const;

 private:
  // The manifest with decryption and zstd recompression already applied
  // where a conversion to schema 2 needs them; rewrites options.LayerInfos
  // to the edits that remain.
  Result<pm::OCI1> layerEditsOfOCIOnlyFeatures(types::ManifestUpdateOptions& options) const;

  private_::ImageSource* src_;
  std::optional<std::string> configBlob_;
  pm::OCI1 m_;
};

// Parses a single-image manifest or resolves a list to the instance for sys
// (fetched from src, borrowed) and parses that.
Result<std::unique_ptr<genericManifest>> manifestInstanceFromBlob(const Context& ctx, const types::SystemContext* sys,
                                                                  private_::ImageSource& src, const std::string& blob,
                                                                  const std::string& mimeType);

// BlobInfo slices of layers.
std::vector<types::BlobInfo> blobInfos(const std::vector<pm::LayerInfo>& layers);

// The part of a view that its parsed manifest answers, shared by the sourced
// and the in-memory views; they add where the manifest bytes, the signatures
// and the layer infos for copying come from.
class manifestBackedView : public virtual View {
 public:
  Result<std::string> ConfigBlob(const Context& ctx) override { return m_->ConfigBlob(ctx); }
  types::BlobInfo ConfigInfo() const override { return m_->ConfigInfo(); }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& named) const override {
    return m_->EmbeddedDockerReferenceConflicts(named);
  }
  Result<types::ImageInspectInfo> Inspect(const Context& ctx) override { return m_->Inspect(ctx); }
  std::vector<types::BlobInfo> LayerInfos() const override { return blobInfos(m_->LayerInfos()); }
  Result<im::ocispec::Image> OCIConfig(const Context& ctx) override { return m_->OCIConfig(ctx); }
  // Nobody knows the size of an image without fetching its layers.
  Result<int64_t> Size() const override { return int64_t{-1}; }
  bool SupportsEncryption(const Context& ctx) const override { return m_->SupportsEncryption(ctx); }
  Result<std::unique_ptr<types::Image>> UpdatedImage(const Context& ctx,
                                                     const types::ManifestUpdateOptions& options) override {
    return m_->UpdatedImage(ctx, options);
  }
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) const override {
    return m_->UpdatedImageNeedsLayerDiffIDs(options);
  }
  bool CanChangeLayerCompression(std::string_view mimeType) const override {
    return m_->CanChangeLayerCompression(mimeType);
  }

 protected:
  explicit manifestBackedView(std::unique_ptr<genericManifest> m) : m_(std::move(m)) {}

  std::unique_ptr<genericManifest> m_;
};

// --- In-memory view ---

std::unique_ptr<View> memoryImageFromManifest(std::unique_ptr<genericManifest> m);

}  // namespace imgferry::internal::image
