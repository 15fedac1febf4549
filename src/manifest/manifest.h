// Single-image manifests (Docker schema 1 and schema 2, OCI) and what image
// users need of manifests in general: media types, recognising a manifest's
// format, manifest digests, parsing by media type, and the size-limited
// reader for documents read into memory. Lists live in manifest/list.h.
//
// A parsed Manifest is used by one thread at a time; the functions are pure
// and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/manifest/manifest.h"
#include "manifest/common.h"
#include "types/types.h"

namespace imgferry::manifest {

using internal::manifest::DockerV2ListMediaType;
using internal::manifest::DockerV2Schema1MediaType;
using internal::manifest::DockerV2Schema1SignedMediaType;
using internal::manifest::DockerV2Schema2ConfigMediaType;
using internal::manifest::DockerV2Schema2ForeignLayerMediaType;
using internal::manifest::DockerV2Schema2ForeignLayerMediaTypeGzip;
using internal::manifest::DockerV2Schema2LayerMediaType;
using internal::manifest::DockerV2Schema2MediaType;
using internal::manifest::DockerV2SchemaLayerMediaTypeUncompressed;
using internal::manifest::MediaTypeImageConfig;
using internal::manifest::MediaTypeImageIndex;
using internal::manifest::MediaTypeImageManifest;
using internal::manifest::MediaTypeImageLayer;
using internal::manifest::MediaTypeImageLayerGzip;
using internal::manifest::MediaTypeImageLayerNonDistributable;
using internal::manifest::MediaTypeImageLayerNonDistributableGzip;
using internal::manifest::MediaTypeImageLayerNonDistributableZstd;
using internal::manifest::MediaTypeImageLayerZstd;

using internal::manifest::MaxConfigBodySize;
using internal::manifest::MaxManifestBodySize;
using internal::manifest::MaxSignatureBodySize;
using internal::manifest::ReadAtMost;

using internal::manifest::GuessMIMEType;
using internal::manifest::MIMETypeIsMultiImage;
using internal::manifest::NormalizedMIMEType;

using internal::manifest::ManifestLayerCompressionIncompatibilityError;
using internal::manifest::NonImageArtifactError;

// The manifest digest: SHA-256 of the bytes, over the signed payload for a
// signed schema 1 manifest.
Result<internal::digest::Digest> Digest(std::string_view manifest);
// Whether the manifest's digest is expected (full texts compared); failing
// to compute the digest is an error, not a mismatch.
Result<bool> MatchesDigest(std::string_view manifest, const internal::digest::Digest& expected);

// The digest of the manifest stored in the file at path, for the
// manifest-digest command. Errors: "Error reading manifest from %s: %v",
// "Error computing digest: %v".
Result<internal::digest::Digest> DigestOfManifestFile(const std::string& path);

// Signs a schema 1 manifest (a JSON object) with a fresh ECDSA P-256 key that
// is thrown away afterwards, giving a well-formed signed document.
Result<std::string> AddDummyV2S1Signature(std::string_view manifest);

// Reads an image's configuration blob for Inspect; the image view supplies
// it and checks that info describes its own configuration.
using ConfigGetter = std::function<Result<std::string>(const types::BlobInfo& info)>;

// A parsed single-image manifest.
class Manifest {
 public:
  Manifest() = default;
  virtual ~Manifest() = default;

  // The configuration blob; empty (no digest) for formats without one.
  virtual types::BlobInfo ConfigInfo() const = 0;
  // The layers, oldest first.
  virtual std::vector<LayerInfo> LayerInfos() const = 0;
  // Replaces the layer descriptors with layers (one per existing layer, in
  // order), deriving media types from their compression and encryption
  // edits. On failure the manifest may be partly rewritten; discard it.
  virtual Result<> UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) = 0;
  // The inspection record; configGetter fetches the configuration where the
  // format has one.
  virtual Result<types::ImageInspectInfo> Inspect(const ConfigGetter& configGetter) const = 0;
  // The image ID; diffIDs (uncompressed layer digests) are used by formats
  // without a configuration blob.
  virtual Result<std::string> ImageID(const std::vector<internal::digest::Digest>& diffIDs) const = 0;
  // The manifest's bytes.
  virtual Result<std::string> Serialize() const = 0;
  // Whether a layer of this media type may be stored with another
  // compression.
  virtual bool CanChangeLayerCompression(std::string_view mimeType) const = 0;

 protected:
  Manifest(const Manifest&) = default;
  Manifest& operator=(const Manifest&) = default;
};

// Parses a single-image manifest of the given media type (normalised
// first). Lists fail with "Treating manifest lists as individual manifests is
// not implemented"; other types with "Unimplemented manifest MIME type %s
// (normalized as %s)".
Result<std::unique_ptr<Manifest>> FromBlob(std::string_view manifest, std::string_view mediaType);

}  // namespace imgferry::manifest
