// The "oci-archive" transport: an OCI image layout packed into one tar file.
// A source unpacks the archive into a private temporary directory and reads
// it as a layout; a destination writes a layout into a temporary directory
// and, at commit, packs it into a file beside the archive that then replaces
// the archive in one step. The temporary directory goes away on Close.
//
// Unpacking creates nothing but regular files and directories inside the
// temporary directory: links, devices and paths that would lead outside are
// refused.
//
// References are immutable and thread-safe; sources and destinations are
// used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "internal/errors/result.h"
#include "oci/internal/reference.h"
#include "types/types.h"

namespace imgferry::oci::archive {

// The transport singleton, registered as "oci-archive".
const types::ImageTransport& Transport();

// The error for an archive path that does not exist: "archive file not
// found: %q" (kind NotFound).
struct ArchiveFileNotFoundDetail final : ::imgferry::internal::errors::Detail {
  explicit ArchiveFileNotFoundDetail(std::string path) : Path(std::move(path)) {}
  std::string Path;
};
Error ArchiveFileNotFoundError(const std::string& path);

// The error for a name the archive's layout does not hold.
using internal::ImageNotFoundDetail;
using internal::ImageNotFoundError;

class ociArchiveReference final : public internal::pathImageReference {
 public:
  // Use NewReference.
  ociArchiveReference(std::string file, std::string resolvedFile, std::string image)
      : pathImageReference(std::move(file), std::move(resolvedFile), std::move(image)) {}

  const types::ImageTransport& Transport() const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> NewImageSource(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  // Always fails: an archive is rewritten as a whole, never edited.
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // Whether committing would replace an existing file inside the directory
  // of an oci source (its index, a blob). The same archive as source is no
  // such case: a source has unpacked it before any destination commits.
  Result<bool> OverwritesSource(const types::ImageReference& source) const override;

  // The archive path as given, and as a fully explicit path.
  const std::string& file() const { return path_; }
  const std::string& resolvedFile() const { return resolvedPath_; }
};

// A reference to the archive at file (which need not exist; its directory
// must) and the image named image (may be empty).
Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& file, const std::string& image);

}  // namespace imgferry::oci::archive
