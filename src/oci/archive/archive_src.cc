// Reading an image from an OCI archive: unpack it, then read the layout.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/imagesource/wrapper.h"
#include "internal/io/io.h"
#include "internal/log/log.h"
#include "internal/private/private.h"
#include "oci/archive/archive_internal.h"
#include "oci/archive/tarfile.h"
#include "oci/internal/files.h"

namespace imgferry::oci::archive {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace log = ::imgferry::internal::log;
namespace private_ = ::imgferry::internal::private_;

// Everything but the reference, the thread-safety answer and Close goes to
// the layout source.
class ociArchiveImageSource final : public ::imgferry::internal::imagesource::Wrapper {
 public:
  ociArchiveImageSource(std::shared_ptr<const ociArchiveReference> ref, std::unique_ptr<private_::ImageSource> inner,
                        tempDirOCIRef tempDir)
      : Wrapper(std::move(inner)), ref_(std::move(ref)), tempDir_(std::move(tempDir)) {}
  ~ociArchiveImageSource() override {
    // After Close this finds nothing left to remove.
    (void)tempDir_.deleteTempDir();
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    Result<> r = inner().Close();
    if (auto d = tempDir_.deleteTempDir(); !d) log::Debugf("error deleting tmp dir: %v", d.error());
    return r;
  }
  bool HasThreadSafeGetBlob() const override { return false; }

 private:
  std::shared_ptr<const ociArchiveReference> ref_;
  tempDirOCIRef tempDir_;
};
static_assert(!std::is_abstract_v<ociArchiveImageSource>);

// Unpacks the archive into a new temporary layout.
Result<tempDirOCIRef> loadArchive(const Context& ctx, const types::SystemContext* sys, const ociArchiveReference& ref) {
  // O_NONBLOCK: a named pipe must not keep us waiting for a writer (and
  // beyond the reach of cancellation) only to be refused below.
  int fd = ::open(ref.resolvedFile().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return ArchiveFileNotFoundError(ref.resolvedFile());
    return errors::PosixError("open " + ref.resolvedFile(), errno);
  }
  internal::UniqueFd archiveFd(fd);
  // An archive is a file: a pipe or a device could feed the unpacking
  // without end.
  RETURN_IF_ERROR(::imgferry::internal::io::RequireRegularFile(fd, ref.resolvedFile()));
  auto t = createTempDirOCIRef(sys, ref.image());
  if (!t) return Errorf("creating oci reference: %w", t.error());
  if (auto u = Untar(ctx, archiveFd.get(), t->tempDirectory); !u) {
    if (auto d = t->deleteTempDir(); !d) return Errorf("deleting temp directory %q: %w", t->tempDirectory, d.error());
    return Errorf("untarring file %q: %w", t->tempDirectory, u.error());
  }
  return t;
}

}  // namespace

Result<std::unique_ptr<private_::ImageSource>> ociArchiveReference::NewImageSource(
    const Context& ctx, const types::SystemContext* sys) const {
  auto t = loadArchive(ctx, sys, *this);
  if (!t) return Errorf("creating temp directory: %w", t.error());
  auto src = t->ociRefExtracted->NewImageSource(ctx, sys);
  if (!src) {
    Error e = src.error();
    if (e.As<layout::ImageNotFoundDetail>() != nullptr) e = ImageNotFoundError(image_);
    if (auto d = t->deleteTempDir(); !d) return Errorf("deleting temp directory %q: %w", t->tempDirectory, d.error());
    return e;
  }
  auto self = std::static_pointer_cast<const ociArchiveReference>(shared_from_this());
  return std::unique_ptr<private_::ImageSource>(
      std::make_unique<ociArchiveImageSource>(std::move(self), std::move(*src), std::move(*t)));
}

}  // namespace imgferry::oci::archive
