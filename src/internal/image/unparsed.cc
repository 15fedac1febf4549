/*
 * Gives access to an image's manifest bytes and signatures before anything is parsed. The manifest
 * is fetched through a borrowed source, compared with a digest when one is known, and then cached;
 * signatures are cached in their typed form and reduced to plain blobs on request. An adapter lets
 * an image that has just the public interface be used where the private one is expected.
 */
#include <string>

#include "docker/reference/reference.h"
#include "internal/image/image.h"
#include "internal/image/views.h"
#include "internal/manifest/manifest.h"

namespace imgferry::internal::image {

namespace {

// A public unparsed image seen through the private interface.
class publicUnparsed final : public private_::UnparsedImage {
 public:
  // The cast is done once here; private_ stays null when img offers only the public interface.
  explicit publicUnparsed(types::UnparsedImage& img)
      : img_(img), private_(dynamic_cast<private_::UnparsedImage*>(&img)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return img_.Reference(); }
  Result<types::RawManifest> Manifest(const Context& ctx) override { return img_.Manifest(ctx); }
  Result<std::vector<std::string>> Signatures(const Context& ctx) override { return img_.Signatures(ctx); }
  Result<private_::SignatureList> UntrustedSignatures(const Context& ctx) override {
    // The private interface is preferred because Signatures() may leave out other formats, as
    // simpleSigningBlobs does. Otherwise each blob is wrapped as a simple-signing signature.
    if (private_ != nullptr) return private_->UntrustedSignatures(ctx);
    ASSIGN_OR_RETURN(std::vector<std::string> sigs, img_.Signatures(ctx));
    private_::SignatureList out;
    out.reserve(sigs.size());
    for (auto& s : sigs) out.push_back(signature::SimpleSigningFromBlob(std::move(s)));
    return out;
  }

 private:
  // Borrowed, and private_ points into the same object, so img must outlive this wrapper.
  types::UnparsedImage& img_;
  private_::UnparsedImage* private_;
};

}  // namespace

std::string_view GzippedEmptyLayer() {
  static constexpr unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x09, 0x6e, 0x88, 0x00, 0xff, 0x62,
                                            0x18, 0x05, 0xa3, 0x60, 0x14, 0x8c, 0x58, 0x00, 0x08, 0x00, 0x00,
                                            0xff, 0xff, 0x2e, 0xaf, 0xb5, 0xef, 0x00, 0x04, 0x00, 0x00};
  // The length is passed explicitly because the data contains zero bytes. The array is static, so
  // the view stays valid after the return.
  return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::vector<std::string> simpleSigningBlobs(const private_::SignatureList& sigs) {
  std::vector<std::string> out;
  // Signatures of other kinds are skipped, so the result can be shorter than sigs; the order is
  // kept.
  for (const auto& s : sigs)
    if (const auto* simple = dynamic_cast<const signature::SimpleSigning*>(s.get()))
      out.push_back(simple->UntrustedSignature());
  return out;
}

Result<types::RawManifest> unparsedImage::Manifest(const Context& ctx) {
  if (!cachedManifest_) {
    ASSIGN_OR_RETURN(types::RawManifest m, src_.GetManifest(ctx, instanceDigest_));

    // The digest the caller asked for, or the one the image's name promises.
    std::optional<digest::Digest> expected = instanceDigest_;
    // The instance digest takes precedence over the name. A name without a digest leaves expected
    // unset, and no comparison is made.
    if (!expected) {
      if (auto ref = src_.Reference()) {
        auto named = ref->DockerReference();
        if (const auto* canonical = dynamic_cast<const docker::reference::Digested*>(named.get()))
          expected = digest::Digest::FromValidated(canonical->Digest());
      }
    }
    if (expected) {
      auto matches = im::MatchesDigest(m.Bytes, *expected);
      if (!matches) return Errorf("computing manifest digest: %w", matches.error());
      if (!*matches)
        return Errorf("Manifest does not match provided manifest digest %s", *expected)
            .WithKind(ErrorKind::DigestMismatch);
    }
    // An empty answer is not kept, so that the next call asks again.
    if (m.Bytes.empty()) return m;
    // Reached only after the comparison, so a mismatching manifest is never cached. The MIME type
    // is meaningful only while the bytes are set.
    cachedManifest_ = std::move(m.Bytes);
    cachedManifestMIMEType_ = std::move(m.MIMEType);
  }
  return types::RawManifest{*cachedManifest_, cachedManifestMIMEType_};
}

Result<private_::SignatureList> unparsedImage::UntrustedSignatures(const Context& ctx) {
  if (!cachedSignatures_) {
    ASSIGN_OR_RETURN(private_::SignatureList sigs, src_.GetSignaturesWithFormat(ctx, instanceDigest_));
    // An empty list is not cached, so a later call asks the source again.
    if (sigs.empty()) return sigs;
    cachedSignatures_ = std::move(sigs);
  }
  return *cachedSignatures_;
}

Result<std::vector<std::string>> unparsedImage::Signatures(const Context& ctx) {
  // Goes through the typed list, so both signature methods share one cache.
  ASSIGN_OR_RETURN(private_::SignatureList sigs, UntrustedSignatures(ctx));
  return simpleSigningBlobs(sigs);
}

std::unique_ptr<private_::UnparsedImage> UnparsedInstance(private_::ImageSource& src,
                                                          std::optional<digest::Digest> instanceDigest) {
  // The source is borrowed and must outlive the result.
  return std::make_unique<unparsedImage>(src, std::move(instanceDigest));
}

std::unique_ptr<private_::UnparsedImage> FromPublicUnparsedImage(types::UnparsedImage& img) {
  return std::make_unique<publicUnparsed>(img);
}

}  // namespace imgferry::internal::image
