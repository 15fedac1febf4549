// Reading an image from a directory.
#include "directory/directory_internal.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/manifest/manifest.h"

namespace imgferry::directory {

namespace {

using internal::digest::Digest;
namespace private_ = internal::private_;

// Reads a whole small file (a manifest or a signature) of at most limit
// bytes; a missing file keeps its NotFound kind. The directory may come from
// anyone: a file that is huge must fail rather than fill the memory, and a
// named pipe or a link to a device is refused before anything is read.
Result<std::string> readFile(const std::string& path, size_t limit) {
  ASSIGN_OR_RETURN(internal::io::RegularFile f, internal::io::OpenRegularFile(path));
  auto content = internal::manifest::ReadAtMost(*f.Reader, limit);
  if (!content) return Errorf("reading %s: %w", path, content.error());
  return content;
}

// Every GetBlob opens a file of its own and shares nothing with other reads,
// so layers may be read side by side.
class dirImageSource final : public internal::imagesource::impl::PropertyMethods,
                             public internal::imagesource::impl::DoesNotAffectLayerInfosForCopy,
                             public internal::imagesource::impl::Compat,
                             public internal::imagesource::stubs::NoGetBlobAt {
 public:
  explicit dirImageSource(std::shared_ptr<const dirReference> ref)
      : PropertyMethods({.HasThreadSafeGetBlob = true}), NoGetBlobAt(*ref), ref_(std::move(ref)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override { return Ok(); }

  Result<types::RawManifest> GetManifest(const Context&, const std::optional<Digest>& instanceDigest) override {
    ASSIGN_OR_RETURN(std::string path, ref_->manifestPath(instanceDigest));
    ASSIGN_OR_RETURN(std::string bytes, readFile(path, internal::manifest::MaxManifestBodySize));
    std::string mime = internal::manifest::GuessMIMEType(bytes);
    return types::RawManifest{std::move(bytes), std::move(mime)};
  }

  Result<types::BlobStream> GetBlob(const Context&, const types::BlobInfo& info, types::BlobInfoCache&) override {
    ASSIGN_OR_RETURN(std::string path, ref_->layerPath(info.Digest));
    ASSIGN_OR_RETURN(internal::io::RegularFile f, internal::io::OpenRegularFile(path));
    return types::BlobStream{std::move(f.Reader), static_cast<int64_t>(f.Size)};
  }

  Result<private_::SignatureList> GetSignaturesWithFormat(const Context&,
                                                          const std::optional<Digest>& instanceDigest) override {
    private_::SignatureList sigs;
    for (int i = 0;; ++i) {
      ASSIGN_OR_RETURN(std::string path, ref_->signaturePath(i, instanceDigest));
      auto blob = readFile(path, internal::manifest::MaxSignatureBodySize);
      if (!blob) {
        if (blob.error().Is(ErrorKind::NotFound)) break;
        return blob.error();
      }
      auto sig = internal::signature::FromBlob(*blob);
      if (!sig) return Errorf("parsing signature %q: %w", path, sig.error());
      sigs.push_back(*sig);
    }
    return sigs;
  }

 private:
  std::shared_ptr<const dirReference> ref_;
};
static_assert(!std::is_abstract_v<dirImageSource>);

}  // namespace

Result<std::unique_ptr<internal::private_::ImageSource>> dirReference::NewImageSource(
    const Context&, const types::SystemContext*) const {
  auto self = std::static_pointer_cast<const dirReference>(shared_from_this());
  return std::unique_ptr<internal::private_::ImageSource>(std::make_unique<dirImageSource>(std::move(self)));
}

}  // namespace imgferry::directory
