/*
 * Implements the OCI form of a parsed manifest: it serves the image configuration and applies
 * edits, either to a copy in the same format or while converting to Docker schema 2 or schema 1.
 * UpdatedImage first offers the request to a table of converters. On a conversion, edits that only
 * OCI can express are carried out on the OCI manifest, the layer media types are then mapped, and
 * the remaining edits go to the converted manifest. Derived manifests take over the borrowed
 * source pointer and any configuration bytes already held, so the source must outlive them too
 * while those bytes are not yet loaded.
 */
#include <string>

#include "internal/image/views.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"

namespace imgferry::internal::image {

namespace {

bool isZstdLayerType(std::string_view mediaType) {
  return mediaType == im::MediaTypeImageLayerZstd || mediaType == im::MediaTypeImageLayerNonDistributableZstd;
}

// The encrypted forms of the OCI layer types.
bool isEncryptedLayerType(std::string_view mediaType) {
  // Two base types times three compression suffixes give six candidates, each ending in the
  // encryption suffix, so a layer type without that suffix does not match.
  for (std::string_view base : {im::MediaTypeImageLayer, im::MediaTypeImageLayerNonDistributable})
    for (std::string_view compression : {"", "+gzip", "+zstd"})
      if (mediaType == std::string(base) + std::string(compression) + std::string(im::EncryptedMediaTypeSuffix))
        return true;
  return false;
}

}  // namespace

std::string manifestOCI1::manifestMIMEType() const { return std::string(im::MediaTypeImageManifest); }

Result<std::string> manifestOCI1::ConfigBlob(const Context& ctx) {
  // The first successful call fills configBlob_. Copies and conversions made after that carry the
  // bytes along and need no fetch of their own.
  return cachedConfigBlob(ctx, src_, configBlob_, ConfigInfo(), "manifestOCI1");
}

Result<im::ocispec::Image> manifestOCI1::OCIConfig(const Context& ctx) {
  // An artifact's config is its own data, not an image configuration.
  if (m_.Config.MediaType != im::MediaTypeImageConfig) return pm::NewNonImageArtifactError(m_.Record());
  ASSIGN_OR_RETURN(std::string config, ConfigBlob(ctx));
  return im::codec::DecodeDocument<im::ocispec::Image>(config);
}

Result<types::ImageInspectInfo> manifestOCI1::Inspect(const Context& ctx) {
  // The getter holds references to ctx and to this manifest, so it must not be kept beyond this
  // call.
  return m_.Inspect(configGetterFor(ctx, *this));
}

Result<std::unique_ptr<types::Image>> manifestOCI1::UpdatedImage(const Context& ctx,
                                                                 const types::ManifestUpdateOptions& options) {
  // Edits go to this copy, so m_ stays as it was even when an update fails halfway.
  auto copy = std::make_unique<manifestOCI1>(src_, configBlob_, m_);
  auto toSchema1 = [this](const Context& c, types::ManifestUpdateOptions& o) { return convertToManifestSchema1(c, o); };
  ASSIGN_OR_RETURN(
      std::unique_ptr<types::Image> converted,
      convertManifestIfRequiredWithUpdate(
          ctx, options,
          {
              {im::DockerV2Schema2MediaType,
               [this](const Context& c, types::ManifestUpdateOptions& o) -> Result<std::unique_ptr<genericManifest>> {
                 ASSIGN_OR_RETURN(std::unique_ptr<manifestSchema2> m2, convertToManifestSchema2(c, o));
                 return std::unique_ptr<genericManifest>(std::move(m2));
               }},
              {im::DockerV2Schema1MediaType, toSchema1},
              {im::DockerV2Schema1SignedMediaType, toSchema1},
          }));
  // Null means that no conversion was asked for. A converted image already has the layer edits
  // applied, so going on to the update below would apply them a second time.
  if (converted) return converted;

  if (options.LayerInfos) RETURN_IF_ERROR(copy->m_.UpdateLayerInfos(*options.LayerInfos));
  // The format embeds no name: EmbeddedDockerReference has nothing to change.
  return std::unique_ptr<types::Image>(memoryImageFromManifest(std::move(copy)));
}

Result<pm::OCI1> manifestOCI1::layerEditsOfOCIOnlyFeatures(types::ManifestUpdateOptions& options) const {
  // Without edits there is nothing to do beforehand. A zstd or encrypted layer then reaches the
  // conversion as it is and is refused there.
  if (!options.LayerInfos) return m_;
  std::vector<pm::LayerInfo> originalInfos = m_.LayerInfos();
  // This refers to the vector inside options, so it must not be read after options.LayerInfos is
  // replaced. Edits and layers are paired by index, hence the check that their counts agree.
  std::vector<types::BlobInfo>& edits = *options.LayerInfos;
  if (originalInfos.size() != edits.size())
    return Errorf("preparing to decrypt before conversion: %d layers vs. %d layer edits", originalInfos.size(),
                  edits.size())
        .WithKind(ErrorKind::InvalidArgument);

  // Schema 2 can express neither encryption nor zstd: such layers are
  // decrypted or recompressed first, in the OCI manifest, and only what
  // remains of the edits is applied after the conversion.
  std::vector<types::BlobInfo> firstEdits;
  // Starts as the full set of edits; an operation is taken out here when it moves to the first
  // pass, so that it is not applied twice.
  std::vector<types::BlobInfo> laterEdits = edits;
  bool needsUpdate = false;
  for (size_t i = 0; i < originalInfos.size(); i++) {
    // The first pass starts from the layer's present digest and size. The new ones stay in
    // laterEdits and arrive only after the conversion.
    types::BlobInfo first = static_cast<const types::BlobInfo&>(originalInfos[i]);
    first.CompressionOperation = types::KeepCompression;
    first.CompressionAlgorithm = nullptr;
    if (edits[i].CryptoOperation == types::CryptoDecrypt) {
      first.CryptoOperation = types::CryptoDecrypt;
      laterEdits[i].CryptoOperation = types::KeepCrypto;
      needsUpdate = true;
    }
    // For a zstd layer edited to become gzip, the first pass gets the compression operation and
    // the gzip algorithm, while the later edit is set to KeepCompression with a null algorithm. If
    // the edit keeps zstd, the layer stays zstd and the conversion reports it as unsupported.
    if (isZstdLayerType(originalInfos[i].MediaType)) {
      first.CompressionOperation = edits[i].CompressionOperation;
      first.CompressionAlgorithm = edits[i].CompressionAlgorithm;
      laterEdits[i].CompressionOperation = types::KeepCompression;
      laterEdits[i].CompressionAlgorithm = nullptr;
      needsUpdate = true;
    }
    firstEdits.push_back(std::move(first));
  }
  if (!needsUpdate) return m_;

  pm::OCI1 updated = m_;
  // The update runs before options is changed, so a failure here leaves the edits whole.
  RETURN_IF_ERROR(updated.UpdateLayerInfos(firstEdits));
  options.LayerInfos = std::move(laterEdits);
  return updated;
}

Result<std::unique_ptr<manifestSchema2>> manifestOCI1::convertToManifestSchema2(
    const Context&, types::ManifestUpdateOptions& options) const {
  if (m_.Config.MediaType != im::MediaTypeImageConfig) return pm::NewNonImageArtifactError(m_.Record());

  // From here on the code must read prepared and not m_, because options.LayerInfos may now hold
  // only the edits that remain after it.
  ASSIGN_OR_RETURN(pm::OCI1 prepared, layerEditsOfOCIOnlyFeatures(options));

  // The configuration blob is not rewritten: it keeps its digest.
  pm::Schema2Descriptor config;
  config.MediaType = std::string(im::DockerV2Schema2ConfigMediaType);
  config.Size = prepared.Config.Size;
  config.Digest = prepared.Config.Digest;
  config.URLs = prepared.Config.URLs;

  std::vector<pm::Schema2Descriptor> layers;
  layers.reserve(prepared.Layers.size());
  // Layers are mapped one to one and in order, since the remaining edits are matched to them by
  // position. Only the media type changes; digest, size and URLs are carried over.
  for (const auto& l : prepared.Layers) {
    pm::Schema2Descriptor d;
    d.Size = l.Size;
    d.Digest = l.Digest;
    d.URLs = l.URLs;
    const std::string& t = l.MediaType;
    if (t == im::MediaTypeImageLayer)
      d.MediaType = std::string(im::DockerV2SchemaLayerMediaTypeUncompressed);
    else if (t == im::MediaTypeImageLayerGzip)
      d.MediaType = std::string(im::DockerV2Schema2LayerMediaType);
    else if (t == im::MediaTypeImageLayerNonDistributable)
      d.MediaType = std::string(im::DockerV2Schema2ForeignLayerMediaType);
    else if (t == im::MediaTypeImageLayerNonDistributableGzip)
      d.MediaType = std::string(im::DockerV2Schema2ForeignLayerMediaTypeGzip);
    else if (isZstdLayerType(t))
      return Errorf("Error during manifest conversion: %q: zstd compression is not supported for docker images", t)
          .WithKind(ErrorKind::Unsupported);
    else if (isEncryptedLayerType(t))
      return Errorf("during manifest conversion: encrypted layers (%q) are not supported in docker images", t)
          .WithKind(ErrorKind::Unsupported);
    else
      return Errorf("Unknown media type during manifest conversion: %q", t).WithKind(ErrorKind::Unsupported);
    layers.push_back(std::move(d));
  }

  // The configuration bytes are the same; a view that already holds them
  // passes them on, so that a view without a source stays usable.
  return std::make_unique<manifestSchema2>(src_, configBlob_, pm::Schema2FromComponents(config, layers));
}

Result<std::unique_ptr<genericManifest>> manifestOCI1::convertToManifestSchema1(
    const Context& ctx, types::ManifestUpdateOptions& options) const {
  if (m_.Config.MediaType != im::MediaTypeImageConfig) return pm::NewNonImageArtifactError(m_.Record());
  // There is no direct way; schema 2 is the step in between.
  ASSIGN_OR_RETURN(std::unique_ptr<manifestSchema2> m2, convertToManifestSchema2(ctx, options));
  // Both steps share options, so the second one sees the layer edits as the first one left them.
  return m2->convertToManifestSchema1(ctx, options);
}

}  // namespace imgferry::internal::image
