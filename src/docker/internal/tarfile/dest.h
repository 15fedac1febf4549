// An image written into a Docker archive stream: the building block of the
// archive and engine transports' destinations. Blobs go straight into the
// shared Writer; the manifest adds the image's legacy metadata and its
// "manifest.json" item.
//
// Not thread-safe for blob writes (HasThreadSafePutBlob is false); the
// Writer's lock serialises everything on one archive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/internal/tarfile/writer.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "types/system_context.h"

namespace imgferry::docker::internal::tarfile {

namespace private_ = ::imgferry::internal::private_;

class Destination : public ::imgferry::internal::imagedestination::impl::PropertyMethods,
                    public ::imgferry::internal::imagedestination::impl::Compat,
                    public ::imgferry::internal::imagedestination::stubs::NoPutBlobPartial,
                    public ::imgferry::internal::imagedestination::stubs::NoSignatures {
 public:
  // Writes one image into archive, recording it under repoTags. Only the
  // schema 2 manifest type is accepted, blobs are written one at a time and
  // never refer to foreign URLs; the transports differ in the layer
  // compression they want and in OS matching. transportName is named by
  // PutBlobPartial's refusal. sys may be null and must outlive the
  // destination.
  Destination(types::LayerCompression desiredLayerCompression, bool mustMatchRuntimeOS,
              std::string transportName, std::shared_ptr<Writer> archive,
              std::vector<std::shared_ptr<const reference::NamedTagged>> repoTags,
              const types::SystemContext* sys);

  // Appends names to record for the image.
  void AddRepoTags(const std::vector<std::shared_ptr<const reference::NamedTagged>>& tags);

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override;
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info,
      const private_::TryReusingBlobOptions& options) override;
  Result<> PutManifest(const Context& ctx, std::string_view manifest,
                       const std::optional<::imgferry::internal::digest::Digest>& instanceDigest) override;

 protected:
  const std::shared_ptr<Writer>& archive() const { return archive_; }

 private:
  std::shared_ptr<Writer> archive_;
  std::vector<std::shared_ptr<const reference::NamedTagged>> repoTags_;
  const types::SystemContext* sys_;
  // The configuration written by this destination, for the legacy metadata.
  std::string config_;
};

}  // namespace imgferry::docker::internal::tarfile
