// Writing an image into a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "directory/directory_internal.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/log/log.h"
#include "internal/streamdigest/stream_digest.h"
#include "internal/tmpdir/tmpdir.h"

namespace imgferry::directory {

namespace {

using internal::digest::Digest;
namespace private_ = internal::private_;
namespace fs = std::filesystem;

// Writes data to path (mode 0644) through a temporary file in the same
// directory and a rename, so readers never see a half-written file.
Result<> writeFileAtomically(const std::string& dir, const std::string& path, std::string_view data) {
  ASSIGN_OR_RETURN(internal::tmpdir::TempFile tmp, internal::tmpdir::CreateTempIn(dir, ".tmp-dir-"));
  internal::io::FdWriter w(tmp.fd(), /*owned=*/false);
  RETURN_IF_ERROR(w.Write(internal::io::AsBytes(data)));
  if (::fchmod(tmp.fd(), 0644) != 0) return internal::errors::PosixError("chmod " + tmp.path(), errno);
  RETURN_IF_ERROR(tmp.Close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return internal::errors::PosixError("rename " + path, errno);
  tmp.Release();
  return Ok();
}

types::LayerCompression desiredCompression(const types::SystemContext* sys) {
  if (sys && sys->DirForceCompress) return types::CompressLayer;
  if (sys && sys->DirForceDecompress) return types::DecompressLayer;
  return types::KeepCompression;
}

class dirImageDestination final : public internal::imagedestination::impl::PropertyMethods,
                                  public internal::imagedestination::impl::Compat,
                                  public internal::imagedestination::stubs::NoPutBlobPartial,
                                  public internal::imagedestination::stubs::AlwaysSupportsSignatures {
 public:
  dirImageDestination(std::shared_ptr<const dirReference> ref, const types::SystemContext* sys)
      : PropertyMethods({.SupportedManifestMIMETypes = {},
                         .DesiredLayerCompression = desiredCompression(sys),
                         .AcceptsForeignLayerURLs = false,
                         .MustMatchRuntimeOS = false,
                         .IgnoresEmbeddedDockerReference = false,
                         .HasThreadSafePutBlob = true}),
        NoPutBlobPartial(*ref),
        ref_(std::move(ref)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override { return Ok(); }

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, internal::io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions&) override {
    ASSIGN_OR_RETURN(internal::tmpdir::TempFile tmp, internal::tmpdir::CreateTempIn(ref_->path(), "dir-put-blob"));
    auto d = internal::streamdigest::DigestIfCanonicalUnknown(stream, inputInfo);
    internal::io::FdWriter w(tmp.fd(), /*owned=*/false);
    ASSIGN_OR_RETURN(uint64_t size, internal::io::Copy(ctx, w, *d.Reader));
    Digest blobDigest = d.Known.empty() ? d.Digester->Finish() : d.Known;
    if (inputInfo.Size != -1 && static_cast<uint64_t>(inputInfo.Size) != size)
      return Errorf("Size mismatch when copying %s, expected %d, got %d", blobDigest.String(), inputInfo.Size, size);
    if (::fsync(tmp.fd()) != 0) return internal::errors::PosixError("syncing " + tmp.path(), errno);
    if (::fchmod(tmp.fd(), 0644) != 0) return internal::errors::PosixError("chmod " + tmp.path(), errno);
    RETURN_IF_ERROR(tmp.Close());
    ASSIGN_OR_RETURN(std::string finalPath, ref_->layerPath(blobDigest));
    if (::rename(tmp.path().c_str(), finalPath.c_str()) != 0)
      return internal::errors::PosixError("rename " + finalPath, errno);
    tmp.Release();
    return private_::UploadedBlob{blobDigest, static_cast<int64_t>(size)};
  }

  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context&, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    if (!internal::imagedestination::impl::BlobMatchesRequiredCompression(options, nullptr))
      return std::optional<private_::ReusedBlob>();
    if (info.Digest.empty()) return Error("Can not check for a blob with unknown digest");
    ASSIGN_OR_RETURN(std::string path, ref_->layerPath(info.Digest));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<private_::ReusedBlob>();
      return internal::errors::PosixError("stat " + path, errno);
    }
    private_::ReusedBlob r;
    r.Digest = info.Digest;
    r.Size = static_cast<int64_t>(st.st_size);
    return std::optional<private_::ReusedBlob>(r);
  }

