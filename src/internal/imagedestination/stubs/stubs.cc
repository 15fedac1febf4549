/*
 * Supplies the failing answers for destinations without partial writes or signature storage, from
 * text fixed at construction.
 */
#include "internal/imagedestination/stubs/stubs.h"

namespace imgferry::internal::imagedestination::stubs {

Result<private_::UploadedBlob> NoPutBlobPartial::PutBlobPartial(const Context&, private_::BlobChunkAccessor&,
                                                                const types::BlobInfo&, blobinfocache::BlobInfoCache2&) {
  return Errorf("internal error: PutBlobPartial is not supported by the %q transport", transportName_)
      .WithKind(ErrorKind::Internal);
}

Result<> NoSignatures::SupportsSignatures(const Context&) { return Error(message_, ErrorKind::Unsupported); }

Result<> NoSignatures::PutSignaturesWithFormat(const Context&, const private_::SignatureList& signatures,
                                               const std::optional<digest::Digest>&) {
  // Having nothing to store is no failure, so unsigned images pass even though SupportsSignatures
  // reports an error for the same destination.
  if (!signatures.empty()) return Error(message_, ErrorKind::Unsupported);
  return Ok();
}

}  // namespace imgferry::internal::imagedestination::stubs
