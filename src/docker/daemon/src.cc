// Reading an image from the engine: the engine saves it into a temporary
// archive file, which is then read like any Docker archive.
#include "docker/daemon/client.h"
#include "docker/daemon/transport.h"
#include "docker/internal/tarfile/src.h"

namespace imgferry::docker::daemon {

namespace {

class daemonImageSource final : public internal::tarfile::Source {
 public:
  daemonImageSource(std::shared_ptr<const daemonReference> ref, std::shared_ptr<internal::tarfile::Reader> archive)
      : Source(std::move(archive), /*closeArchive=*/true, nullptr, -1, "docker-daemon"), ref_(std::move(ref)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override { return closeArchive(); }

 private:
  std::shared_ptr<const daemonReference> ref_;
};
static_assert(!std::is_abstract_v<daemonImageSource>);

}  // namespace

Result<std::unique_ptr<::imgferry::internal::private_::ImageSource>> daemonReference::NewImageSource(
    const Context& ctx, const types::SystemContext* sys) const {
  ASSIGN_OR_RETURN(auto client, engineClient::New(sys));
  auto saved = client->ImageSave(ctx, {StringWithinTransport()});
  if (!saved) return Errorf("loading image from docker engine: %w", saved.error());
  auto archive = internal::tarfile::Reader::NewReaderFromStream(sys, **saved);
  saved->reset();  // ends the request (and its thread) before anything else
  if (!archive) return archive.error();
  auto self = std::static_pointer_cast<const daemonReference>(shared_from_this());
  return std::unique_ptr<::imgferry::internal::private_::ImageSource>(
      std::make_unique<daemonImageSource>(std::move(self), std::move(*archive)));
}

}  // namespace imgferry::docker::daemon
