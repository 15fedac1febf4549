/*
 * Works out which media type a layer gets when its compression or encryption changes, and turns
 * layers and v1 configurations into inspection records. The compression side is driven by tables:
 * each family lists the variants of one kind of layer, and a change of compression moves only
 * within the family that contains the current type. updatedMIMEType translates a requested edit
 * into such a lookup. Encryption needs no table, since it only adds or strips a suffix.
 */
#include "manifest/common.h"

#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "manifest/docker_schema2.h"

namespace imgferry::manifest {

namespace im = internal::manifest;
namespace gofmt = internal::gofmt;

// Zstd is listed with an empty type on purpose: compressionVariantMIMEType then reports it as a
// known but unsupported compression, where a missing entry would be called unknown. The table is
// built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<compressionMIMETypeSet>& schema2CompressionMIMETypeSets() {
  static const std::vector<compressionMIMETypeSet> kSets = {
      {
          {"", std::string(im::DockerV2Schema2ForeignLayerMediaType)},
          {std::string(pkg::compression::types::GzipAlgorithmName), std::string(im::DockerV2Schema2ForeignLayerMediaTypeGzip)},
          {std::string(pkg::compression::types::ZstdAlgorithmName), ""},
      },
      {
          {"", std::string(im::DockerV2SchemaLayerMediaTypeUncompressed)},
          {std::string(pkg::compression::types::GzipAlgorithmName), std::string(im::DockerV2Schema2LayerMediaType)},
          {std::string(pkg::compression::types::ZstdAlgorithmName), ""},
      },
  };
  return kSets;
}

// Non-distributable layers form a family of their own, so recompressing one yields another
// non-distributable type. Unlike in schema 2, zstd has a media type in both families.
const std::vector<compressionMIMETypeSet>& oci1CompressionMIMETypeSets() {
  static const std::vector<compressionMIMETypeSet> kSets = {
      {
          {"", std::string(im::MediaTypeImageLayerNonDistributable)},
          {std::string(pkg::compression::types::GzipAlgorithmName), std::string(im::MediaTypeImageLayerNonDistributableGzip)},
          {std::string(pkg::compression::types::ZstdAlgorithmName), std::string(im::MediaTypeImageLayerNonDistributableZstd)},
      },
      {
          {"", std::string(im::MediaTypeImageLayer)},
          {std::string(pkg::compression::types::GzipAlgorithmName), std::string(im::MediaTypeImageLayerGzip)},
          {std::string(pkg::compression::types::ZstdAlgorithmName), std::string(im::MediaTypeImageLayerZstd)},
      },
  };
  return kSets;
}

namespace {

// The first family with a matching type wins. Empty types are skipped because they mark
// unsupported variants and name no real type. The result points into variantTable and is valid
// only as long as that is.
const compressionMIMETypeSet* familyOf(const std::vector<compressionMIMETypeSet>& variantTable,
                                       std::string_view mimeType) {
  for (const auto& family : variantTable)
    for (const auto& [name, type] : family)
      if (!type.empty() && type == mimeType) return &family;
  return nullptr;
}

}  // namespace

bool compressionVariantsRecognizeMIMEType(const std::vector<compressionMIMETypeSet>& variantTable,
                                          std::string_view mimeType) {
  if (mimeType.empty()) return false;
  return familyOf(variantTable, mimeType) != nullptr;
}

// Finds the family of mimeType, then the entry for the algorithm in it. With the schema 2 table, a
// gzip layer and a null algorithm give the uncompressed type of the same family, while zstd finds
// an empty entry and fails with the incompatibility error.
Result<std::string> compressionVariantMIMEType(const std::vector<compressionMIMETypeSet>& variantTable,
                                               std::string_view mimeType,
                                               const pkg::compression::types::Algorithm* algorithm) {
  if (mimeType.empty()) return Error("cannot update unknown MIME type", ErrorKind::InvalidArgument);
  const compressionMIMETypeSet* family = familyOf(variantTable, mimeType);
  if (family != nullptr) {
    // The tables are keyed by this name; Name() serves only for the messages. A null algorithm
    // looks up "", the key of the uncompressed variant.
    std::string_view wanted = algorithm != nullptr ? algorithm->InternalUnstableUndocumentedMIMEQuestionMark() : "";
    auto it = family->find(wanted);
    if (it != family->end() && !it->second.empty()) return it->second;
    if (algorithm == nullptr)
      return im::ManifestLayerCompressionIncompatibilityError::New(
          gofmt::Sprintf("uncompressed variant is not supported for type %q", mimeType));
    // An entry that exists here has an empty type: the compression is known to the family but has
    // no media type. No entry at all falls through to the "unknown" message.
    if (it != family->end())
      return im::ManifestLayerCompressionIncompatibilityError::New(
          gofmt::Sprintf("%s compression is not supported for type %q", algorithm->Name(), mimeType));
    return im::ManifestLayerCompressionIncompatibilityError::New(
        gofmt::Sprintf("unknown compressed with algorithm %s variant for type %s", algorithm->Name(), mimeType));
  }
  // No family contains mimeType, so this is a plain Unsupported error and not an incompatibility
  // of one variant.
  if (algorithm != nullptr)
    return Errorf("unsupported MIME type for compression: %s", mimeType).WithKind(ErrorKind::Unsupported);
  return Errorf("unsupported MIME type for decompression: %s", mimeType).WithKind(ErrorKind::Unsupported);
}

