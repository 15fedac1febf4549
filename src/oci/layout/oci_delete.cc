// Deleting an image from an OCI layout, with the blobs only it uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"
#include "oci/layout/layout_internal.h"

namespace imgferry::oci::layout {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace log = ::imgferry::internal::log;
namespace manifest = ::imgferry::internal::manifest;

// Nested indexes deeper than this are refused: a blob whose content does
// not match its name could otherwise make an index contain itself.
constexpr int kMaxNesting = 32;

using blobCounts = std::map<std::string, int>;

Result<> countBlobs(const blobRoot& root, const ocispec::Descriptor& desc, blobCounts& counts, int depth);

template <class R>
Result<R> readDocument(const blobRoot& root, const std::string& digest) {
  ASSIGN_OR_RETURN(std::string bytes, readBlobDocument(root, digest, manifest::MaxManifestBodySize));
  R record;
  auto doc = manifest::codec::ParseDocument(bytes);
  Result<> decoded = doc ? ocispec::DecodeJSON(*doc, record, "") : Result<>(doc.error());
  if (!decoded) return Errorf("parsing %s: %w", digest, decoded.error());
  return record;
}

Result<> countManifest(const blobRoot& root, const ocispec::Descriptor& desc, blobCounts& counts) {
  ASSIGN_OR_RETURN(auto m, readDocument<ocispec::Manifest>(root, desc.Digest));
  counts[m.Config.Digest]++;
  for (const auto& l : m.Layers) counts[l.Digest]++;
  counts[desc.Digest]++;
  return Ok();
}

Result<> countIndex(const blobRoot& root, const ocispec::Descriptor& desc, blobCounts& counts, int depth) {
  if (depth > kMaxNesting)
    return Errorf("index %s nests deeper than %d levels", desc.Digest, kMaxNesting).WithKind(ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(auto index, readDocument<ocispec::Index>(root, desc.Digest));
  for (const auto& d : index.Manifests) RETURN_IF_ERROR(countBlobs(root, d, counts, depth + 1));
  counts[desc.Digest]++;
  return Ok();
}

Result<> countBlobs(const blobRoot& root, const ocispec::Descriptor& desc, blobCounts& counts, int depth) {
  if (desc.MediaType == manifest::MediaTypeImageManifest) return countManifest(root, desc, counts);
  if (desc.MediaType == manifest::MediaTypeImageIndex) return countIndex(root, desc, counts, depth);
  return Errorf("unsupported mediaType in index: %q", desc.MediaType).WithKind(ErrorKind::Unsupported);
}

// Removes blobs/<algorithm>/<hex> beneath the layout; a missing blob is no
// error.
Result<> deleteBlob(int layoutFd, const std::string& layoutDisplay, const std::string& digestText) {
  auto parsed = ::imgferry::internal::digest::Digest::Parse(digestText);
  if (!parsed) return Errorf("unexpected digest reference %s: %w", digestText, parsed.error());
  ASSIGN_OR_RETURN(std::string rel, BlobRelPath(*parsed, /*sharedBlobDir=*/false));
  const std::string display = layoutDisplay + "/" + rel;
  log::Debugf("Deleting blob at %q", display);
  const std::string parent = rel.substr(0, rel.rfind('/'));
  auto dir = internal::OpenBeneath(layoutFd, parent, O_PATH | O_DIRECTORY, layoutDisplay + "/" + parent);
  if (!dir) {
    if (dir.error().Is(ErrorKind::NotFound)) return Ok();
    return dir.error();
  }
  const std::string base = rel.substr(rel.rfind('/') + 1);
  if (::unlinkat(dir->get(), base.c_str(), 0) != 0 && errno != ENOENT)
    return errors::PosixError("remove " + display, errno);
  return Ok();
}

}  // namespace

Result<> ociReference::DeleteImage(const Context& ctx, const types::SystemContext* sys) const {
  ASSIGN_OR_RETURN(internal::UniqueFd layoutFd, internal::OpenDirectory(path_));
  // Writers hold the lock while they may reference blobs they found present.
  RETURN_IF_ERROR(internal::LockExclusive(ctx, layoutFd.get(), path_));
  ASSIGN_OR_RETURN(ocispec::Index index, readIndex(layoutFd.get(), path_));
  ASSIGN_OR_RETURN(auto found, getManifestDescriptor(index, image_));
  ASSIGN_OR_RETURN(blobRoot root, openBlobRoot(*this, sys, layoutFd.get()));

  blobCounts ofImage;
  RETURN_IF_ERROR(countBlobs(root, found.first, ofImage, 0));
  blobCounts ofLayout;
  for (const auto& d : index.Manifests) RETURN_IF_ERROR(countBlobs(root, d, ofLayout, 0));

  // The index goes first: a failure or a crash after this point leaves
  // unreferenced blobs behind, never an index that names missing ones.
  struct stat st;
  mode_t mode = 0644;
  if (::fstatat(layoutFd.get(), std::string(kIndexFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    mode = st.st_mode & 07777;
  index.Manifests.erase(index.Manifests.begin() + static_cast<std::ptrdiff_t>(found.second));
  RETURN_IF_ERROR(
      internal::ReplaceFileAt(layoutFd.get(), path_, std::string(kIndexFile), marshalIndex(index) + "\n", mode));

  std::vector<Error> failures;
  for (const auto& [digest, n] : ofImage) {
    if (digest.empty() || ofLayout[digest] != n) continue;
    if (auto r = deleteBlob(layoutFd.get(), path_, digest); !r) failures.push_back(r.error());
  }
  if (!failures.empty()) return Error::Join(std::move(failures));
  return Ok();
}

}  // namespace imgferry::oci::layout
