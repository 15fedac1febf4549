// Writing an image into an OCI layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/streamdigest/stream_digest.h"
#include "oci/internal/oci_util.h"
#include "oci/layout/layout_internal.h"

namespace imgferry::oci::layout {

namespace {

namespace digest = ::imgferry::internal::digest;
namespace errors = ::imgferry::internal::errors;
namespace io = ::imgferry::internal::io;
namespace manifest = ::imgferry::internal::manifest;
namespace private_ = ::imgferry::internal::private_;
namespace streamdigest = ::imgferry::internal::streamdigest;
namespace destimpl = ::imgferry::internal::imagedestination::impl;
namespace deststubs = ::imgferry::internal::imagedestination::stubs;
namespace fs = std::filesystem;

const std::string kRefName(internal::kRefNameAnnotation);

// Adds desc to index: a name it carries moves to it from the first entry
// that had it; an unnamed entry with the same digest is replaced; anything
// else is appended.
void addManifest(ocispec::Index& index, const ocispec::Descriptor& desc) {
  // An entry that loses its name stays in the index, so its blobs are still referenced. With
  // digest A listed as "v1", adding B as "v1" leaves A unnamed and appends B; adding A as "v1"
  // again takes the name from B and fills the unnamed A entry in place.
  auto name = desc.Annotations.find(kRefName);
  if (name != desc.Annotations.end()) {
    for (auto& d : index.Manifests) {
      auto it = d.Annotations.find(kRefName);
      if (it != d.Annotations.end() && it->second == name->second) {
        d.Annotations.erase(it);
        break;
      }
    }
  }
  // This pass has to follow the one above: adding the same digest under the same name again finds
  // the entry that has just lost its name and replaces it, where otherwise a duplicate would be
  // appended. An entry of that digest with a different name is left alone, so one digest can be
  // listed under two names.
  for (auto& d : index.Manifests) {
    if (d.Digest != desc.Digest) continue;
    auto it = d.Annotations.find(kRefName);
    if (it == d.Annotations.end() || it->second.empty()) {
      d = desc;
      return;
    }
  }
  index.Manifests.push_back(desc);
}

// Blobs and manifests go to their final place as they arrive, but the index changes only in memory
// until Commit writes it. The order is blobs, manifests, Commit, Close; without Commit the new
// files lie in the blob directory with no index entry for them.
class ociImageDestination final : public destimpl::PropertyMethods,
                                  public destimpl::Compat,
                                  public deststubs::NoPutBlobPartial,
                                  public deststubs::NoSignatures {
 public:
  // The bases are initialised before the members, so *ref is still valid for NoPutBlobPartial
  // although ref is moved into ref_ further down.
  ociImageDestination(std::shared_ptr<const ociReference> ref, const types::SystemContext* sys,
                      internal::UniqueFd layoutFd, blobRoot root, ocispec::Index index)
      : PropertyMethods({.SupportedManifestMIMETypes = {std::string(manifest::MediaTypeImageManifest),
                                                        std::string(manifest::MediaTypeImageIndex)},
                         .DesiredLayerCompression = sys && sys->OCIAcceptUncompressedLayers ? types::KeepCompression
                                                                                            : types::CompressLayer,
                         .AcceptsForeignLayerURLs = true,
                         .MustMatchRuntimeOS = false,
                         .IgnoresEmbeddedDockerReference = false,
                         .HasThreadSafePutBlob = true}),
        NoPutBlobPartial(*ref),
        NoSignatures("Pushing signatures for OCI images is not supported"),
        ref_(std::move(ref)),
        layoutFd_(std::move(layoutFd)),
        root_(std::move(root)),
        index_(std::move(index)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  // Drops an uncommitted index; closing the layout descriptor releases the
  // lock.
  Result<> Close() override {
    layoutFd_ = internal::UniqueFd();
    root_.fd = internal::UniqueFd();
    return Ok();
  }

  // Copies the stream to a temporary file, works out the digest on the way and only then gives the
  // file its place. It leaves index_ alone, which belongs to a single thread, because several of
  // these calls may run at once.
  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions&) override {
    // The final directory is known only with the digest; the temporary file
    // waits in the layout directory, on the same file system.
    ASSIGN_OR_RETURN(internal::AtomicFile tmp, internal::AtomicFile::CreateIn(layoutFd_.get(), "oci-put-blob",
                                                                              layoutFd_.get(), ref_->dir(), "", 0600));
    // The copy must read from d.Reader, not from stream, and Finish must wait for the end of the
    // copy, or the digester would miss bytes when d.Known is empty.
    auto d = streamdigest::DigestIfCanonicalUnknown(stream, inputInfo);
    io::FdWriter w(tmp.fd(), /*owned=*/false);
    ASSIGN_OR_RETURN(uint64_t size, internal::CopyWithContext(ctx, w, *d.Reader));
    digest::Digest blobDigest = d.Known.empty() ? d.Digester->Finish() : d.Known;
    // A Size of -1 means unknown and skips the check. With Size 10 and 9 bytes read the call ends
    // here, before Commit, so no file of the wrong length appears under the digest.
    if (inputInfo.Size != -1 && static_cast<uint64_t>(inputInfo.Size) != size)
      return Errorf("Size mismatch when copying %s, expected %d, got %d", blobDigest.String(), inputInfo.Size, size)
          .WithKind(ErrorKind::SizeMismatch);
    ASSIGN_OR_RETURN(std::string rel, BlobRelPath(blobDigest, root_.shared));
    ASSIGN_OR_RETURN(internal::UniqueFd dirFd, blobDir(rel));
    tmp.Retarget(dirFd.get(), root_.Display(parentOf(rel)), baseOf(rel));
    // The file is 0600 while it is being filled; others may read it only once it is complete.
    RETURN_IF_ERROR(tmp.Commit(0644));
    return private_::UploadedBlob{blobDigest, static_cast<int64_t>(size)};
  }

  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context&, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    if (!destimpl::BlobMatchesRequiredCompression(options, nullptr)) return std::optional<private_::ReusedBlob>();
    if (info.Digest.empty()) return Error("Can not check for a blob with unknown digest");
    ASSIGN_OR_RETURN(std::string rel, BlobRelPath(info.Digest, root_.shared));
    // O_PATH gives a handle that fstat accepts without opening the file for reading.
    auto fd = internal::OpenBeneath(root_.fd.get(), rel, O_PATH, root_.Display(rel));
    if (!fd) {
      if (fd.error().Is(ErrorKind::NotFound)) return std::optional<private_::ReusedBlob>();
      return fd.error();
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return errors::PosixError("stat " + root_.Display(rel), errno);
    // Only a regular file can be read back as this blob.
    if (!S_ISREG(st.st_mode)) return std::optional<private_::ReusedBlob>();
    private_::ReusedBlob r;
    r.Digest = info.Digest;
    r.Size = static_cast<int64_t>(st.st_size);
    return std::optional<private_::ReusedBlob>(r);
  }

  // A manifest given with instanceDigest is only stored as a blob, since it belongs to an image
  // index that is put by a call of its own. The other kind gets its digest from its bytes and an
  // entry in index_, but only after its file has been written, so a failed write leaves index_ as
  // it was.
  Result<> PutManifest(const Context&, std::string_view bytes,
                       const std::optional<digest::Digest>& instanceDigest) override {
    digest::Digest d;
    if (instanceDigest) {
      d = *instanceDigest;
    } else {
      ASSIGN_OR_RETURN(d, manifest::Digest(bytes));
    }
    ASSIGN_OR_RETURN(std::string rel, BlobRelPath(d, root_.shared));
    ASSIGN_OR_RETURN(internal::UniqueFd dirFd, blobDir(rel));
    RETURN_IF_ERROR(internal::ReplaceFileAt(dirFd.get(), root_.Display(parentOf(rel)), baseOf(rel), bytes, 0644));
    if (instanceDigest) return Ok();

    ocispec::Descriptor desc;
    desc.MediaType = manifest::GuessMIMEType(bytes);
    desc.Digest = d.String();
    desc.Size = static_cast<int64_t>(bytes.size());
    if (!ref_->image().empty()) desc.Annotations[kRefName] = ref_->image();
    addManifest(index_, desc);
    return Ok();
  }

  // index_ is what was read at opening plus the manifests put since. Writing it whole loses no
  // other writer's entry because the layout lock has been held since before that read. The index
  // goes last, as it is what makes the new images visible.
  Result<> Commit(const Context&, types::UnparsedImage&) override {
    RETURN_IF_ERROR(
        internal::ReplaceFileAt(layoutFd_.get(), ref_->dir(), std::string(kLayoutFile), kLayoutFileContent, 0644));
    // A crash keeps the old index: the new one replaces it in one step.
    return internal::ReplaceFileAt(layoutFd_.get(), ref_->dir(), std::string(kIndexFile), marshalIndex(index_),
                                   0644);
  }

 private:
  // For "blobs/sha256/ab" these two give "blobs/sha256" and "ab". They rely on the slash that
  // BlobRelPath puts between algorithm and hex; without one both would return the whole of rel.
  static std::string parentOf(const std::string& rel) { return rel.substr(0, rel.rfind('/')); }
  static std::string baseOf(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

  // The directory that will hold the blob at rel, created as needed.
  Result<internal::UniqueFd> blobDir(const std::string& rel) const {
    const std::string parent = parentOf(rel);
    return internal::MkdirAllBeneath(root_.fd.get(), parent, root_.Display(parent));
  }

  std::shared_ptr<const ociReference> ref_;
  // Open (and locked) from opening to Close.
  internal::UniqueFd layoutFd_;
  blobRoot root_;
  // Used by one thread: PutManifest and Commit.
  ocispec::Index index_;
};
static_assert(!std::is_abstract_v<ociImageDestination>);

}  // namespace

// The order of steps matters: the lock needs the open directory, and the index must be read under
// the lock, or a commit by another writer in between would be undone by ours. An early return
// closes layoutFd and so gives up the lock.
Result<std::unique_ptr<private_::ImageDestination>> ociReference::NewImageDestination(
    const Context& ctx, const types::SystemContext* sys) const {
  std::error_code ec;
  const bool created = fs::create_directories(path_, ec);
  if (ec) return errors::PosixError("creating directory " + path_, ec.value());
  // Directory creation is subject to the umask, so 077 would leave 0700. The mode is therefore set
  // explicitly, but only on a directory made here, not on an existing layout.
  if (created) fs::permissions(path_, fs::perms(0755), fs::perm_options::replace, ec);
  ASSIGN_OR_RETURN(internal::UniqueFd layoutFd, internal::OpenDirectory(path_));
  // One writer at a time, and no delete while a writer may still reference
  // blobs it found present.
  RETURN_IF_ERROR(internal::LockExclusive(ctx, layoutFd.get(), path_));
  ocispec::Index index;
  auto read = readIndex(layoutFd.get(), path_);
  if (read) {
    index = std::move(*read);
  } else if (read.error().Is(ErrorKind::NotFound)) {
    index.SchemaVersion = 2;
  } else {
    // An index that is there but cannot be read or parsed stops the opening; starting afresh would
    // drop its images at Commit.
    return read.error();
  }
  RETURN_IF_ERROR(internal::MkdirAllBeneath(layoutFd.get(), "blobs", path_ + "/blobs"));
  ASSIGN_OR_RETURN(blobRoot root, openBlobRoot(*this, sys, layoutFd.get()));
  auto self = std::static_pointer_cast<const ociReference>(shared_from_this());
  return std::unique_ptr<private_::ImageDestination>(std::make_unique<ociImageDestination>(
      std::move(self), sys, std::move(layoutFd), std::move(root), std::move(index)));
}

}  // namespace imgferry::oci::layout
