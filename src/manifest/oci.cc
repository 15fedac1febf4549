/*
 * Answers the generic Manifest interface from an OCI manifest record and writes that record back
 * as JSON. A record can come in through OCI1FromManifest, which decodes text and checks its
 * digests, or through OCI1FromComponents, which takes descriptors as given. UpdateLayerInfos is
 * the one method that changes the record: it rewrites Layers, so later LayerInfos, Inspect and
 * Serialize calls see the new values. Inspect and ImageID look at the config's media type first,
 * while ConfigInfo, LayerInfos and Serialize answer for artifacts too.
 */
#include "manifest/oci.h"

#include "internal/manifest/json_codec.h"
#include "manifest/docker_schema2.h"

namespace imgferry::manifest {

namespace codec = internal::manifest::codec;
namespace gofmt = internal::gofmt;
namespace im = internal::manifest;

namespace {

types::BlobInfo blobInfoOf(const ocispec::Descriptor& d) {
  types::BlobInfo info;
  // Digests come from the document; consumers validate them before use.
  info.Digest = internal::digest::Digest::FromValidated(d.Digest);
  info.Size = d.Size;
  info.URLs = d.URLs;
  info.Annotations = d.Annotations;
  info.MediaType = d.MediaType;
  return info;
}

}  // namespace

Error NewNonImageArtifactError(const ocispec::Manifest& m) {
  return im::NonImageArtifactError::New(!m.ArtifactType.empty() ? m.ArtifactType : m.Config.MediaType);
}

types::BlobInfo OCI1::ConfigInfo() const { return blobInfoOf(Config); }

std::vector<LayerInfo> OCI1::LayerInfos() const {
  std::vector<LayerInfo> out;
  out.reserve(Layers.size());
  for (const auto& l : Layers) {
    LayerInfo info;
    // Assigns just the BlobInfo base; whatever LayerInfo adds to it keeps its default.
    static_cast<types::BlobInfo&>(info) = blobInfoOf(l);
    out.push_back(std::move(info));
  }
  return out;
}

Result<> OCI1::UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) {
  // Entries are paired with layers by index, so the counts must match. The test comes before any
  // write: 2 entries for 3 layers fail with "from 3 to 2" and leave Layers untouched.
  if (layers.size() != Layers.size())
    return Errorf("Error preparing updated manifest: layer count changed from %d to %d", Layers.size(), layers.size())
        .WithKind(ErrorKind::InvalidArgument);
  std::vector<ocispec::Descriptor> original = Layers;
  for (size_t i = 0; i < layers.size(); i++) {
    const types::BlobInfo& info = layers[i];
    // Starts from the type the manifest holds; info.MediaType is not consulted.
    std::string mimeType = original[i].MediaType;
    // Decryption comes before the compression step and encryption after it, so for a layer being
    // decrypted or encrypted the compression variant is chosen on the unencrypted type.
    if (info.CryptoOperation == types::CryptoDecrypt) {
      auto decrypted = getDecryptedMediaType(mimeType);
      if (!decrypted)
        return Errorf("error preparing updated manifest: decryption specified but original mediatype is not encrypted: %q",
                      mimeType)
            .WithKind(ErrorKind::InvalidArgument);
      mimeType = *decrypted;
    }
    auto updated = updatedMIMEType(oci1CompressionMIMETypeSets(), mimeType, info);
    if (!updated) return Errorf("preparing updated manifest, layer %q: %w", info.Digest.String(), updated.error());
    mimeType = *updated;
    if (info.CryptoOperation == types::CryptoEncrypt) {
      auto encrypted = getEncryptedMediaType(mimeType);
      if (!encrypted)
        return Errorf("error preparing updated manifest: encryption specified but no counterpart for mediatype: %q",
                      mimeType)
            .WithKind(ErrorKind::Unsupported);
      mimeType = *encrypted;
    }
    // Built from scratch: annotations and URLs come from info alone, so a caller that wants to
    // keep the old ones must pass them in.
    ocispec::Descriptor d;
    d.MediaType = mimeType;
    d.Digest = info.Digest.String();
    d.Size = info.Size;
    d.Annotations = info.Annotations;
    d.URLs = info.URLs;
    Layers[i] = std::move(d);
  }
  return Ok();
}

