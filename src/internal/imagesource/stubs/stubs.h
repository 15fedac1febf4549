// Building blocks for image sources that lack an optional capability. Each is
// a mixin deriving virtually from private_::ImageSource; a transport's source
// class inherits the ones it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/private/private.h"

namespace imgferry::internal::imagesource::stubs {

// Refuses chunked reads: SupportsGetBlobAt is false and GetBlobAt fails with
// "internal error: GetBlobAt is not supported by the %q transport". Built
// from the source's reference (or a transport name), whose transport name
// the message carries.
class NoGetBlobAt : public virtual private_::ImageSource {
 public:
  explicit NoGetBlobAt(const types::ImageReference& ref) : transportName_(ref.Transport().Name()) {}
  explicit NoGetBlobAt(std::string transportName) : transportName_(std::move(transportName)) {}

  bool SupportsGetBlobAt() const override { return false; }
  Result<std::unique_ptr<private_::BlobChunkStreams>> GetBlobAt(
      const Context& ctx, const types::BlobInfo& info, const std::vector<private_::ImageSourceChunk>& chunks) override;

 private:
  std::string transportName_;
};

// For sources that implement GetBlobAt themselves.
class ImplementsGetBlobAt : public virtual private_::ImageSource {
 public:
  bool SupportsGetBlobAt() const override { return true; }
};

}  // namespace imgferry::internal::imagesource::stubs
