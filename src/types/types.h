// The public contracts of image storage: a transport parses names into
// references; a reference opens an image source (to read), an image
// destination (to write) or an image view, or deletes the image; a source
// hands out manifests, blobs and signatures; a destination accepts them and
// commits the result. Also the records that travel through these contracts.
//
// Every transport implements these. Consumers inside the program work with the
// wider interfaces of internal/private (which extend these), and the
// references hand those out directly; a transport that implements only the
// operations here lifts its objects with imagesource::FromPublic and
// imagedestination::FromPublic.
//
// Ownership: references are immutable and shared as
// std::shared_ptr<const ImageReference>; sources, destinations and image views
// are owned by whoever opened them, through std::unique_ptr, and released with
// an explicit Close() whose failure can be reported. Transports are static
// singletons that live as long as the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/manifest/time.h"
#include "pkg/compression/types/types.h"
#include "types/system_context.h"

namespace imgferry::internal::private_ {
class ImageSource;
class ImageDestination;
}  // namespace imgferry::internal::private_

namespace imgferry::internal::manifest::ocispec {
struct Image;  // the OCI image configuration record (internal/manifest/oci_spec.h)
}  // namespace imgferry::internal::manifest::ocispec

namespace imgferry::types {

class ImageCloser;
class ImageTransport;

// What was done, or is to be done, to a layer's compression on its way to
// the destination.
enum LayerCompression : int {
  KeepCompression = 0,  // keep each layer as the source has it
  DecompressLayer = 1,  // store layers uncompressed
  CompressLayer = 2,    // store layers compressed
};

// What was done, or is to be done, to a layer's encryption.
enum LayerCrypto : int {
  KeepCrypto = 0,
  CryptoEncrypt = 1,
  CryptoDecrypt = 2,
};

// The kinds of progress reports of a copy.
enum ProgressEvent : unsigned int {
  ProgressNewArtifact = 0,  // transfer of a blob starts
  ProgressRead = 1,         // more bytes of the blob were read
  ProgressDone = 2,         // the blob is complete
  ProgressSkipped = 3,      // the blob was already present and not transferred
};

// One blob: a layer, a configuration, or a manifest-list entry. Passed by
// value.
struct BlobInfo {
  // Content digest; empty when not yet known (as input to a write).
  internal::digest::Digest Digest;
  // Size in bytes; -1 when unknown.
  int64_t Size = -1;
  // Where a foreign (non-distributable) layer can be fetched instead.
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  // Media type of the manifest entry; empty when unknown.
  std::string MediaType;

  // The last three fields are filled by the copy engine to tell the manifest
  // editor how to rewrite media types; transports ignore them when reading.
  LayerCompression CompressionOperation = KeepCompression;
  // The algorithm used for CompressLayer, or the one detected. Null when
  // unknown or not applicable.
  const pkg::compression::types::Algorithm* CompressionAlgorithm = nullptr;
  LayerCrypto CryptoOperation = KeepCrypto;

  friend bool operator==(const BlobInfo&, const BlobInfo&) = default;
};

// A stream of a blob's bytes, as handed out by ImageSource::GetBlob. The
// consumer owns the stream; destroying it closes it.
struct BlobStream {
  std::unique_ptr<internal::io::Reader> Stream;
  // -1 when unknown.
  int64_t Size = -1;
};

// A manifest exactly as stored, with its media type. MIMEType may be empty
// when the storage does not record it; callers then guess it from the bytes.
struct RawManifest {
  std::string Bytes;
  std::string MIMEType;

