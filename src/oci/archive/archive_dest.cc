// Writing an image into an OCI archive: write a layout into a temporary
// directory, then pack it beside the archive and rename it into place.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/errors/errors.h"
#include "internal/imagedestination/wrapper.h"
#include "internal/io/io.h"
#include "internal/log/log.h"
#include "internal/private/private.h"
#include "oci/archive/archive_internal.h"
#include "oci/archive/tarfile.h"
#include "oci/internal/files.h"

namespace imgferry::oci::archive {

namespace {

namespace log = ::imgferry::internal::log;
namespace private_ = ::imgferry::internal::private_;

// Everything but the reference, the thread-safety answer, Commit and Close
// goes to the layout destination.
class ociArchiveImageDestination final : public ::imgferry::internal::imagedestination::Wrapper {
 public:
  ociArchiveImageDestination(std::shared_ptr<const ociArchiveReference> ref,
                             std::unique_ptr<private_::ImageDestination> inner, tempDirOCIRef tempDir)
      : Wrapper(std::move(inner)), ref_(std::move(ref)), tempDir_(std::move(tempDir)) {}
  ~ociArchiveImageDestination() override {
    // After Close this finds nothing left to remove.
    (void)tempDir_.deleteTempDir();
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    Result<> r = inner().Close();
    if (auto d = tempDir_.deleteTempDir(); !d) log::Debugf("Error deleting temporary directory: %v", d.error());
    return r;
  }
  bool HasThreadSafePutBlob() const override { return false; }

  Result<> Commit(const Context& ctx, types::UnparsedImage& unparsedToplevel) override {
    if (auto c = inner().Commit(ctx, unparsedToplevel); !c)
      return Errorf("storing image %q: %w", ref_->image(), c.error());
    return pack(ctx);
  }

 private:
  // Packs the layout into a file beside the archive and renames it over the
  // archive: a failure part-way keeps the old archive as it was. A pipe or
  // a device is written in place: renaming over it would replace it with a
  // file its reader never sees.
  Result<> pack(const Context& ctx) {
    const std::string& target = ref_->resolvedFile();
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return packInPlace(ctx, target);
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

  Result<> packInPlace(const Context& ctx, const std::string& target) {
    int fd;
    // A named pipe without a reader refuses a non-blocking open: wait for
    // one while the copy may still be cancelled.
    while ((fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0) {
      if (errno == EINTR) continue;
      if (errno != ENXIO) return Errorf("creating tar file %q: %w", target, ::imgferry::internal::errors::PosixError("open", errno));
      if (auto slept = ctx.Sleep(std::chrono::milliseconds(50)); !slept)
        return Errorf("creating tar file %q: %w", target, slept.error());
    }
    ::imgferry::internal::io::FdWriter out(fd, /*owned=*/true);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return Errorf("creating tar file %q: %w", target, ::imgferry::internal::errors::PosixError("fcntl", errno));
    RETURN_IF_ERROR(TarDirectory(ctx, tempDir_.tempDirectory, fd));
    return out.Close();
  }

  std::shared_ptr<const ociArchiveReference> ref_;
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