Result<types::ImageInspectInfo> OCI1::Inspect(const ConfigGetter& configGetter) const {
  // Checked before configGetter runs, so an artifact's config is never fetched or decoded as an
  // image.
  if (Config.MediaType != im::MediaTypeImageConfig) return NewNonImageArtifactError(*this);
  ASSIGN_OR_RETURN(std::string config, configGetter(ConfigInfo()));
  ASSIGN_OR_RETURN(ocispec::Image image, codec::DecodeDocument<ocispec::Image>(config));
  // The same bytes are decoded a second time because DockerVersion and the optional Config section
  // are read from the Docker-style view. Either decode failing fails the whole call.
  ASSIGN_OR_RETURN(Schema2V1Image v1, Schema2V1ImageFromJSON(config));
  types::ImageInspectInfo info;
  if (image.Created) info.Created = *image.Created;
  info.DockerVersion = v1.DockerVersion;
  // The configuration's own view keeps whether Labels and Env were there.
  if (v1.Config) {
    info.Labels = v1.Config->Labels;
    info.Env = v1.Config->Env;
  }
  info.Architecture = image.Architecture;
  info.Variant = image.Variant;
  info.Os = image.OS;
  std::vector<LayerInfo> layers = LayerInfos();
  info.Layers = layerDigests(layers);
  info.LayersData = layerInspectRecords(layers);
  // LayerInfos keeps manifest order, so index i is the same layer on both sides. Layers without
  // annotations keep what layerInspectRecords gave them.
  for (size_t i = 0; i < Layers.size() && i < info.LayersData.size(); i++)
    if (Layers[i].HasAnnotations) info.LayersData[i].Annotations = Layers[i].Annotations;
  info.Author = image.Author;
  return info;
}

// The ID is the config digest without its algorithm prefix, so "sha256:ab..." gives "ab...". The
// diff IDs play no part.
Result<std::string> OCI1::ImageID(const std::vector<internal::digest::Digest>&) const {
  // Only an image configuration identifies an image; other configs are
  // artifacts' own data.
  if (Config.MediaType != im::MediaTypeImageConfig) return NewNonImageArtifactError(*this);
  // Needed even though OCI1FromManifest checks digests, since a record built from components has
  // not been through that.
  RETURN_IF_ERROR(internal::digest::Validate(Config.Digest));
  return std::string(internal::digest::Digest::FromValidated(Config.Digest).Encoded());
}

// Encodes the current fields, not the text once parsed, so the bytes, and with them the manifest's
// digest, can differ from the input.
Result<std::string> OCI1::Serialize() const { return internal::json::Marshal(ocispec::ToJSON(Record())); }

bool OCI1::CanChangeLayerCompression(std::string_view mimeType) const {
  if (Config.MediaType != im::MediaTypeImageConfig) return false;
  return compressionVariantsRecognizeMIMEType(oci1CompressionMIMETypeSets(), mimeType);
}

OCI1 OCI1FromComponents(const ocispec::Descriptor& config, const std::vector<ocispec::Descriptor>& layers) {
  ocispec::Manifest m;
  m.SchemaVersion = 2;
  m.MediaType = std::string(im::MediaTypeImageManifest);
  m.Config = config;
  m.Layers = layers;
  return OCI1(std::move(m));
}

Result<OCI1> OCI1FromManifest(std::string_view manifest) {
  ASSIGN_OR_RETURN(ocispec::Manifest m, codec::DecodeDocument<ocispec::Manifest>(manifest));
  // Works on the raw text, as members of other formats may leave no trace in the decoded record.
  RETURN_IF_ERROR(im::ValidateUnambiguousManifestFormat(manifest, im::MediaTypeImageManifest,
                                                        im::AllowedFieldConfig | im::AllowedFieldLayers));
  RETURN_IF_ERROR(im::ValidateManifestDigest(m.Config.Digest, "config descriptor"));
  for (const auto& l : m.Layers) RETURN_IF_ERROR(im::ValidateManifestDigest(l.Digest, "layer descriptor"));
  // The subject is optional; its digest is checked only when there is one.
  if (m.Subject) RETURN_IF_ERROR(im::ValidateManifestDigest(m.Subject->Digest, "subject descriptor"));
  return OCI1(std::move(m));
}

}  // namespace imgferry::manifest