  friend bool operator==(const RawManifest&, const RawManifest&) = default;
};

// Blob info cache records. Scopes and locations are texts whose meaning each
// transport defines (for a registry: the host, and the repository name).
struct BICTransportScope {
  std::string Opaque;
  friend bool operator==(const BICTransportScope&, const BICTransportScope&) = default;
  friend auto operator<=>(const BICTransportScope&, const BICTransportScope&) = default;
};

struct BICLocationReference {
  std::string Opaque;
  friend bool operator==(const BICLocationReference&, const BICLocationReference&) = default;
  friend auto operator<=>(const BICLocationReference&, const BICLocationReference&) = default;
};

struct BICReplacementCandidate {
  internal::digest::Digest Digest;
  BICLocationReference Location;
  friend bool operator==(const BICReplacementCandidate&, const BICReplacementCandidate&) = default;
};

struct ImageInspectLayer {
  std::string MIMEType;
  internal::digest::Digest Digest;
  int64_t Size = 0;
  // Absent when the manifest gives the layer none; present, possibly empty,
  // when it has an annotations object.
  std::optional<std::map<std::string, std::string>> Annotations;
  friend bool operator==(const ImageInspectLayer&, const ImageInspectLayer&) = default;
};

// The result of inspecting an image view.
struct ImageInspectInfo {
  std::string Tag;
  // With the zone offset it was written in.
  std::optional<internal::manifest::Time> Created;
  std::string DockerVersion;
  // Labels and Env are absent when the configuration has none, and present
  // (possibly empty) when it lists them.
  std::optional<std::map<std::string, std::string>> Labels;
  std::string Architecture;
  std::string Variant;
  std::string Os;
  std::vector<internal::digest::Digest> Layers;
  std::vector<ImageInspectLayer> LayersData;
  std::optional<std::vector<std::string>> Env;
  std::string Author;
  friend bool operator==(const ImageInspectInfo&, const ImageInspectInfo&) = default;
};

class ImageDestination;

// Facts a manifest conversion may need; they never change the result by
// themselves.
struct ManifestUpdateInformation {
  // The destination being written (borrowed; may be null).
  ImageDestination* Destination = nullptr;
  // The layers as actually stored at the destination.
  std::vector<BlobInfo> LayerInfos;
  // Uncompressed digests of the layers, where known (empty values elsewhere).
  std::vector<internal::digest::Digest> LayerDiffIDs;
};

// What to change when an image view produces an edited manifest.
struct ManifestUpdateOptions {
  // Replacement descriptions of all layers, in order; absent keeps them.
  std::optional<std::vector<BlobInfo>> LayerInfos;
  // New name to embed (only formats that embed one); null keeps it.
  std::shared_ptr<const docker::reference::Named> EmbeddedDockerReference;
  // Convert to this manifest type; empty keeps the type.
  std::string ManifestMIMEType;
  ManifestUpdateInformation InformationOnly;
};

// One progress report of a copy.
struct ProgressProperties {
  ProgressEvent Event = ProgressNewArtifact;
  BlobInfo Artifact;
  // Bytes transferred so far, and since the previous report.
  uint64_t Offset = 0;
  uint64_t OffsetUpdate = 0;
};

// The error a destination returns from PutManifest to refuse a manifest type;
// the copy engine then tries the next candidate type. Its text is err's text,
// its kind ErrorKind::ManifestTypeRejected, and err stays reachable as the
// cause.
Error ManifestTypeRejectedError(Error err);

// The public form of the blob info cache: remembered relations between
// compressed and uncompressed blobs and the places where blobs were seen.
// The operations never fail; a cache that cannot record logs and forgets.
// Implementations are safe for concurrent use.
class BlobInfoCache {
 public:
  BlobInfoCache() = default;
  BlobInfoCache(const BlobInfoCache&) = delete;
  BlobInfoCache& operator=(const BlobInfoCache&) = delete;
  virtual ~BlobInfoCache() = default;

  // Candidates (blobs known in the scope of this transport) that could stand
  // in for primaryDigest, best first. With canSubstitute, other compressions
  // of the same content are included.
  virtual std::vector<BICReplacementCandidate> CandidateLocations(const ImageTransport& transport,
                                                                  const BICTransportScope& scope,
                                                                  const internal::digest::Digest& primaryDigest,
                                                                  bool canSubstitute) = 0;
  // Records that anyDigest's uncompressed content has uncompressed.
  virtual void RecordDigestUncompressedPair(const internal::digest::Digest& anyDigest,
                                            const internal::digest::Digest& uncompressed) = 0;
  // Records that blobDigest was seen now at location in scope.
  virtual void RecordKnownLocation(const ImageTransport& transport, const BICTransportScope& scope,
                                   const internal::digest::Digest& blobDigest,
                                   const BICLocationReference& location) = 0;
  // The uncompressed digest of anyDigest, or an empty digest when unknown.
  virtual internal::digest::Digest UncompressedDigest(const internal::digest::Digest& anyDigest) = 0;
};

class ImageReference;

// A storage kind, named by the text before the first ":" of an image name.
// Transports are process-wide singletons, safe for concurrent use.
class ImageTransport {
 public:
  ImageTransport() = default;
  ImageTransport(const ImageTransport&) = delete;
  ImageTransport& operator=(const ImageTransport&) = delete;
  virtual ~ImageTransport() = default;

  virtual std::string Name() const = 0;
  // Parses the text after the transport name and its colon.
  virtual Result<std::shared_ptr<const ImageReference>> ParseReference(std::string_view reference) const = 0;
  // Fails when scope cannot be a scope key in this transport's section of the
  // trust policy.
  virtual Result<> ValidatePolicyConfigurationScope(std::string_view scope) const = 0;
};

// An image in a transport: an immutable value that may open any number of
// sources, destinations and views. Safe for concurrent use.
//
// References are always created through std::make_shared (ParseReference
// returns them so); sources and destinations keep a shared_from_this() copy.
class ImageReference : public std::enable_shared_from_this<ImageReference> {
 public:
  ImageReference() = default;
  ImageReference(const ImageReference&) = delete;
  ImageReference& operator=(const ImageReference&) = delete;
  virtual ~ImageReference() = default;

