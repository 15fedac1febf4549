// Shared by the archive source and destination.
#pragma once

#include <memory>
#include <string>

#include "internal/tmpdir/tmpdir.h"
#include "oci/archive/oci_archive_transport.h"
#include "oci/layout/oci_transport.h"

namespace imgferry::oci::archive {

// A layout in a new temporary directory under the big-files directory.
struct tempDirOCIRef {
  std::string tempDirectory;
  std::shared_ptr<const types::ImageReference> ociRefExtracted;

  // Removes the directory with everything in it.
  Result<> deleteTempDir() const;
};

// Makes the directory and a layout reference to it with image as its name.
// Errors: "creating temp directory: %w" for the directory; the reference's
// own error otherwise (the directory is removed again then).
Result<tempDirOCIRef> createTempDirOCIRef(const types::SystemContext* sys, const std::string& image);

}  // namespace imgferry::oci::archive
