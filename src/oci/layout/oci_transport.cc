/*
 * Turns "oci" reference strings into references and gives sources and destinations their common
 * ways into a layout directory. A source parses the index with readIndex, picks an entry with
 * getManifestDescriptor and loads its manifest with readBlobDocument. A destination starts from
 * the same readIndex and turns its changed index back into JSON with marshalIndex. Both get their
 * blob root from openBlobRoot and blob paths from BlobRelPath, and the root's shared flag has to
 * be passed to the latter so that path and root fit together.
 */
#include "oci/layout/oci_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/json/json.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"
#include "oci/internal/oci_util.h"
#include "oci/layout/layout_internal.h"

namespace imgferry::oci::layout {

namespace {

namespace digest = ::imgferry::internal::digest;
namespace errors = ::imgferry::internal::errors;
namespace manifest = ::imgferry::internal::manifest;

class ociTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "oci"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override {
    auto [dir, image] = internal::SplitPathAndImage(reference);
    return NewReference(dir, image);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    return internal::ValidateScope(scope);
  }
};

}  // namespace

const types::ImageTransport& Transport() {
  // Never deleted, so references can still use the transport while static objects are being
  // destroyed.
  static const ociTransport* t = new ociTransport();
  return *t;
}

const types::ImageTransport& ociReference::Transport() const { return layout::Transport(); }

Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& dir, const std::string& image) {
  ASSIGN_OR_RETURN(std::string resolved, internal::ResolveReferencePath(dir, image));
  // The reference has to be owned by a shared_ptr: opening a source or a destination calls
  // shared_from_this on it.
  return std::shared_ptr<const types::ImageReference>(std::make_shared<ociReference>(dir, resolved, image));
}

Result<std::string> BlobRelPath(const digest::Digest& d, bool sharedBlobDir) {
  // The digest becomes a path: check it again, whatever validated it before.
  if (auto v = digest::Validate(d.String()); !v)
    return Errorf("unexpected digest reference %s: %w", d.String(), v.error());
  std::string rel = std::string(d.Algorithm()) + "/" + std::string(d.Encoded());
  return sharedBlobDir ? rel : "blobs/" + rel;
}

// The returned root owns the descriptor it opens. layoutFd stays the caller's and is not used when
// a shared blob directory is configured.
Result<blobRoot> openBlobRoot(const ociReference& ref, const types::SystemContext* sys, int layoutFd) {
  blobRoot root;
  if (sys && !sys->OCISharedBlobDirPath.empty()) {
    ASSIGN_OR_RETURN(root.fd, internal::OpenDirectory(sys->OCISharedBlobDirPath));
    root.display = sys->OCISharedBlobDirPath;
    root.shared = true;
    return root;
  }
  // A descriptor of its own: a dup would share the writer's lock and keep
  // it after the destination closed.
  int fd = ::openat(layoutFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::PosixError("open " + ref.dir(), errno);
  root.fd = internal::UniqueFd(fd);
  root.display = ref.dir();
  return root;
}

Result<ocispec::Index> readIndex(int layoutFd, const std::string& layoutDisplay) {
  const std::string display = layoutDisplay + "/" + std::string(kIndexFile);
  // The kind of the open error matters to callers: NewImageDestination recognises a missing index
  // by NotFound and starts a new one.
  ASSIGN_OR_RETURN(auto f, internal::OpenRegularFileBeneath(layoutFd, kIndexFile, display));
  ASSIGN_OR_RETURN(std::string bytes, manifest::ReadAtMost(*f, kMaxIndexSize), "reading " + display);
  ocispec::Index index;
  auto doc = manifest::codec::ParseDocument(bytes);
  // Decoding is tried only on a document that parsed; a syntax error and a wrong structure end in
  // the same message form.
  Result<> decoded = doc ? ocispec::DecodeJSON(*doc, index, "") : Result<>(doc.error());
  if (!decoded) return Errorf("parsing %s: %w", display, decoded.error());
  return index;
}

Result<std::pair<ocispec::Descriptor, size_t>> getManifestDescriptor(const ocispec::Index& index,
                                                                     const std::string& image) {
  if (image.empty()) {
    // The check for exactly one entry also refuses an empty index, with the
    // same message as for several.
    if (index.Manifests.size() != 1)
      return Error("more than one image in oci, choose an image", ErrorKind::InvalidArgument);
    return std::pair{index.Manifests[0], size_t{0}};
  }
  std::vector<std::string> unsupported;
  // The first supported match wins, and an unsupported one does not stop the search: with "v1" on
  // entry 0 of some other type and on entry 1 as an image manifest, entry 1 is returned with
  // position 1. The types passed over matter only when nothing else matches, where they tell an
  // unsupported image from a missing one.
  for (size_t i = 0; i < index.Manifests.size(); ++i) {
    const auto& d = index.Manifests[i];
    auto name = d.Annotations.find(std::string(internal::kRefNameAnnotation));
    if (name == d.Annotations.end() || name->second != image) continue;
    if (d.MediaType == manifest::MediaTypeImageManifest || d.MediaType == manifest::MediaTypeImageIndex)
      return std::pair{d, i};
    unsupported.push_back(d.MediaType);
  }
  if (!unsupported.empty())
    return Errorf("reference %q matches unsupported manifest MIME types %q", image, unsupported)
        .WithKind(ErrorKind::Unsupported);
  return ImageNotFoundError(image);
}

// The whole document is held in memory, hence the limit. digestText can come straight from the
// index, so it is parsed before it is made into a path.
Result<std::string> readBlobDocument(const blobRoot& root, const std::string& digestText, size_t limit) {
  auto parsed = digest::Digest::Parse(digestText);
  if (!parsed) return Errorf("unexpected digest reference %s: %w", digestText, parsed.error());
  const digest::Digest& d = *parsed;
  ASSIGN_OR_RETURN(std::string rel, BlobRelPath(d, root.shared));
  const std::string display = root.Display(rel);
  ASSIGN_OR_RETURN(auto f, internal::OpenRegularFileBeneath(root.fd.get(), rel, display));
  ASSIGN_OR_RETURN(std::string bytes, manifest::ReadAtMost(*f, limit), "reading " + display);
  return bytes;
}

std::string marshalIndex(const ocispec::Index& index) {
  return ::imgferry::internal::json::Marshal(ocispec::ToJSON(index));
}

}  // namespace imgferry::oci::layout
