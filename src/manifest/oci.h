// The OCI image manifest. Artifacts (manifests whose config is not an OCI
// image configuration) parse and serialise like images, but image-only
// operations refuse them with a NonImageArtifactError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/manifest/oci_spec.h"
#include "manifest/manifest.h"

namespace imgferry::manifest {

namespace ocispec = internal::manifest::ocispec;

class OCI1 final : public Manifest, public ocispec::Manifest {
 public:
  OCI1() = default;
  explicit OCI1(ocispec::Manifest m) : ocispec::Manifest(std::move(m)) {}
  OCI1(const OCI1&) = default;
  OCI1& operator=(const OCI1&) = default;

  types::BlobInfo ConfigInfo() const override;
  std::vector<LayerInfo> LayerInfos() const override;
  // Errors: "Error preparing updated manifest: layer count changed from %d
  // to %d", "error preparing updated manifest: decryption specified but
  // original mediatype is not encrypted: %q", "preparing updated manifest,
  // layer %q: %w", "error preparing updated manifest: encryption specified
  // but no counterpart for mediatype: %q".
  Result<> UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) override;
  Result<types::ImageInspectInfo> Inspect(const ConfigGetter& configGetter) const override;
  Result<std::string> ImageID(const std::vector<internal::digest::Digest>& diffIDs) const override;
  Result<std::string> Serialize() const override;
  bool CanChangeLayerCompression(std::string_view mimeType) const override;

  const ocispec::Manifest& Record() const { return *this; }
};

// The NonImageArtifactError for m: named by its artifact type, or by its
// config media type when it has none.
Error NewNonImageArtifactError(const ocispec::Manifest& m);

// A manifest over copies of config and layers, with schemaVersion 2 and the
// OCI manifest media type.
OCI1 OCI1FromComponents(const ocispec::Descriptor& config, const std::vector<ocispec::Descriptor>& layers);

// Parses an OCI manifest, refusing documents that carry members of other
// formats. Nothing else is checked.
Result<OCI1> OCI1FromManifest(std::string_view manifest);

}  // namespace imgferry::manifest
