/*
 * Carries out the public blob and signature calls by calling the private operations on the same
 * object, which another class of the destination supplies through the shared virtual base.
 * Arguments are packed into option records on the way in, and results are cut down to the public
 * fields on the way out. A free function decides separately whether a reuse candidate meets a
 * compression requirement.
 */
#include "internal/imagedestination/impl/impl.h"

namespace imgferry::internal::imagedestination::impl {

Result<types::BlobInfo> Compat::PutBlob(const Context& ctx, io::Reader& stream, const types::BlobInfo& inputInfo,
                                        types::BlobInfoCache& cache, bool isConfig) {
  auto extended = blobinfocache::FromBlobInfoCache(cache);
  // The options carry only a raw pointer to the cache, so extended has to stay alive until this
  // call returns.
  ASSIGN_OR_RETURN(private_::UploadedBlob uploaded,
                   PutBlobWithOptions(ctx, stream, inputInfo,
                                      private_::PutBlobOptions{.Cache = extended.get(), .IsConfig = isConfig}));
  return types::BlobInfo{.Digest = uploaded.Digest, .Size = uploaded.Size};
}

Result<std::optional<types::BlobInfo>> Compat::TryReusingBlob(const Context& ctx, const types::BlobInfo& info,
                                                              types::BlobInfoCache& cache, bool canSubstitute) {
  auto extended = blobinfocache::FromBlobInfoCache(cache);
  ASSIGN_OR_RETURN(
      std::optional<private_::ReusedBlob> reused,
      TryReusingBlobWithOptions(ctx, info,
                                private_::TryReusingBlobOptions{.Cache = extended.get(), .CanSubstitute = canSubstitute}));
  // Finding nothing to reuse is a successful empty result; a failed lookup has already returned
  // above.
  if (!reused) return std::optional<types::BlobInfo>();
  types::BlobInfo out{
      .Digest = reused->Digest,
      .Size = reused->Size,
      .CompressionOperation = reused->CompressionOperation,
      .CompressionAlgorithm = reused->CompressionAlgorithm,
  };
  // Another blob than the asked one may have another media type; the caller
  // works it out from the compression fields.
  if (reused->Digest == info.Digest) out.MediaType = info.MediaType;
  return std::optional<types::BlobInfo>(std::move(out));
}

Result<> Compat::PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                               const std::optional<digest::Digest>& instanceDigest) {
  // Order and duplicates are kept. An empty list is still passed on, so the private operation
  // decides what it means.
  private_::SignatureList sigs;
  sigs.reserve(signatures.size());
  for (const auto& s : signatures) sigs.push_back(signature::SimpleSigningFromBlob(s));
  return PutSignaturesWithFormat(ctx, sigs, instanceDigest);
}

bool BlobMatchesRequiredCompression(const private_::TryReusingBlobOptions& options,
                                    const pkg::compression::types::Algorithm* candidateCompression) {
  if (options.RequiredCompression == nullptr) return true;
  // Reusing a zstd:chunked blob would need its table of contents checked
  // against the requirement too; never promise that.
  if (options.RequiredCompression->Name() == pkg::compression::types::ZstdChunkedAlgorithmName) return false;
  // An unknown compression cannot prove a match, so it counts as a mismatch once something is
  // required.
  if (candidateCompression == nullptr) return false;
  return candidateCompression->Name() == options.RequiredCompression->Name();
}

}  // namespace imgferry::internal::imagedestination::impl
