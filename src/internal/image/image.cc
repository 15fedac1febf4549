#include "internal/image/image.h"

namespace imgferry::internal::image {

// Image views are being written; until then every entry point says so
// plainly instead of pretending to work.
namespace {
Error notBuilt() { return Error("image views are not built yet", ErrorKind::Unsupported); }
}  // namespace

std::unique_ptr<private_::UnparsedImage> UnparsedInstance(private_::ImageSource&, std::optional<digest::Digest>) {
  return nullptr;
}

Result<std::unique_ptr<types::Image>> FromUnparsedImage(const Context&, const types::SystemContext*,
                                                        private_::UnparsedImage&) {
  return notBuilt();
}

Result<std::unique_ptr<types::ImageCloser>> FromSource(const Context&, const types::SystemContext*,
                                                       std::unique_ptr<private_::ImageSource>) {
  return notBuilt();
}

Result<std::unique_ptr<types::ImageCloser>> FromReference(const Context&, const types::SystemContext*,
                                                          std::shared_ptr<const types::ImageReference>) {
  return notBuilt();
}

}  // namespace imgferry::internal::image
