// Writing an image into a Docker archive file.
#include "docker/internal/tarfile/dest.h"

#include "docker/archive/transport.h"

namespace imgferry::docker::archive {

namespace {

class archiveImageDestination final : public internal::tarfile::Destination {
 public:
  // The base class is built before the members, so writer->archive() still reads a filled pointer,
  // and writer is moved into writer_ after that. For the same reason writer must not be null.
  archiveImageDestination(std::shared_ptr<const archiveReference> ref, std::shared_ptr<Writer> writer,
                          bool closeWriter,
                          std::vector<std::shared_ptr<const reference::NamedTagged>> repoTags,
                          const types::SystemContext* sys)
      : Destination(types::DecompressLayer, /*mustMatchRuntimeOS=*/false, "docker-archive", writer->archive(),
                    std::move(repoTags), sys),
        ref_(std::move(ref)),
        writer_(std::move(writer)),
        closeWriter_(closeWriter) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }

  // The commit has to be recorded before the close, since Writer::Close() drops its temporary file
  // when no image was committed. A shared writer stays open so that more images can follow.
  Result<> Commit(const Context&, types::UnparsedImage&) override {
    writer_->imageCommitted();
    if (!closeWriter_) return Ok();
    // Cleared before the close, so a later Close() does nothing even when this one fails.
    closeWriter_ = false;
    return writer_->Close();
  }

  // Finds the flag still set when no Commit() ran; an owned writer with a temporary file then
  // discards it and leaves the target path as it was.
  Result<> Close() override {
    if (!closeWriter_) return Ok();
    closeWriter_ = false;
    return writer_->Close();
  }

 private:
  std::shared_ptr<const archiveReference> ref_;
  std::shared_ptr<Writer> writer_;
  bool closeWriter_;  // the destination owns the writer and has not closed it yet
};
static_assert(!std::is_abstract_v<archiveImageDestination>);

}  // namespace

Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>>
archiveReference::NewImageDestination(const Context&, const types::SystemContext* sys) const {
  if (sourceIndex_ != -1)
    return Errorf("Destination reference must not contain a manifest index @%d", sourceIndex_)
        .WithKind(ErrorKind::InvalidArgument);
  auto self = std::static_pointer_cast<const archiveReference>(shared_from_this());
  // A reference made by Writer::NewReference brings a writer that its holder closes. Without one,
  // a writer is opened for this single image.
  std::shared_ptr<Writer> writer = writer_;
  bool owned = false;
  if (!writer) {
    ASSIGN_OR_RETURN(writer, Writer::NewWriter(sys, path_));
    owned = true;
  }
  std::vector<std::shared_ptr<const reference::NamedTagged>> tags;
  if (ref_) tags.push_back(ref_);
  if (sys)
    tags.insert(tags.end(), sys->DockerArchiveAdditionalTags.begin(), sys->DockerArchiveAdditionalTags.end());
  return std::unique_ptr<::imgferry::internal::private_::ImageDestination>(
      std::make_unique<archiveImageDestination>(std::move(self), std::move(writer), owned, std::move(tags),
                                                sys));
}

}  // namespace imgferry::docker::archive
