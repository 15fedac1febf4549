/*
 * Presents a Docker schema 1 manifest as an image that can be inspected, edited, or turned into
 * schema 2 or OCI form. UpdatedImage is the central path: it either edits a copy or hands the work
 * to a converter, and the object itself keeps its manifest. The conversions meet in
 * convertToManifestSchema2, which builds a configuration out of the history; the OCI route and
 * OCIConfig both start from its result. That step also rewrites the layer edits in the options it
 * was given, because throwaway history entries have no layer in the converted manifest.
 */
#include <string>

#include "docker/reference/reference.h"
#include "internal/image/views.h"
#include "internal/manifest/manifest.h"

namespace imgferry::internal::image {

namespace {

// The cast picks out references that carry a tag. A bare name gives an empty string, which
// UpdatedImage then stores as the tag.
std::string tagOf(const docker::reference::Named& named) {
  if (const auto* tagged = dynamic_cast<const docker::reference::Tagged*>(&named)) return tagged->Tag();
  return std::string();
}

}  // namespace

std::string manifestSchema1::manifestMIMEType() const { return std::string(im::DockerV2Schema1SignedMediaType); }

Result<im::ocispec::Image> manifestSchema1::OCIConfig(const Context& ctx) {
  types::ManifestUpdateOptions none;
  // With empty options the conversion uses size 0 and an empty diff ID for each layer, so the
  // configuration returned here is built without real diff IDs.
  ASSIGN_OR_RETURN(std::unique_ptr<manifestSchema2> converted, convertToManifestSchema2(ctx, none));
  return converted->OCIConfig(ctx);
}

// Compares the repository path and the tag; the registry host takes no part. A manifest for a/b
// with tag v1 agrees with a/b:v1 on whichever host, but conflicts with an untagged a/b.
bool manifestSchema1::EmbeddedDockerReferenceConflicts(const docker::reference::Named& named) const {
  return m_.Name != docker::reference::Path(named) || m_.Tag != tagOf(named);
}

Result<types::ImageInspectInfo> manifestSchema1::Inspect(const Context& ctx) {
  return m_.Inspect(configGetterFor(ctx, *this));
}

// Both targets pass through convertToManifestSchema2, which writes the diff IDs into the
// configuration it builds. A schema 1 manifest stores none itself, so they have to arrive in the
// options.
bool manifestSchema1::UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) const {
  return options.ManifestMIMEType == im::DockerV2Schema2MediaType ||
         options.ManifestMIMEType == im::MediaTypeImageManifest;
}

Result<std::unique_ptr<types::Image>> manifestSchema1::UpdatedImage(const Context& ctx,
                                                                    const types::ManifestUpdateOptions& options) {
  auto copy = std::make_unique<manifestSchema1>(m_);
  // Both schema 1 types are this format: asking for either is no conversion.
  if (options.ManifestMIMEType != im::DockerV2Schema1MediaType &&
      options.ManifestMIMEType != im::DockerV2Schema1SignedMediaType) {
    ASSIGN_OR_RETURN(
        std::unique_ptr<types::Image> converted,
        convertManifestIfRequiredWithUpdate(
            ctx, options,
            {
                {im::MediaTypeImageManifest,
                 [this](const Context& c, types::ManifestUpdateOptions& o) { return convertToManifestOCI1(c, o); }},
                {im::DockerV2Schema2MediaType,
                 [this](const Context& c,
                        types::ManifestUpdateOptions& o) -> Result<std::unique_ptr<genericManifest>> {
                   ASSIGN_OR_RETURN(std::unique_ptr<manifestSchema2> m2, convertToManifestSchema2(c, o));
                   return std::unique_ptr<genericManifest>(std::move(m2));
                 }},
            }));
    // A null result means that no conversion took place; the edits below then apply to the schema
    // 1 copy.
    if (converted) return converted;
  }

  if (options.LayerInfos) RETURN_IF_ERROR(copy->m_.UpdateLayerInfos(*options.LayerInfos));
  if (options.EmbeddedDockerReference) {
    copy->m_.Name = docker::reference::Path(*options.EmbeddedDockerReference);
    // A reference without a tag clears the tag the copy had before.
    copy->m_.Tag = tagOf(*options.EmbeddedDockerReference);
  }
  return std::unique_ptr<types::Image>(memoryImageFromManifest(std::move(copy)));
}

