// Helpers shared by the manifest formats: the layer records, the tables of
// compression variants of layer media types, and the media-type changes that
// compressing, decompressing, encrypting and decrypting a layer imply.
//
// Everything here is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/manifest/time.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::manifest {

// A layer of a manifest: its blob and whether it is a schema 1 "throwaway"
// entry (a history step that changed no files).
struct LayerInfo : types::BlobInfo {
  bool EmptyLayer = false;

  friend bool operator==(const LayerInfo&, const LayerInfo&) = default;
};

// For one family of layer media types: compression name ("" for
// uncompressed) to media type ("" for known but not supported).
using compressionMIMETypeSet = std::map<std::string, std::string, std::less<>>;

// The families of schema 2 and OCI layer types.
const std::vector<compressionMIMETypeSet>& schema2CompressionMIMETypeSets();
const std::vector<compressionMIMETypeSet>& oci1CompressionMIMETypeSets();

// True when mimeType is a supported member of one of the families.
bool compressionVariantsRecognizeMIMEType(const std::vector<compressionMIMETypeSet>& variantTable,
                                          std::string_view mimeType);

// The media type of mimeType's family for algorithm (null: uncompressed).
// ManifestLayerCompressionIncompatibilityError when the family has no
// supported variant for it.
Result<std::string> compressionVariantMIMEType(const std::vector<compressionMIMETypeSet>& variantTable,
                                               std::string_view mimeType,
                                               const pkg::compression::types::Algorithm* algorithm);

// The media type of a layer of type mimeType after the compression edit
// described by updated (its CompressionOperation and CompressionAlgorithm).
Result<std::string> updatedMIMEType(const std::vector<compressionMIMETypeSet>& variantTable, std::string_view mimeType,
                                    const types::BlobInfo& updated);

// The media type of an encrypted layer of type mediaType, and back.
Result<std::string> getEncryptedMediaType(std::string_view mediaType);
Result<std::string> getDecryptedMediaType(std::string_view mediaType);

// The inspection records of layers.
std::vector<internal::digest::Digest> layerDigests(const std::vector<LayerInfo>& layers);
std::vector<types::ImageInspectLayer> layerInspectRecords(const std::vector<LayerInfo>& layers);

struct Schema2V1Image;

// The inspection record of an image described by a v1-style configuration
// (a schema 2 config, or the newest history entry of a schema 1 manifest)
// and its layers. Tag is left empty.
types::ImageInspectInfo inspectInfoFromV1Image(const Schema2V1Image& v1, const std::vector<LayerInfo>& layers);

}  // namespace imgferry::manifest
