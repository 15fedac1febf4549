#include "oci/archive/oci_archive_transport.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "directory/explicitfilepath/explicit_file_path.h"

#include "internal/log/log.h"
#include "oci/archive/archive_internal.h"
#include "oci/internal/oci_util.h"

namespace imgferry::oci::archive {

namespace {

class ociArchiveTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "oci-archive"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override {
    auto [file, image] = internal::SplitPathAndImage(reference);
    return NewReference(file, image);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    return internal::ValidateScope(scope);
  }
};

}  // namespace

const types::ImageTransport& Transport() {
  static const ociArchiveTransport* t = new ociArchiveTransport();
  return *t;
}

Error ArchiveFileNotFoundError(const std::string& path) {
  return Errorf("archive file not found: %q", path)
      .WithKind(ErrorKind::NotFound)
      .WithDetail(std::make_shared<ArchiveFileNotFoundDetail>(path));
}

const types::ImageTransport& ociArchiveReference::Transport() const { return archive::Transport(); }

Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& file, const std::string& image) {
  ASSIGN_OR_RETURN(std::string resolved, internal::ResolveReferencePath(file, image));
  return std::shared_ptr<const types::ImageReference>(std::make_shared<ociArchiveReference>(file, resolved, image));
}

Result<> ociArchiveReference::DeleteImage(const Context&, const types::SystemContext*) const {
  return Error("Deleting images not implemented for oci: images", ErrorKind::Unsupported);
}

Result<bool> ociArchiveReference::OverwritesSource(const types::ImageReference& source) const {
  const auto* l = dynamic_cast<const layout::ociReference*>(&source);
  if (l == nullptr) return false;
  const std::string& sourceDir = l->resolvedDir();
  struct stat st;
  if (::lstat(resolvedPath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;  // a new file replaces nothing
    return ::imgferry::internal::errors::PosixError("stat " + resolvedPath_, errno);
  }
  return directory::explicitfilepath::IsSameOrInside(resolvedPath_, sourceDir);
}

Result<tempDirOCIRef> createTempDirOCIRef(const types::SystemContext* sys, const std::string& image) {
  auto dir = ::imgferry::internal::tmpdir::MkDirBigFileTemp(sys, "oci");
  if (!dir) return Errorf("creating temp directory: %w", dir.error());
  tempDirOCIRef t;
  t.tempDirectory = *dir;
  auto ref = layout::NewReference(t.tempDirectory, image);
  if (!ref) {
    std::error_code ec;
    std::filesystem::remove_all(t.tempDirectory, ec);
    return ref.error();
  }
  t.ociRefExtracted = std::move(*ref);
  return t;
}

Result<> tempDirOCIRef::deleteTempDir() const {
  std::error_code ec;
  std::filesystem::remove_all(tempDirectory, ec);
  if (ec) return ::imgferry::internal::errors::PosixError("remove " + tempDirectory, ec.value());
  return Ok();
}

}  // namespace imgferry::oci::archive
