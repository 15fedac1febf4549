// Building blocks for image destinations that lack an optional capability.
// Each is a mixin deriving virtually from private_::ImageDestination; a
// transport's destination class inherits the ones it needs.
#pragma once

#include <optional>
#include <string>

#include "internal/private/private.h"

namespace imgferry::internal::imagedestination::stubs {

// Refuses partial writes: SupportsPutBlobPartial is false and PutBlobPartial
// fails with "internal error: PutBlobPartial is not supported by the %q
// transport". Built from the destination's reference (or a transport name),
// whose transport name the message carries.
class NoPutBlobPartial : public virtual private_::ImageDestination {
 public:
  explicit NoPutBlobPartial(const types::ImageReference& ref) : transportName_(ref.Transport().Name()) {}
  explicit NoPutBlobPartial(std::string transportName) : transportName_(std::move(transportName)) {}

  bool SupportsPutBlobPartial() const override { return false; }
  Result<private_::UploadedBlob> PutBlobPartial(const Context& ctx, private_::BlobChunkAccessor& chunkAccessor,
                                                const types::BlobInfo& srcInfo,
                                                blobinfocache::BlobInfoCache2& cache) override;

 private:
  std::string transportName_;
};

// For destinations that implement PutBlobPartial themselves.
class ImplementsPutBlobPartial : public virtual private_::ImageDestination {
 public:
  bool SupportsPutBlobPartial() const override { return true; }
};

// For destinations that cannot store signatures: SupportsSignatures fails
// with message; PutSignaturesWithFormat accepts an empty list and fails with
// message otherwise. The errors have kind Unsupported.
class NoSignatures : public virtual private_::ImageDestination {
 public:
  explicit NoSignatures(std::string message) : message_(std::move(message)) {}

  Result<> SupportsSignatures(const Context& ctx) override;
  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<digest::Digest>& instanceDigest) override;

 private:
  std::string message_;
};

// For destinations that store signatures: SupportsSignatures succeeds.
class AlwaysSupportsSignatures : public virtual private_::ImageDestination {
 public:
  Result<> SupportsSignatures(const Context&) override { return Ok(); }
};

}  // namespace imgferry::internal::imagedestination::stubs