Result<std::unique_ptr<manifestSchema2>> manifestSchema1::convertToManifestSchema2(
    const Context&, types::ManifestUpdateOptions& options) const {
  const auto& uploadedLayerInfos = options.InformationOnly.LayerInfos;
  const auto& layerDiffIDs = options.InformationOnly.LayerDiffIDs;
  const size_t layerCount = m_.FSLayers.size();

  if (m_.History.empty())
    return Errorf("Cannot convert an image with 0 history entries to %s", im::DockerV2Schema2MediaType)
        .WithKind(ErrorKind::InvalidArgument);
  // Parsing keeps the parsed history texts in step with both lists.
  if (m_.History.size() != layerCount || m_.ExtractedV1Compatibility.size() != layerCount)
    return Errorf("Inconsistent schema 1 manifest: %d history entries, %d fsLayers entries", m_.History.size(),
                  layerCount)
        .WithKind(ErrorKind::InvalidArgument);
  // Both informational lists may be left empty. If given, they need one element for each fsLayers
  // entry, throwaway ones included, because the loop below reads them by position.
  if (!uploadedLayerInfos.empty() && uploadedLayerInfos.size() != layerCount)
    return Errorf("Internal error: uploaded %d blobs, but schema1 manifest has %d fsLayers", uploadedLayerInfos.size(),
                  layerCount)
        .WithKind(ErrorKind::Internal);
  if (!layerDiffIDs.empty() && layerDiffIDs.size() != layerCount)
    return Errorf("Internal error: collected %d DiffID values, but schema1 manifest has %d fsLayers",
                  layerDiffIDs.size(), layerCount)
        .WithKind(ErrorKind::Internal);
  if (options.LayerInfos && options.LayerInfos->size() != layerCount)
    return Errorf("Error converting image: layer edits for %d layers vs %d existing layers", options.LayerInfos->size(),
                  layerCount)
        .WithKind(ErrorKind::InvalidArgument);

  // fsLayers run newest first; the schema 2 layers oldest first, without the
  // throwaway entries, which have no files.
  std::vector<pm::Schema2Descriptor> layers;
  std::vector<digest::Digest> diffIDs;
  std::vector<types::BlobInfo> keptEdits;
  for (size_t fromOldest = 0; fromOldest < layerCount; fromOldest++) {
    // With three entries, fromOldest 0, 1, 2 reads fsLayers 2, 1, 0. If the middle one is a
    // throwaway, two layers result, taken from positions 0 and 2 of the oldest-first lists.
    size_t v1Index = layerCount - 1 - fromOldest;
    if (m_.ExtractedV1Compatibility[v1Index].ThrowAway) continue;
    pm::Schema2Descriptor layer;
    layer.MediaType = std::string(im::DockerV2Schema2LayerMediaType);
    layer.Size = uploadedLayerInfos.empty() ? 0 : uploadedLayerInfos[fromOldest].Size;
    layer.Digest = m_.FSLayers[v1Index].BlobSum;
    layers.push_back(std::move(layer));
    // An empty digest holds the place of an unknown diff ID, so that diffIDs stays as long as
    // layers.
    diffIDs.push_back(layerDiffIDs.empty() ? digest::Digest() : layerDiffIDs[fromOldest]);
    if (options.LayerInfos) keptEdits.push_back((*options.LayerInfos)[fromOldest]);
  }

  ASSIGN_OR_RETURN(std::string config, m_.ToSchema2Config(diffIDs));
  pm::Schema2Descriptor configDescriptor;
  configDescriptor.MediaType = std::string(im::DockerV2Schema2ConfigMediaType);
  configDescriptor.Size = static_cast<int64_t>(config.size());
  configDescriptor.Digest = digest::Digest::FromBytes(config).String();

  // The edits now line up with the converted layers instead of with fsLayers. This comes after the
  // last step that can fail, so an error leaves the options as they were.
  if (options.LayerInfos) options.LayerInfos = std::move(keptEdits);
  return std::make_unique<manifestSchema2>(nullptr, std::move(config),
                                           pm::Schema2FromComponents(configDescriptor, layers));
}

Result<std::unique_ptr<genericManifest>> manifestSchema1::convertToManifestOCI1(
    const Context& ctx, types::ManifestUpdateOptions& options) const {
  // Schema 1 carries no configuration blob; schema 2 builds one, and OCI
  // takes it from there.
  ASSIGN_OR_RETURN(std::unique_ptr<manifestSchema2> m2, convertToManifestSchema2(ctx, options));
  // The second step maps layers one to one and ignores the options, so the edits trimmed by the
  // first step still fit the OCI manifest.
  return m2->convertToManifestOCI1(ctx, options);
}

}  // namespace imgferry::internal::image
