// Reading an image from a Docker archive file.
#include "docker/internal/tarfile/src.h"

#include "docker/archive/transport.h"

namespace imgferry::docker::archive {

Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> archiveReference::NewImageSource(
    const Context& ctx, const types::SystemContext* sys) const {
  auto self = shared_from_this();
  // A bound reference shares a reader opened earlier, so several images can be read through it. An
  // unbound one opens the file here, and owned tells the source which of the two cases it has.
  std::shared_ptr<internal::tarfile::Reader> archive = archiveReader_;
  bool owned = false;
  if (!archive) {
    ASSIGN_OR_RETURN(archive, internal::tarfile::Reader::NewReaderFromFile(ctx, sys, path_));
    owned = true;
  }
  return std::unique_ptr<::imgferry::internal::private_::ImageSource>(
      std::make_unique<internal::tarfile::Source>(std::move(self), std::move(archive), owned, ref_,
                                                  sourceIndex_));
}

}  // namespace imgferry::docker::archive