  virtual const ImageTransport& Transport() const = 0;
  // The text that Transport().ParseReference turns back into an equivalent
  // reference. Transport name, ":" and this text form the image name.
  virtual std::string StringWithinTransport() const = 0;
  // The registry-style name the image has or is to have, or null when the
  // transport has no such name. Trust policy and signing use it as the
  // image's identity.
  virtual std::shared_ptr<const docker::reference::Named> DockerReference() const = 0;
  // The text under which the trust policy looks this image up first, in this
  // transport's section; empty when the reference has none.
  virtual std::string PolicyConfigurationIdentity() const = 0;
  // Less specific scopes that contain the image, most specific first (the
  // section's default not included).
  virtual std::vector<std::string> PolicyConfigurationNamespaces() const = 0;

  // An image view over a new source. The caller owns and closes it.
  virtual Result<std::unique_ptr<ImageCloser>> NewImage(const Context& ctx, const SystemContext* sys) const = 0;
  // A new source; the caller owns it and calls Close().
  virtual Result<std::unique_ptr<internal::private_::ImageSource>> NewImageSource(const Context& ctx,
                                                                                  const SystemContext* sys) const = 0;
  // A new destination; the caller owns it and calls Close().
  virtual Result<std::unique_ptr<internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const SystemContext* sys) const = 0;
  // Deletes the image, or fails when the transport cannot delete images.
  virtual Result<> DeleteImage(const Context& ctx, const SystemContext* sys) const = 0;
  // Whether writing an image through this reference would overwrite or
  // remove what reading source needs: the same storage under any name, or
  // storage that holds the source's. The copy engine asks before it opens
  // either end and refuses such a copy. Answer false when this transport's
  // destinations cannot touch what source reads (registries, engines, a
  // source of a kind this transport does not know). Compare the storage
  // itself, not its names: local files by device and inode, so that links
  // and bind mounts are seen through (explicitfilepath::IsSameOrInside).
  // Storage that does not exist yet overwrites nothing; an error means the
  // question could not be answered.
  virtual Result<bool> OverwritesSource(const ImageReference& source) const = 0;
};

// A readable image. Operations are called from one thread at a time, except
// GetBlob, which may run on several threads at once when
// HasThreadSafeGetBlob() is true.
class ImageSource {
 public:
  ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  // Releases whatever Close() has not released; reports nothing.
  virtual ~ImageSource() = default;

  // The reference that opened the source.
  virtual std::shared_ptr<const ImageReference> Reference() const = 0;
  // Releases everything the source holds. The source must not be used
  // afterwards.
  virtual Result<> Close() = 0;
  // The top-level manifest (instanceDigest absent) or the manifest of one
  // instance of a manifest list, exactly as stored.
  virtual Result<RawManifest> GetManifest(const Context& ctx,
                                          const std::optional<internal::digest::Digest>& instanceDigest) = 0;
  virtual bool HasThreadSafeGetBlob() const = 0;
  // The blob selected by info.Digest; the transport may use the other fields
  // (URLs of foreign layers) and may record locations in cache.
  virtual Result<BlobStream> GetBlob(const Context& ctx, const BlobInfo& info, BlobInfoCache& cache) = 0;
  // Simple-signing signatures of the top-level manifest or of one instance,
  // each as bytes; an empty list when there are none.
  virtual Result<std::vector<std::string>> GetSignatures(
      const Context& ctx, const std::optional<internal::digest::Digest>& instanceDigest) = 0;
  // std::nullopt: copy the layers the manifest lists. Otherwise the layers,
  // in manifest order, to copy in their place.
  virtual Result<std::optional<std::vector<BlobInfo>>> LayerInfosForCopy(
      const Context& ctx, const std::optional<internal::digest::Digest>& instanceDigest) = 0;
};

class UnparsedImage;

// A writable image. It lives through blob writes, manifest writes (instances
// first, then the top level), signature writes, Commit and Close; Close is
// always called, also after a failure. Operations are called from one thread
// at a time, except PutBlob and TryReusingBlob (and their private forms),
// which may run on several threads at once when HasThreadSafePutBlob() is true.
class ImageDestination {
 public:
  ImageDestination() = default;
  ImageDestination(const ImageDestination&) = delete;
  ImageDestination& operator=(const ImageDestination&) = delete;
  virtual ~ImageDestination() = default;

  // The reference that opened the destination.
  virtual std::shared_ptr<const ImageReference> Reference() const = 0;
  // Releases everything; data not committed need not survive.
  virtual Result<> Close() = 0;

