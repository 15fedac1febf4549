/*
 * Derives the public signature list from the private one by testing the dynamic type of each
 * signature.
 */
#include "internal/imagesource/impl/impl.h"

namespace imgferry::internal::imagesource::impl {

Result<std::vector<std::string>> Compat::GetSignatures(const Context& ctx,
                                                       const std::optional<digest::Digest>& instanceDigest) {
  ASSIGN_OR_RETURN(private_::SignatureList sigs, GetSignaturesWithFormat(ctx, instanceDigest));
  std::vector<std::string> out;
  // Reserves for the unfiltered count, an upper bound. With three signatures of which one is
  // sigstore, two strings are returned.
  out.reserve(sigs.size());
  for (const auto& sig : sigs) {
    if (auto* simple = dynamic_cast<const signature::SimpleSigning*>(sig.get()))
      out.push_back(simple->UntrustedSignature());
  }
  return out;
}

}  // namespace imgferry::internal::imagesource::impl
