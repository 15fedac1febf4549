// Reading images from a registry.
#include "docker/docker_transport.h"
#include "internal/private/private.h"

namespace imgferry::docker {

Result<std::unique_ptr<internal::private_::ImageSource>> dockerReference::NewImageSource(
    const Context&, const types::SystemContext*) const {
  return Error("reading images from a registry is not implemented yet", ErrorKind::Unsupported);
}

}  // namespace imgferry::docker
