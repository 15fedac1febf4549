// An image read from a Docker archive: the source of both the archive and
// the engine transports. It chooses the archive's item, serves the
// configuration and the layers (uncompressed, named by their diff IDs) and
// generates the schema 2 manifest that describes them.
//
// The image is loaded on the first manifest or blob request, once; the
// result, a failure included, is kept. After that GetBlob may run on several
// threads at once (each read opens the archive file anew).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "docker/internal/tarfile/reader.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"

namespace imgferry::docker::internal::tarfile {

namespace private_ = ::imgferry::internal::private_;

class Source final : public ::imgferry::internal::imagesource::impl::PropertyMethods,
                     public ::imgferry::internal::imagesource::impl::NoSignatures,
                     public ::imgferry::internal::imagesource::impl::DoesNotAffectLayerInfosForCopy,
                     public ::imgferry::internal::imagesource::impl::Compat,
                     public ::imgferry::internal::imagesource::stubs::NoGetBlobAt {
 public:
  // Reads the image selected by ref (may be null) or sourceIndex (-1: none)
  // from archive; closeArchive says whether closing the source closes the
  // reader too. imageRef is the reference that opened the source; its
  // transport is named by GetBlobAt's refusal.
  Source(std::shared_ptr<const types::ImageReference> imageRef, std::shared_ptr<Reader> archive,
         bool closeArchive, std::shared_ptr<const reference::NamedTagged> ref, int sourceIndex);

  std::shared_ptr<const types::ImageReference> Reference() const override { return imageRef_; }
  // Closes the reader when the source owns it (removing a temporary copy).
  Result<> Close() override;

  // Fails for an instance digest ("Manifest lists are not supported by
  // \"docker-daemon:\"").
  Result<types::RawManifest> GetManifest(
      const Context& ctx, const std::optional<::imgferry::internal::digest::Digest>& instance) override;
  // The configuration or a layer (decompressed when stored compressed);
  // anything else is a NotFound "Unknown blob %s".
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info,
                                    types::BlobInfoCache& cache) override;

 private:
  struct layerInfo {
    std::string path;  // cleaned
    int64_t size = -1;
  };
  // Everything load() learns.
  struct loaded {
    std::string configBytes;
    ::imgferry::internal::digest::Digest configDigest;
    std::vector<::imgferry::internal::digest::Digest> diffIDs;
    std::map<::imgferry::internal::digest::Digest, layerInfo> knownLayers;
  };
  Result<const loaded*> ensureLoaded();
  Result<loaded> load();
  Result<> findLayerSizes(std::map<std::string, int64_t>& sizes);

  std::shared_ptr<const types::ImageReference> imageRef_;
  std::shared_ptr<Reader> archive_;
  bool closeArchive_;
  std::shared_ptr<const reference::NamedTagged> ref_;
  int sourceIndex_;

  std::mutex mu_;
  // Protected by mu_: set once, then only read.
  std::optional<Result<loaded>> loaded_;
  std::optional<std::string> generatedManifest_;
};
static_assert(!std::is_abstract_v<Source>);

}  // namespace imgferry::docker::internal::tarfile