  // Accepted manifest media types, most preferred first; empty: any type.
  virtual std::vector<std::string> SupportedManifestMIMETypes() const = 0;
  // Ok when signatures can be stored, else an error saying why not.
  virtual Result<> SupportsSignatures(const Context& ctx) = 0;
  virtual LayerCompression DesiredLayerCompression() const = 0;
  // Whether layers that have URLs may be referenced instead of copied.
  virtual bool AcceptsForeignLayerURLs() const = 0;
  // Whether the image's OS must match the running one.
  virtual bool MustMatchRuntimeOS() const = 0;
  // Whether the name embedded in a schema 1 manifest is ignored, so that it
  // need not be rewritten.
  virtual bool IgnoresEmbeddedDockerReference() const = 0;
  virtual bool HasThreadSafePutBlob() const = 0;

  // Writes one blob from stream (borrowed, read to its end) and describes it
  // as stored (at least Digest and Size). inputInfo.Digest may be empty and
  // inputInfo.Size -1; the destination then computes them. A given digest
  // must match the content.
  virtual Result<BlobInfo> PutBlob(const Context& ctx, internal::io::Reader& stream, const BlobInfo& inputInfo,
                                   BlobInfoCache& cache, bool isConfig) = 0;
  // Whether the blob (or, with canSubstitute, an equivalent one) is already
  // available without transfer: std::nullopt when not, else the BlobInfo of
  // the blob that will be used. A returned digest equal to the asked one
  // keeps the asked media type.
  virtual Result<std::optional<BlobInfo>> TryReusingBlob(const Context& ctx, const BlobInfo& info, BlobInfoCache& cache,
                                                         bool canSubstitute) = 0;
  // Writes the top-level manifest (instanceDigest absent) or one instance's.
  // A destination that refuses the type returns ManifestTypeRejectedError.
  virtual Result<> PutManifest(const Context& ctx, std::string_view manifest,
                               const std::optional<internal::digest::Digest>& instanceDigest) = 0;
  // Writes simple-signing signatures; an empty list always succeeds.
  virtual Result<> PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                                 const std::optional<internal::digest::Digest>& instanceDigest) = 0;
  // Finishes the image after all blobs, manifests and signatures were
  // written. unparsedToplevel gives the top-level manifest and signatures,
  // for destinations that store the image as one unit.
  virtual Result<> Commit(const Context& ctx, UnparsedImage& unparsedToplevel) = 0;
};

// An image whose manifest has been read but not parsed. Used by one thread at
// a time.
class UnparsedImage {
 public:
  UnparsedImage() = default;
  UnparsedImage(const UnparsedImage&) = delete;
  UnparsedImage& operator=(const UnparsedImage&) = delete;
  virtual ~UnparsedImage() = default;

  virtual std::shared_ptr<const ImageReference> Reference() const = 0;
  virtual Result<RawManifest> Manifest(const Context& ctx) = 0;
  // Simple-signing signatures, as bytes.
  virtual Result<std::vector<std::string>> Signatures(const Context& ctx) = 0;
};

// A parsed image view: an image whose manifest has been read and understood,
// answering questions about its configuration and layers and producing edited
// copies of its manifest. The implementations live with the manifest code.
// Used by one thread at a time.
class Image : public virtual UnparsedImage {
 public:
  // The configuration blob's bytes (empty for formats that have none).
  virtual Result<std::string> ConfigBlob(const Context& ctx) = 0;
  // The configuration's BlobInfo; an empty Digest for formats without one.
  virtual BlobInfo ConfigInfo() const = 0;
  // Whether the manifest embeds a name that differs from named.
  virtual bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& named) const = 0;
  virtual Result<ImageInspectInfo> Inspect(const Context& ctx) = 0;
  // The manifest's layers, in order.
  virtual std::vector<BlobInfo> LayerInfos() const = 0;
  // As ImageSource::LayerInfosForCopy, for this image.
  virtual Result<std::optional<std::vector<BlobInfo>>> LayerInfosForCopy(const Context& ctx) = 0;
  // The configuration as an OCI image configuration record.
  virtual Result<internal::manifest::ocispec::Image> OCIConfig(const Context& ctx) = 0;
  // The total size, or an error when it is not known.
  virtual Result<int64_t> Size() const = 0;
  // Whether the manifest format can describe encrypted layers.
  virtual bool SupportsEncryption(const Context& ctx) const = 0;
  // A new view with an edited manifest.
  virtual Result<std::unique_ptr<Image>> UpdatedImage(const Context& ctx, const ManifestUpdateOptions& options) = 0;
  // Whether UpdatedImage with options needs
  // options.InformationOnly.LayerDiffIDs.
  virtual bool UpdatedImageNeedsLayerDiffIDs(const ManifestUpdateOptions& options) const = 0;
};

// An Image that must be closed (it owns its source).
class ImageCloser : public virtual Image {
 public:
  virtual Result<> Close() = 0;
};

}  // namespace imgferry::types
