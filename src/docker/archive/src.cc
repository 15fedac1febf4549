// Reading an image from a Docker archive file.
#include "docker/archive/transport.h"
#include "docker/internal/tarfile/src.h"

namespace imgferry::docker::archive {

namespace {

class archiveImageSource final : public internal::tarfile::Source {
 public:
  archiveImageSource(std::shared_ptr<const archiveReference> ref, std::shared_ptr<internal::tarfile::Reader> archive,
                     bool closeArchive)
      : Source(std::move(archive), closeArchive, ref->ref(), ref->sourceIndex(), "docker-archive"),
        ref_(std::move(ref)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override { return closeArchive(); }

 private:
  std::shared_ptr<const archiveReference> ref_;
};
static_assert(!std::is_abstract_v<archiveImageSource>);

}  // namespace

Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> archiveReference::NewImageSource(
    const Context&, const types::SystemContext* sys) const {
  auto self = std::static_pointer_cast<const archiveReference>(shared_from_this());
  std::shared_ptr<internal::tarfile::Reader> archive = archiveReader_;
  bool owned = false;
  if (!archive) {
    ASSIGN_OR_RETURN(archive, internal::tarfile::Reader::NewReaderFromFile(sys, path_));
    owned = true;
  }
  return std::unique_ptr<::imgferry::internal::private_::ImageSource>(
      std::make_unique<archiveImageSource>(std::move(self), std::move(archive), owned));
}

}  // namespace imgferry::docker::archive
