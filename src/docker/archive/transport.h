// The "docker-archive" transport: images in the tar format that the Docker
// engine writes with "save" and reads with "load". A reference names the
// archive file and, optionally, one image in it by name ("path:name:tag")
// or by position ("path:@1").
//
// Also the archive-level Reader (list every image of an archive) and Writer
// (write several images into one archive).
//
// References are immutable and thread-safe. Sources may serve blobs on
// several threads at once; destinations write one blob at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "docker/internal/tarfile/reader.h"
#include "docker/internal/tarfile/writer.h"
#include "docker/reference/reference.h"
#include "internal/tmpdir/tmpdir.h"
#include "types/types.h"

namespace imgferry::docker::archive {

// The transport singleton, registered as "docker-archive".
const types::ImageTransport& Transport();

class Writer;

class archiveReference final : public types::ImageReference {
 public:
  // Use NewReference and friends.
  archiveReference(std::string path, std::shared_ptr<const reference::NamedTagged> ref, int sourceIndex,
                   std::shared_ptr<internal::tarfile::Reader> archiveReader, std::shared_ptr<Writer> writer)
      : path_(std::move(path)),
        ref_(std::move(ref)),
        sourceIndex_(sourceIndex),
        archiveReader_(std::move(archiveReader)),
        writer_(std::move(writer)) {}

  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override;
  std::shared_ptr<const reference::Named> DockerReference() const override { return ref_; }
  std::string PolicyConfigurationIdentity() const override { return ""; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context& ctx,
                                                       const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> NewImageSource(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // True when source is an archive in the very file this one names.
  Result<bool> OverwritesSource(const types::ImageReference& source) const override;

  const std::string& path() const { return path_; }
  const std::shared_ptr<const reference::NamedTagged>& ref() const { return ref_; }
  int sourceIndex() const { return sourceIndex_; }
  const std::shared_ptr<internal::tarfile::Reader>& archiveReader() const { return archiveReader_; }
  const std::shared_ptr<Writer>& writer() const { return writer_; }

 private:
  std::string path_;
  std::shared_ptr<const reference::NamedTagged> ref_;         // may be null
  int sourceIndex_;                                           // -1: not used
  std::shared_ptr<internal::tarfile::Reader> archiveReader_;  // set for references of a listing
  std::shared_ptr<Writer> writer_;                            // set for references of a Writer
};

// A reference to the archive at path, to the image named ref (may be null).
Result<std::shared_ptr<const types::ImageReference>> NewReference(
    const std::string& path, std::shared_ptr<const reference::NamedTagged> ref);
// A reference to the image at sourceIndex of the archive at path.
Result<std::shared_ptr<const types::ImageReference>> NewIndexReference(const std::string& path,
                                                                       int sourceIndex);

// Lists the images of one archive. Close() it when done; references it hands
// out use it, so it must stay open while they are used.
class Reader {
 public:
  // Opens the archive at path (see tarfile::Reader::NewReaderFromFile).
  static Result<std::unique_ptr<Reader>> NewReader(const types::SystemContext* sys, const std::string& path);
  Reader(std::string path, std::shared_ptr<internal::tarfile::Reader> archive)
      : path_(std::move(path)), archive_(std::move(archive)) {}
  Result<> Close() { return archive_->Close(); }

  // For each image of the archive, in order, the references to it: one per
  // recorded name, or one by position when it has none.
  Result<std::vector<std::vector<std::shared_ptr<const types::ImageReference>>>> List() const;
  // The names recorded for the image ref (one bound to this reader) selects:
  // just the matching one for a reference by name, all of them otherwise.
  Result<std::vector<std::string>> ManifestTagsForReference(const types::ImageReference& ref) const;

  const std::shared_ptr<internal::tarfile::Reader>& archive() const { return archive_; }

 private:
  std::string path_;
  std::shared_ptr<internal::tarfile::Reader> archive_;
};

// A reader for the archive ref names, and a reference equal to ref but
// bound to that reader. ref must be a docker-archive reference that is not
// bound to a reader yet.
Result<std::pair<std::unique_ptr<Reader>, std::shared_ptr<const types::ImageReference>>>
NewReaderForReference(const types::SystemContext* sys, const types::ImageReference& ref);

// Writes several images into one new archive. References made with
// NewReference open destinations that add to this archive; Close() finishes
// it. Safe for use from several threads (the archive is locked per write).
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  // Prepares writing to path: a new or empty regular file is written as a
  // sibling temporary file and renamed into place by a Close() after at
  // least one committed image; a pipe or device is written in place. A
  // regular file that is not empty is refused ("docker-archive doesn't
  // support modifying existing images").
  static Result<std::shared_ptr<Writer>> NewWriter(const types::SystemContext* sys, const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A reference for an image to add to this archive under ref (may be null).
  Result<std::shared_ptr<const types::ImageReference>> NewReference(
      std::shared_ptr<const reference::NamedTagged> ref);

  // Finishes the archive: the index files, the end of the tar stream, and
  // the file put in place (or, without a committed image, removed).
  Result<> Close();

  const std::shared_ptr<internal::tarfile::Writer>& archive() const { return archive_; }
  void imageCommitted();
  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, int fd, ::imgferry::internal::tmpdir::TempFile tmp);

  std::string path_;
  int fd_;                                      // the file written (temporary or in place)
  ::imgferry::internal::tmpdir::TempFile tmp_;  // set when writing a sibling temporary file
  std::unique_ptr<::imgferry::internal::io::FdWriter> out_;
  std::shared_ptr<internal::tarfile::Writer> archive_;
  std::mutex mu_;
  bool hadCommit_ = false;  // Protected by mu_.
  bool closed_ = false;     // Protected by mu_.
};

}  // namespace imgferry::docker::archive
