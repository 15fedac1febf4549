#include "cmd/imgferry/layers.h"

#include <stdlib.h>

#include <cerrno>
#include <set>

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "directory/directory_transport.h"
#include "internal/image/image.h"
#include "pkg/blobinfocache/default.h"

namespace imgferry::cmd {

namespace cli = internal::cli;
namespace io = internal::io;
namespace private_ = internal::private_;
using internal::digest::Digest;

Result<std::vector<blobDigest>> blobsFromArguments(const std::vector<std::string>& layerArgs) {
  std::vector<blobDigest> out;
  for (const auto& arg : layerArgs) {
    std::string text = arg.starts_with("sha256:") ? arg : "sha256:" + arg;
    ASSIGN_OR_RETURN(Digest d, Digest::Parse(text));
    out.push_back({d, false});
  }
  return out;
}

namespace {

// A new directory "layers-" + random suffix in the current directory.
Result<std::string> makeLayersDirectory() {
  char name[] = "layers-XXXXXX";
  if (::mkdtemp(name) == nullptr) return internal::errors::PosixError("mkdir layers-*", errno);
  return std::string(name);
}

// Every layer once, in manifest order, then the configuration.
std::vector<blobDigest> blobsOfImage(const types::Image& img) {
  std::vector<blobDigest> out;
  std::set<Digest> seen;
  for (const auto& l : img.LayerInfos())
    if (seen.insert(l.Digest).second) out.push_back({l.Digest, false});
  if (const Digest config = img.ConfigInfo().Digest; !config.empty()) out.push_back({config, true});
  return out;
}

}  // namespace

Result<> layersOptions::run(const std::vector<std::string>& args, io::Writer&) {
  if (stdErr != nullptr)
    (void)stdErr->Write(io::AsBytes("DEPRECATED: imgferry layers is deprecated in favor of imgferry copy\n"));
  if (args.empty()) return Error("Usage: layers imageReference [layer...]", ErrorKind::InvalidArgument);
  const std::string& imageName = args[0];
  RETURN_IF_ERROR(reexecIfNecessaryForImages({imageName}));

  const commandContext timeout(global->commandTimeoutContext());
  const Context& ctx = timeout.get();

  ASSIGN_OR_RETURN(const types::SystemContext sys, image->newSystemContext());
  auto cache = pkg::blobinfocache::DefaultCache(&sys);

  std::unique_ptr<private_::ImageSource> src;
  RETURN_IF_ERROR(pkg::retry::IfNecessary(
      ctx,
      [&]() -> Result<> {
        ASSIGN_OR_RETURN(src, parseImageSource(ctx, *image, imageName));
        return Ok();
      },
      *retryOpts));

  auto unparsed = internal::image::UnparsedInstance(*src, std::nullopt);
  std::unique_ptr<internal::image::SourcedImage> img;
  auto built = pkg::retry::IfNecessary(
      ctx,
      [&]() -> Result<> {
        ASSIGN_OR_RETURN(img, internal::image::SourcedFromUnparsedImage(ctx, &sys, *unparsed));
        return Ok();
      },
      *retryOpts);
  if (!built) {
    if (auto closed = src->Close(); !closed) return Errorf("%w (closing image source: %v)", built.error(), closed.error());
    return built.error();
  }

  // From here on the source is closed on every way out.
  auto withImage = [&]() -> Result<> {
    std::vector<blobDigest> blobs;
    if (args.size() > 1) {
      ASSIGN_OR_RETURN(blobs, blobsFromArguments(std::vector<std::string>(args.begin() + 1, args.end())));
    } else {
      blobs = blobsOfImage(*img);
    }

    ASSIGN_OR_RETURN(std::string dir, makeLayersDirectory());
    ASSIGN_OR_RETURN(auto destRef, directory::NewReference(dir));
    ASSIGN_OR_RETURN(auto dest, destRef->NewImageDestination(ctx, nullptr));

    auto withDest = [&]() -> Result<> {
      for (const auto& b : blobs) {
        types::BlobStream blob;
        RETURN_IF_ERROR(pkg::retry::IfNecessary(
            ctx,
            [&]() -> Result<> {
              ASSIGN_OR_RETURN(blob, src->GetBlob(ctx, types::BlobInfo{.Digest = b.digest, .Size = -1}, *cache));
              return Ok();
            },
            *retryOpts));
        RETURN_IF_ERROR(dest->PutBlobWithOptions(ctx, *blob.Stream,
                                                 types::BlobInfo{.Digest = b.digest, .Size = blob.Size},
                                                 private_::PutBlobOptions{.Cache = cache.get(), .IsConfig = b.isConfig}));
      }
      types::RawManifest m;
      RETURN_IF_ERROR(pkg::retry::IfNecessary(
          ctx,
          [&]() -> Result<> {
            ASSIGN_OR_RETURN(m, img->Manifest(ctx));
            return Ok();
          },
          *retryOpts));
      RETURN_IF_ERROR(dest->PutManifest(ctx, m.Bytes, std::nullopt));
      return dest->Commit(ctx, *unparsed);
    };
    Result<> result = withDest();
    if (auto closed = dest->Close(); !closed) return noteCloseFailure(result, "closing destination", closed.error());
    return result;
  };

  Result<> result = withImage();
  img.reset();
  if (auto closed = src->Close(); !closed) return noteCloseFailure(result, "closing image", closed.error());
  return result;
}

std::unique_ptr<cli::Command> layersCmd(globalOptions* global) {
  auto groups = singleImageFlags(global, /*registryOnly=*/false);
  auto opts = std::make_shared<layersOptions>();
  opts->global = global;
  groups.bind(*opts);

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "layers [command options] IMAGE-NAME [LAYER...]",
      .Short = "Get layers of IMAGE-NAME",
      .Hidden = true,
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) {
        io::FdWriter err(2, /*owned=*/false);
        opts->stdErr = &err;
        return opts->run(args, out);
      }),
  });
  cli::FlagSet& fs = cmd->Flags();
  groups.addTo(fs);
  return cmd;
}

}  // namespace imgferry::cmd
