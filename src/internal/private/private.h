// The private, wider forms of the image contracts. They extend the public
// interfaces of types/ with what the copy engine and the newer transports
// need: blob writes and reuse with option records, partial (chunked) blob
// transfer, and signatures that carry their format.
//
// Consumers inside the program always work with these. References hand them
// out directly; a transport that only implements the public operations lifts
// its objects with imagesource::FromPublic / imagedestination::FromPublic. The
// building blocks in internal/imagesource/{impl,stubs} and
// internal/imagedestination/{impl,stubs} are mixins that derive virtually from
// these interfaces, so a transport class inherits the ones it needs and writes
// the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/blobinfocache/blobinfocache.h"
#include "internal/context/context.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/signature/signature.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::internal::private_ {

// Signatures of any format, in order.
using SignatureList = std::vector<std::shared_ptr<const signature::Signature>>;

// A byte range of a blob.
struct ImageSourceChunk {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  friend bool operator==(const ImageSourceChunk&, const ImageSourceChunk&) = default;
};

// The answer to a GetBlobAt call: one stream per requested chunk, in request
// order, handed out one at a time. Read each stream to its end (or drop it)
// before asking for the next: producers may share one connection among them.
// Used by one thread; destroying it stops whatever still produces.
class BlobChunkStreams {
 public:
  BlobChunkStreams() = default;
  BlobChunkStreams(const BlobChunkStreams&) = delete;
  BlobChunkStreams& operator=(const BlobChunkStreams&) = delete;
  virtual ~BlobChunkStreams() = default;

  // The stream of the next chunk; null after the last one. An error ends the
  // sequence.
  virtual Result<std::unique_ptr<io::Reader>> Next(const Context& ctx) = 0;
};

// The error a partial read returns when the server refuses the ranges. Its
// text is status; kind BadPartialRequest; the detail carries the status.
struct BadPartialRequestDetail final : errors::Detail {
  explicit BadPartialRequestDetail(std::string status) : Status(std::move(status)) {}
  std::string Status;
};
Error BadPartialRequestError(std::string status);

// Reads byte ranges of blobs; handed by the copy engine to PutBlobPartial.
class BlobChunkAccessor {
 public:
  BlobChunkAccessor() = default;
  BlobChunkAccessor(const BlobChunkAccessor&) = delete;
  BlobChunkAccessor& operator=(const BlobChunkAccessor&) = delete;
  virtual ~BlobChunkAccessor() = default;

  // The chunks of the blob selected by info.Digest. A BadPartialRequestError
  // means the server refused the ranges; the caller falls back to a full read.
  virtual Result<std::unique_ptr<BlobChunkStreams>> GetBlobAt(const Context& ctx, const types::BlobInfo& info,
                                                              const std::vector<ImageSourceChunk>& chunks) = 0;
};

class ImageSource : public virtual types::ImageSource, public virtual BlobChunkAccessor {
 public:
  // Whether GetBlobAt works.
  virtual bool SupportsGetBlobAt() const = 0;
  // The signatures of the top-level manifest or of one instance, of any format.
  virtual Result<SignatureList> GetSignaturesWithFormat(const Context& ctx,
                                                        const std::optional<digest::Digest>& instanceDigest) = 0;
};

// Options of a blob write.
struct PutBlobOptions {
  // Required: the cache to record in (use the no-op cache to record nothing).
  blobinfocache::BlobInfoCache2* Cache = nullptr;
  // The blob is the image configuration.
  bool IsConfig = false;
  // The blob is a known empty layer.
  bool EmptyLayer = false;
  // Position of the layer in the manifest, when it is a layer.
  std::optional<int> LayerIndex;
};

// Options of a reuse attempt.
struct TryReusingBlobOptions {
  // Required: the cache to consult and record in.
  blobinfocache::BlobInfoCache2* Cache = nullptr;
  // A blob with other content (another compression of the same data) may
  // stand in.
  bool CanSubstitute = false;
  // A reused blob must use exactly this algorithm (null: no requirement).
  const pkg::compression::types::Algorithm* RequiredCompression = nullptr;
  // The compression of the source blob, when known.
  const pkg::compression::types::Algorithm* OriginalCompression = nullptr;
  bool EmptyLayer = false;
  std::optional<int> LayerIndex;
  // Registry name of the source, to find blobs of the same repository.
  std::shared_ptr<const docker::reference::Named> SrcRef;
};

// A blob as stored.
struct UploadedBlob {
  digest::Digest Digest;
  int64_t Size = -1;
  friend bool operator==(const UploadedBlob&, const UploadedBlob&) = default;
};

// The blob that stands in for the requested one, and how its compression
// differs.
struct ReusedBlob {
  digest::Digest Digest;
  int64_t Size = -1;
  types::LayerCompression CompressionOperation = types::KeepCompression;
  const pkg::compression::types::Algorithm* CompressionAlgorithm = nullptr;
  friend bool operator==(const ReusedBlob&, const ReusedBlob&) = default;
};

class ImageDestination : public virtual types::ImageDestination {
 public:
  // Whether PutBlobPartial works.
  virtual bool SupportsPutBlobPartial() const = 0;
  // Writes a blob by fetching only the chunks the destination lacks. On
  // failure the caller falls back to a full transfer.
  virtual Result<UploadedBlob> PutBlobPartial(const Context& ctx, BlobChunkAccessor& chunkAccessor,
                                              const types::BlobInfo& srcInfo, blobinfocache::BlobInfoCache2& cache) = 0;
  // PutBlob with an option record.
  // REQUIRES: options.Cache != nullptr.
  virtual Result<UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                  const types::BlobInfo& inputInfo,
                                                  const PutBlobOptions& options) = 0;
  // std::nullopt when the blob cannot be reused, else the blob that stands in.
  // REQUIRES: options.Cache != nullptr.
  virtual Result<std::optional<ReusedBlob>> TryReusingBlobWithOptions(const Context& ctx, const types::BlobInfo& info,
                                                                      const TryReusingBlobOptions& options) = 0;
  // Writes signatures of any format; an empty list always succeeds where
  // signatures are supported at all.
  virtual Result<> PutSignaturesWithFormat(const Context& ctx, const SignatureList& signatures,
                                           const std::optional<digest::Digest>& instanceDigest) = 0;
};

class UnparsedImage : public virtual types::UnparsedImage {
 public:
  // The signatures with their formats, not yet verified.
  virtual Result<SignatureList> UntrustedSignatures(const Context& ctx) = 0;
};

}  // namespace imgferry::internal::private_
