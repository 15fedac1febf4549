// The manifest media types, recognising the format of a manifest from its
// bytes, manifest digests, the guard against documents that could be read as
// more than one format, the error records that callers test for, and the
// size-limited reader for documents read into memory.
//
// The public module `manifest` re-exports what image users need; this one is
// shared by the list types and the image views.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::internal::manifest {

// Docker manifest and layer media types.
inline constexpr std::string_view DockerV2Schema1MediaType = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr std::string_view DockerV2Schema1SignedMediaType =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr std::string_view DockerV2Schema2MediaType = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view DockerV2Schema2ConfigMediaType = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view DockerV2Schema2LayerMediaType = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view DockerV2SchemaLayerMediaTypeUncompressed =
    "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view DockerV2ListMediaType = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view DockerV2Schema2ForeignLayerMediaType =
    "application/vnd.docker.image.rootfs.foreign.diff.tar";
inline constexpr std::string_view DockerV2Schema2ForeignLayerMediaTypeGzip =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

// OCI media types.
inline constexpr std::string_view MediaTypeImageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view MediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view MediaTypeImageConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view MediaTypeImageLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view MediaTypeImageLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view MediaTypeImageLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view MediaTypeImageLayerNonDistributable =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr std::string_view MediaTypeImageLayerNonDistributableGzip =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
inline constexpr std::string_view MediaTypeImageLayerNonDistributableZstd =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd";

// The suffix of an encrypted OCI layer's media type.
inline constexpr std::string_view EncryptedMediaTypeSuffix = "+encrypted";

// Size limits of documents read into memory.
inline constexpr size_t MaxManifestBodySize = 4 << 20;
inline constexpr size_t MaxConfigBodySize = 4 << 20;
inline constexpr size_t MaxSignatureBodySize = 4 << 20;

// Reads all of r if it holds at most limit bytes; otherwise fails with a
// TooLarge error "exceeded maximum allowed size of %d bytes". Never reads
// more than limit+1 bytes. Read errors are returned unchanged.
Result<std::string> ReadAtMost(io::Reader& r, size_t limit);

// True for the nine types a schema 2 manifest and its layers may use.
bool IsSupportedSchema2MediaType(std::string_view mediaType);

// The media type of manifest, or "" when the format cannot be determined.
std::string GuessMIMEType(std::string_view manifest);

// The six manifest types are returned unchanged; anything else (including ""
// and "application/json") is taken to be a signed schema 1 manifest.
std::string NormalizedMIMEType(std::string_view mediaType);

// True for the schema 2 list and the OCI index types.
bool MIMETypeIsMultiImage(std::string_view mediaType);

// The manifest digest: SHA-256 of the bytes, or of the signed payload for a
// signed schema 1 manifest (so that signatures do not change it).
Result<digest::Digest> Digest(std::string_view manifest);

// Whether Digest(manifest) equals expected (compared as full texts). A
// failure to compute the digest is an error, not a mismatch.
Result<bool> MatchesDigest(std::string_view manifest, const digest::Digest& expected);

// The members of a manifest that identify its format.
enum AllowedManifestFields : unsigned {
  AllowedFieldConfig = 1,
  AllowedFieldFSLayers = 2,
  AllowedFieldHistory = 4,
  AllowedFieldLayers = 8,
  AllowedFieldManifests = 16,
  AllowedFieldFirstUnusedBit = 32,
};

// Refuses a document that carries, with a non-null value, a format member
// not in allowed: "rejecting ambiguous manifest, unexpected fields %#v in
// supposedly %s" (InvalidArgument). A parse error is returned as it is.
// REQUIRES: allowed < AllowedFieldFirstUnusedBit (otherwise Internal error).
// Checks a digest read from a manifest before it is used anywhere (as a file
// name, in a URL): "invalid digest %q in %s: %w". The manifest records keep
// digests as text; everything that turns them into digest::Digest values
// relies on this check having run at parse time. An empty digest is left to
// the consumer, which cannot use it either.
Result<> ValidateManifestDigest(std::string_view d, std::string_view where);

Result<> ValidateUnambiguousManifestFormat(std::string_view manifest, std::string_view expectedMIMEType,
                                           unsigned allowed);

// A requested layer compression that the manifest format cannot express. The
// copy engine recognises it (err.As<...>()) and tries another format.
class ManifestLayerCompressionIncompatibilityError final : public errors::Detail {
 public:
  static Error New(std::string text);
};

// An image-only operation asked of an OCI artifact. MIMEType() is the
// artifact's type (or its config media type).
class NonImageArtifactError final : public errors::Detail {
 public:
  explicit NonImageArtifactError(std::string mimeType) : mimeType_(std::move(mimeType)) {}
  const std::string& MIMEType() const { return mimeType_; }

  // "invalid mixed OCI image with Docker v2s2 config (%q)" for the schema 2
  // config type, else "unsupported image-specific operation on artifact with
  // type %q". Kind Unsupported.
  static Error New(std::string mimeType);

 private:
  std::string mimeType_;
};

}  // namespace imgferry::internal::manifest
