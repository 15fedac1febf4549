// Writing an image into an OCI archive: write a layout into a temporary
// directory, then pack it beside the archive and rename it into place.
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/log/log.h"
#include "internal/private/private.h"
#include "oci/archive/archive_internal.h"
#include "oci/archive/tarfile.h"
#include "oci/internal/files.h"

namespace imgferry::oci::archive {

namespace {

namespace blobinfocache = ::imgferry::internal::blobinfocache;
namespace digest = ::imgferry::internal::digest;
namespace io = ::imgferry::internal::io;
namespace log = ::imgferry::internal::log;
namespace private_ = ::imgferry::internal::private_;

// Everything but the reference, the thread-safety answer, Commit and Close
// goes to the layout destination.
// TODO(merge): derive from the forwarding destination base once it lands.
class ociArchiveImageDestination final : public private_::ImageDestination {
 public:
  ociArchiveImageDestination(std::shared_ptr<const ociArchiveReference> ref,
                             std::unique_ptr<private_::ImageDestination> inner, tempDirOCIRef tempDir)
      : ref_(std::move(ref)), unpackedDest_(std::move(inner)), tempDir_(std::move(tempDir)) {}
  ~ociArchiveImageDestination() override {
    // After Close this finds nothing left to remove.
    (void)tempDir_.deleteTempDir();
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    Result<> r = unpackedDest_->Close();
    if (auto d = tempDir_.deleteTempDir(); !d) log::Debugf("Error deleting temporary directory: %v", d.error());
    return r;
  }

  std::vector<std::string> SupportedManifestMIMETypes() const override {
    return unpackedDest_->SupportedManifestMIMETypes();
  }
  Result<> SupportsSignatures(const Context& ctx) override { return unpackedDest_->SupportsSignatures(ctx); }
  types::LayerCompression DesiredLayerCompression() const override { return unpackedDest_->DesiredLayerCompression(); }
  bool AcceptsForeignLayerURLs() const override { return unpackedDest_->AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() const override { return unpackedDest_->MustMatchRuntimeOS(); }
  bool IgnoresEmbeddedDockerReference() const override { return unpackedDest_->IgnoresEmbeddedDockerReference(); }
  bool HasThreadSafePutBlob() const override { return false; }
  Result<types::BlobInfo> PutBlob(const Context& ctx, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache& cache, bool isConfig) override {
    return unpackedDest_->PutBlob(ctx, stream, inputInfo, cache, isConfig);
  }
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context& ctx, const types::BlobInfo& info,
                                                        types::BlobInfoCache& cache, bool canSubstitute) override {
    return unpackedDest_->TryReusingBlob(ctx, info, cache, canSubstitute);
  }
  Result<> PutManifest(const Context& ctx, std::string_view manifest,
                       const std::optional<digest::Digest>& instanceDigest) override {
    return unpackedDest_->PutManifest(ctx, manifest, instanceDigest);
  }
  Result<> PutSignatures(const Context& ctx, const std::vector<std::string>& signatures,
                         const std::optional<digest::Digest>& instanceDigest) override {
    return unpackedDest_->PutSignatures(ctx, signatures, instanceDigest);
  }
  bool SupportsPutBlobPartial() const override { return unpackedDest_->SupportsPutBlobPartial(); }
  Result<private_::UploadedBlob> PutBlobPartial(const Context& ctx, private_::BlobChunkAccessor& chunkAccessor,
                                                const types::BlobInfo& srcInfo,
                                                blobinfocache::BlobInfoCache2& cache) override {
    return unpackedDest_->PutBlobPartial(ctx, chunkAccessor, srcInfo, cache);
  }
  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override {
    return unpackedDest_->PutBlobWithOptions(ctx, stream, inputInfo, options);
  }
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    return unpackedDest_->TryReusingBlobWithOptions(ctx, info, options);
  }
  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<digest::Digest>& instanceDigest) override {
    return unpackedDest_->PutSignaturesWithFormat(ctx, signatures, instanceDigest);
  }

  Result<> Commit(const Context& ctx, types::UnparsedImage& unparsedToplevel) override {
    if (auto c = unpackedDest_->Commit(ctx, unparsedToplevel); !c)
      return Errorf("storing image %q: %w", ref_->image(), c.error());
    return pack(ctx);
  }

 private:
  // Packs the layout into a file beside the archive and renames it over the
  // archive: a failure part-way keeps the old archive as it was.
  Result<> pack(const Context& ctx) {
    const std::string& target = ref_->resolvedFile();
    const size_t slash = target.rfind('/');
    const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = target.substr(slash + 1);
    auto dirFd = internal::OpenDirectory(parent);
    if (!dirFd) return Errorf("creating tar file %q: %w", target, dirFd.error());
    // 0666 at creation lets the umask decide, as for any new file.
    auto f = internal::AtomicFile::Create(dirFd->get(), parent, base, 0666);
    if (!f) return Errorf("creating tar file %q: %w", target, f.error());
    RETURN_IF_ERROR(TarDirectory(ctx, tempDir_.tempDirectory, f->fd()));
    return f->Commit();
  }

  std::shared_ptr<const ociArchiveReference> ref_;
  std::unique_ptr<private_::ImageDestination> unpackedDest_;
  tempDirOCIRef tempDir_;
};
static_assert(!std::is_abstract_v<ociArchiveImageDestination>);

}  // namespace

Result<std::unique_ptr<private_::ImageDestination>> ociArchiveReference::NewImageDestination(
    const Context& ctx, const types::SystemContext* sys) const {
  auto t = createTempDirOCIRef(sys, image_);
  if (!t) return Errorf("creating oci reference: %w", t.error());
  auto dest = t->ociRefExtracted->NewImageDestination(ctx, sys);
  if (!dest) {
    if (auto d = t->deleteTempDir(); !d) return Errorf("deleting temp directory %q: %w", t->tempDirectory, d.error());
    return dest.error();
  }
  auto self = std::static_pointer_cast<const ociArchiveReference>(shared_from_this());
  return std::unique_ptr<private_::ImageDestination>(
      std::make_unique<ociArchiveImageDestination>(std::move(self), std::move(*dest), std::move(*t)));
}

}  // namespace imgferry::oci::archive