  Result<> PutManifest(const Context&, std::string_view manifest,
                       const std::optional<Digest>& instanceDigest) override {
    ASSIGN_OR_RETURN(std::string path, ref_->manifestPath(instanceDigest));
    return writeFileAtomically(ref_->path(), path, manifest);
  }

  Result<> PutSignaturesWithFormat(const Context&, const private_::SignatureList& signatures,
                                   const std::optional<Digest>& instanceDigest) override {
    for (size_t i = 0; i < signatures.size(); ++i) {
      ASSIGN_OR_RETURN(std::string blob, internal::signature::Blob(*signatures[i]));
      ASSIGN_OR_RETURN(std::string path, ref_->signaturePath(static_cast<int>(i), instanceDigest));
      RETURN_IF_ERROR(writeFileAtomically(ref_->path(), path, blob));
    }
    return Ok();
  }

  Result<> Commit(const Context&, types::UnparsedImage&) override { return Ok(); }

 private:
  std::shared_ptr<const dirReference> ref_;
};
static_assert(!std::is_abstract_v<dirImageDestination>);

// Whether path holds a file "version" with exactly our version text.
Result<bool> isDirImageDirectory(const std::string& dir) {
  std::error_code ec;
  std::string versionPath = dir + "/version";
  bool exists = fs::exists(versionPath, ec);
  if (ec) return Errorf("checking if path exists %q: %w", versionPath, internal::errors::PosixError("stat", ec.value()));
  if (!exists) return false;
  ASSIGN_OR_RETURN(auto f, internal::io::OpenFile(versionPath));
  auto content = internal::io::ReadAll(*f, kVersionText.size() + 1);
  if (!content) return false;  // larger than our text: not ours
  return *content == kVersionText;
}

// Prepares the directory: creates it, or, when it already holds an image of
// ours, empties it. A directory with other content is never touched.
Result<> prepareDirectory(const dirReference& ref) {
  const std::string& dir = ref.resolvedPath();
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  bool exists = fs::exists(st);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Errorf("checking for path %q: %w", dir, internal::errors::PosixError("stat", ec.value()));
  if (!exists) {
    fs::create_directories(dir, ec);
    if (ec) return Errorf("unable to create directory %q: %w", dir, internal::errors::PosixError("mkdir", ec.value()));
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  } else {
    bool empty = fs::is_empty(dir, ec);
    if (ec) return Errorf("checking for path %q: %w", dir, internal::errors::PosixError("readdir", ec.value()));
    if (!empty) {
      ASSIGN_OR_RETURN(bool ours, isDirImageDirectory(dir));
      if (!ours) return Error("not a stowbox image directory, don't want to overwrite important data",
                              ErrorKind::Conflict);
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        fs::remove_all(entry.path(), ec);
        if (ec) break;
      }
      if (ec) return Errorf("erasing contents in %q: %w", dir, internal::errors::PosixError("remove", ec.value()));
      internal::log::Debugf("overwriting existing container image directory %q", dir);
    }
  }
  auto w = writeFileAtomically(dir, dir + "/version", kVersionText);
  if (!w) return Errorf("creating version file %q: %w", dir + "/version", w.error());
  return Ok();
}

}  // namespace

Result<std::unique_ptr<internal::private_::ImageDestination>> dirReference::NewImageDestination(
    const Context&, const types::SystemContext* sys) const {
  if (sys && sys->DirForceCompress && sys->DirForceDecompress)
    return Error("Cannot compress and decompress at the same time", ErrorKind::InvalidArgument);
  RETURN_IF_ERROR(prepareDirectory(*this));
  auto self = std::static_pointer_cast<const dirReference>(shared_from_this());
  return std::unique_ptr<internal::private_::ImageDestination>(std::make_unique<dirImageDestination>(self, sys));
}

}  // namespace imgferry::directory