Result<std::string> updatedMIMEType(const std::vector<compressionMIMETypeSet>& variantTable, std::string_view mimeType,
                                    const types::BlobInfo& updated) {
  switch (updated.CompressionOperation) {
    case types::KeepCompression:
      // A known algorithm (detected on the way) decides the variant even
      // when nothing was done to the layer.
      if (updated.CompressionAlgorithm != nullptr)
        return compressionVariantMIMEType(variantTable, mimeType, updated.CompressionAlgorithm);
      // With no edit and no known algorithm the type passes through unchecked, even when the table
      // does not contain it.
      return std::string(mimeType);
    case types::DecompressLayer:
      // Null asks for the uncompressed variant; an algorithm set in updated is ignored here.
      return compressionVariantMIMEType(variantTable, mimeType, nullptr);
    case types::CompressLayer:
      // Compressed by an unnamed algorithm: the new type cannot be worked out, so the old one is
      // kept and the call succeeds with only a debug message.
      if (updated.CompressionAlgorithm == nullptr) {
        internal::log::Debugf(
            "Error preparing updated manifest: blob %q was compressed but does not specify by which algorithm: "
            "falling back to use the original blob",
            updated.Digest.String());
        return std::string(mimeType);
      }
      return compressionVariantMIMEType(variantTable, mimeType, updated.CompressionAlgorithm);
    default:
      return Errorf("unknown compression operation (%d)", static_cast<int>(updated.CompressionOperation))
          .WithKind(ErrorKind::InvalidArgument);
  }
}

// Cuts the type at each '+' and compares whole parts, so "x+gzip+encrypted" gives "x", "gzip" and
// "encrypted" and is refused, while a part that merely contains the word is not.
Result<std::string> getEncryptedMediaType(std::string_view mediaType) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t plus = mediaType.find('+', pos);
    parts.push_back(mediaType.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // Starts at 1 because part 0 is the base type, not a suffix.
  for (size_t i = 1; i < parts.size(); i++)
    if (parts[i] == "encrypted")
      return Errorf("unsupported mediaType: %v already encrypted", mediaType).WithKind(ErrorKind::InvalidArgument);
  std::string_view base = parts[0];
  // Only the base is compared, so compression suffixes after it are accepted and kept in the
  // result. The schema 2 type allowed here is the one listed under gzip above.
  if (base != im::DockerV2Schema2LayerMediaType && base != im::MediaTypeImageLayer &&
      base != im::MediaTypeImageLayerNonDistributable)
    return Errorf("unsupported mediaType to encrypt: %v", mediaType).WithKind(ErrorKind::Unsupported);
  return std::string(mediaType) + std::string(im::EncryptedMediaTypeSuffix);
}

// Strips one suffix from the end and does not check what remains.
Result<std::string> getDecryptedMediaType(std::string_view mediaType) {
  if (!mediaType.ends_with(im::EncryptedMediaTypeSuffix))
    return Errorf("unsupported mediaType to decrypt: %v", mediaType).WithKind(ErrorKind::InvalidArgument);
  return std::string(mediaType.substr(0, mediaType.size() - im::EncryptedMediaTypeSuffix.size()));
}

std::vector<internal::digest::Digest> layerDigests(const std::vector<LayerInfo>& layers) {
  std::vector<internal::digest::Digest> out;
  out.reserve(layers.size());
  for (const auto& l : layers) out.push_back(l.Digest);
  return out;
}

// Keeps the order of layers and passes Size on as it is, including the -1 of schema 1 layers. An
// empty annotation map becomes nullopt.
std::vector<types::ImageInspectLayer> layerInspectRecords(const std::vector<LayerInfo>& layers) {
  std::vector<types::ImageInspectLayer> out;
  out.reserve(layers.size());
  for (const auto& l : layers)
    out.push_back(types::ImageInspectLayer{
        .MIMEType = l.MediaType,
        .Digest = l.Digest,
        .Size = l.Size,
        .Annotations = l.Annotations.empty() ? std::nullopt : std::make_optional(l.Annotations)});
  return out;
}

types::ImageInspectInfo inspectInfoFromV1Image(const Schema2V1Image& v1, const std::vector<LayerInfo>& layers) {
  types::ImageInspectInfo info;
  info.Created = v1.Created;
  info.DockerVersion = v1.DockerVersion;
  info.Architecture = v1.Architecture;
  info.Variant = v1.Variant;
  info.Os = v1.OS;
  info.Author = v1.Author;
  info.Layers = layerDigests(layers);
  info.LayersData = layerInspectRecords(layers);
  // Without a Config, Labels and Env keep their defaults.
  if (v1.Config) {
    info.Labels = v1.Config->Labels;
    info.Env = v1.Config->Env;
  }
  return info;
}

}  // namespace imgferry::manifest
