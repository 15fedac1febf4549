// Reading an image from the engine: the engine saves it into a temporary
// archive file, which is then read like any Docker archive.
#include "docker/internal/tarfile/src.h"

#include "docker/daemon/client.h"
#include "docker/daemon/transport.h"

namespace imgferry::docker::daemon {

Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> daemonReference::NewImageSource(
    const Context& ctx, const types::SystemContext* sys) const {
  ASSIGN_OR_RETURN(auto client, engineClient::New(sys));
  auto saved = client->ImageSave(ctx, {StringWithinTransport()});
  if (!saved) return Errorf("loading image from docker engine: %w", saved.error());
  auto archive = internal::tarfile::Reader::NewReaderFromStream(ctx, sys, **saved);
  saved->reset();  // ends the request (and its thread) before anything else
  if (!archive) return archive.error();
  // The engine saved exactly the one image asked for.
  return std::unique_ptr<::imgferry::internal::private_::ImageSource>(
      std::make_unique<internal::tarfile::Source>(shared_from_this(), std::move(*archive),
                                                  /*closeArchive=*/true, nullptr, -1));
}

}  // namespace imgferry::docker::daemon
