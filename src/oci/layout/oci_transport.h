// The "oci" transport: images in a directory laid out as an OCI image
// layout. The directory holds an "oci-layout" marker, an "index.json" whose
// entries are the images (named by the reference-name annotation) and every
// blob under "blobs/<algorithm>/<hex>"; blobs may instead live in a shared
// blob directory (SystemContext::OCISharedBlobDirPath). One layout holds many
// images; writing one adds or replaces one entry of the index.
//
// Files are always opened beneath the layout (or the shared blob directory):
// a layout from someone else cannot make us read or write outside it. A
// destination holds an exclusive lock on the layout directory from opening
// to closing, and so does DeleteImage, so that a delete never removes a blob
// that a writer is about to reference. "index.json" is only ever replaced as
// a whole.
//
// References are immutable and thread-safe. A source's GetBlob may run on
// several threads at once; a destination's blob writes too; everything else
// is used by one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/manifest/oci_spec.h"
#include "oci/internal/reference.h"
#include "types/types.h"

namespace imgferry::oci::layout {

// The transport singleton, registered as "oci".
const types::ImageTransport& Transport();

// The error for a name that "index.json" does not hold.
using internal::ImageNotFoundDetail;
using internal::ImageNotFoundError;

class ociReference final : public internal::pathImageReference {
 public:
  // Use NewReference.
  ociReference(std::string dir, std::string resolvedDir, std::string image)
      : pathImageReference(std::move(dir), std::move(resolvedDir), std::move(image)) {}

  const types::ImageTransport& Transport() const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> NewImageSource(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  // Removes the image's entry from "index.json" and then the blobs that no
  // other entry uses (never from a shared blob directory).
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // Never: a destination only adds blobs and replaces "index.json" as a
  // whole, and an image whose name moves to another stays in the layout, so
  // whatever a source reads (this layout included) stays as it was.
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

  // The layout directory as given, and as a fully explicit path.
  const std::string& dir() const { return path_; }
  const std::string& resolvedDir() const { return resolvedPath_; }
};

// A reference to the layout at dir (whose parent must exist when it does
// not exist itself) and the image named image (may be empty).
Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& dir, const std::string& image);

// The path of a blob relative to its root: "<algorithm>/<hex>" beneath a
// shared blob directory, else "blobs/<algorithm>/<hex>" beneath the layout.
// The digest is validated first ("unexpected digest reference %s: %w").
Result<std::string> BlobRelPath(const ::imgferry::internal::digest::Digest& d, bool sharedBlobDir);

}  // namespace imgferry::oci::layout
