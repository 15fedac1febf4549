#include "internal/imagesource/imagesource.h"

#include "internal/imagesource/stubs/stubs.h"

namespace imgferry::internal::imagesource {

namespace {

class wrapped final : public stubs::NoGetBlobAt {
 public:
  explicit wrapped(std::unique_ptr<types::ImageSource> src)
      : stubs::NoGetBlobAt(*src->Reference()), src_(std::move(src)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return src_->Reference(); }
  Result<> Close() override { return src_->Close(); }
  Result<types::RawManifest> GetManifest(const Context& ctx,
                                         const std::optional<digest::Digest>& instanceDigest) override {
    return src_->GetManifest(ctx, instanceDigest);
  }
  bool HasThreadSafeGetBlob() const override { return src_->HasThreadSafeGetBlob(); }
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info,
                                    types::BlobInfoCache& cache) override {
    return src_->GetBlob(ctx, info, cache);
  }
  Result<std::vector<std::string>> GetSignatures(const Context& ctx,
                                                 const std::optional<digest::Digest>& instanceDigest) override {
    return src_->GetSignatures(ctx, instanceDigest);
  }
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(
      const Context& ctx, const std::optional<digest::Digest>& instanceDigest) override {
    return src_->LayerInfosForCopy(ctx, instanceDigest);
  }

  Result<private_::SignatureList> GetSignaturesWithFormat(
      const Context& ctx, const std::optional<digest::Digest>& instanceDigest) override {
    ASSIGN_OR_RETURN(std::vector<std::string> sigs, src_->GetSignatures(ctx, instanceDigest));
    private_::SignatureList out;
    out.reserve(sigs.size());
    for (auto& s : sigs) out.push_back(signature::SimpleSigningFromBlob(std::move(s)));
    return out;
  }

 private:
  std::unique_ptr<types::ImageSource> src_;
};
static_assert(!std::is_abstract_v<wrapped>);

}  // namespace

std::unique_ptr<private_::ImageSource> FromPublic(std::unique_ptr<types::ImageSource> src) {
  if (auto* priv = dynamic_cast<private_::ImageSource*>(src.get())) {
    src.release();
    return std::unique_ptr<private_::ImageSource>(priv);
  }
  return std::make_unique<wrapped>(std::move(src));
}

}  // namespace imgferry::internal::imagesource
