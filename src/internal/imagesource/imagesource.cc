/*
 * Gives callers a private source whatever kind of source they hold, by handing back the same
 * object or putting an adapter around it.
 */
#include "internal/imagesource/imagesource.h"

#include "internal/imagesource/stubs/stubs.h"
#include "internal/imagesource/wrapper.h"

namespace imgferry::internal::imagesource {

namespace {

// Public operations go to the wrapped source; the private ones are answered
// here.
class wrapped final : public PublicWrapper, public stubs::NoGetBlobAt {
 public:
  // Bases are constructed in the order of the class declaration, so PublicWrapper already holds
  // the source when publicInner() is called for NoGetBlobAt. Swapping the two bases would break
  // this. The source's Reference() must not be null, as it is dereferenced here.
  explicit wrapped(std::unique_ptr<types::ImageSource> src)
      : PublicWrapper(std::move(src)), stubs::NoGetBlobAt(*publicInner().Reference()) {}

  Result<private_::SignatureList> GetSignaturesWithFormat(
      const Context& ctx, const std::optional<digest::Digest>& instanceDigest) override {
    ASSIGN_OR_RETURN(std::vector<std::string> sigs, publicInner().GetSignatures(ctx, instanceDigest));
    private_::SignatureList out;
    out.reserve(sigs.size());
    for (auto& s : sigs) out.push_back(signature::SimpleSigningFromBlob(std::move(s)));
    return out;
  }
};
static_assert(!std::is_abstract_v<wrapped>);

}  // namespace

std::unique_ptr<private_::ImageSource> FromPublic(std::unique_ptr<types::ImageSource> src) {
  if (auto* priv = dynamic_cast<private_::ImageSource*>(src.get())) {
    // Released only after the cast has succeeded; otherwise src keeps ownership for the wrapper
    // below.
    src.release();
    return std::unique_ptr<private_::ImageSource>(priv);
  }
  return std::make_unique<wrapped>(std::move(src));
}

}  // namespace imgferry::internal::imagesource
