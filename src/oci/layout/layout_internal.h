// Shared by the layout source, destination and deletion.
#pragma once

#include <string>
#include <utility>

#include "internal/manifest/oci_spec.h"
#include "oci/internal/files.h"
#include "oci/layout/oci_transport.h"

namespace imgferry::oci::layout {

namespace ocispec = ::imgferry::internal::manifest::ocispec;

// The layout files.
inline constexpr std::string_view kIndexFile = "index.json";
inline constexpr std::string_view kLayoutFile = "oci-layout";
inline constexpr std::string_view kLayoutFileContent = R"({"imageLayoutVersion":"1.0.0"})";

// The most of "index.json" read into memory. Far above any real layout (an
// entry takes a few hundred bytes), but a link to an endless device fails.
inline constexpr size_t kMaxIndexSize = 64 << 20;

// An open directory that blob paths are resolved beneath.
struct blobRoot {
  internal::UniqueFd fd;
  std::string display;  // the directory, for messages
  bool shared = false;  // a shared blob directory (paths without "blobs/")

  // The display form of a relative path beneath the root.
  std::string Display(const std::string& rel) const { return display + "/" + rel; }
};

// The root of ref's blobs under sys: the shared blob directory when one is
// set, else the layout directory (layoutFd, borrowed, is opened again).
Result<blobRoot> openBlobRoot(const ociReference& ref, const types::SystemContext* sys, int layoutFd);

// Reads and parses "index.json" beneath the layout; a missing file keeps
// its NotFound kind.
Result<ocispec::Index> readIndex(int layoutFd, const std::string& layoutDisplay);

// The entry of index that image names (empty: the only entry), and its
// position.
Result<std::pair<ocispec::Descriptor, size_t>> getManifestDescriptor(const ocispec::Index& index,
                                                                     const std::string& image);

// Reads the whole blob d (a manifest or an index) of at most limit bytes.
Result<std::string> readBlobDocument(const blobRoot& root, const std::string& digest, size_t limit);

// The compact JSON of index, as "index.json" holds it.
std::string marshalIndex(const ocispec::Index& index);

}  // namespace imgferry::oci::layout
