/*
 * Puts one image into a shared tar Writer. PutBlobWithOptions writes each new blob as an entry and
 * records its digest and size; TryReusingBlobWithOptions answers from those records. PutManifest
 * then combines the parsed manifest, the kept configuration bytes and the repo tags into the
 * archive's metadata, so the configuration blob and any AddRepoTags call have to come before it.
 * Methods that use the Writer's contents take its lock first and then call its ...Locked
 * functions.
 */
#include "docker/internal/tarfile/dest.h"

#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/streamdigest/stream_digest.h"
#include "manifest/docker_schema2.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace log = ::imgferry::internal::log;
namespace manifestlib = ::imgferry::internal::manifest;
namespace streamdigest = ::imgferry::internal::streamdigest;
using ::imgferry::internal::digest::Digest;

Error unknownDigest() {
  return Error("Can not check for a blob with unknown digest", ErrorKind::InvalidArgument);
}

}  // namespace

Destination::Destination(types::LayerCompression desiredLayerCompression, bool mustMatchRuntimeOS,
                         std::string transportName, std::shared_ptr<Writer> archive,
                         std::vector<std::shared_ptr<const reference::NamedTagged>> repoTags,
                         const types::SystemContext* sys)
    : PropertyMethods({
          .SupportedManifestMIMETypes = {std::string(manifestlib::DockerV2Schema2MediaType)},
          .DesiredLayerCompression = desiredLayerCompression,
          .AcceptsForeignLayerURLs = false,
          .MustMatchRuntimeOS = mustMatchRuntimeOS,
          .IgnoresEmbeddedDockerReference = false,
          .HasThreadSafePutBlob = false,
      }),
      NoPutBlobPartial(std::move(transportName)),
      NoSignatures("Storing signatures for docker tar files is not supported"),
      archive_(std::move(archive)),
      repoTags_(std::move(repoTags)),
      sys_(sys) {}

// Appends without dropping duplicates and without taking the archive's lock. PutManifest reads
// repoTags_ when it runs, so names added later are not in what it has written.
void Destination::AddRepoTags(const std::vector<std::shared_ptr<const reference::NamedTagged>>& tags) {
  repoTags_.insert(repoTags_.end(), tags.begin(), tags.end());
}

Result<private_::UploadedBlob> Destination::PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                               const types::BlobInfo& inputInfo,
                                                               const private_::PutBlobOptions& options) {
  // A tar header states the size before the data, so a blob of unknown size
  // or digest is staged on disk first.
  types::BlobInfo info = inputInfo;
  // Declared outside the if block because input may point into it until the data has been written.
  std::optional<streamdigest::SpooledBlob> spooled;
  io::Reader* input = &stream;
  // The digest determines the entry's path and the size goes with the data, so either one missing
  // forces the staging. ComputeBlobInfo fills in info, and input switches to the staged copy
  // because stream has been consumed by then.
  if (info.Size == -1 || info.Digest.empty()) {
    log::Debugf("docker tarfile: input with unknown size, streaming to disk first ...");
    ASSIGN_OR_RETURN(spooled, streamdigest::ComputeBlobInfo(ctx, sys_, stream, &info));
    log::Debugf("... streaming done");
    input = spooled->Stream.get();
  }

  // Taken only after any staging, so a slow input being spooled does not hold up other users of
  // the archive. It is then held until the return, which makes lookup, write and record one step:
  // two images sharing a layer cannot both write it.
  auto lock = archive_->lock();
  RETURN_IF_ERROR(archive_->ensureUsableLocked());
  if (info.Digest.empty()) return unknownDigest();
  auto existing = archive_->blobSizeLocked(info.Digest);
  // A layer that is already present is not written again and input stays unread. A configuration
  // carries on, because its bytes are needed below.
  if (existing && !options.IsConfig) return private_::UploadedBlob{info.Digest, *existing};

  if (options.IsConfig) {
    auto bytes = io::ReadAll(*input, manifestlib::MaxConfigBodySize);
    if (!bytes) return Errorf("reading Config file stream: %w", bytes.error());
    // A second image with the same configuration still needs it for its own
    // legacy metadata, even though the entry is written only once.
    if (existing) {
      config_ = std::move(*bytes);
      return private_::UploadedBlob{info.Digest, *existing};
    }
    // info.Size is what gets recorded further down, so it must match the bytes read. With a stated
    // size of 1200 and 1100 bytes read, the call fails before anything is written.
    if (static_cast<int64_t>(bytes->size()) != info.Size)
      return Errorf("Size mismatch when copying %s, expected %d, got %d", info.Digest.String(), info.Size,
                    bytes->size())
          .WithKind(ErrorKind::SizeMismatch);
    ASSIGN_OR_RETURN(std::string path, Writer::configPath(info.Digest));
    if (auto r = archive_->sendBytesLocked(path, *bytes); !r)
      return Errorf("writing Config file: %w", r.error());
    config_ = std::move(*bytes);
  } else {
    ASSIGN_OR_RETURN(std::string path, Writer::layerPath(info.Digest));
    RETURN_IF_ERROR(archive_->sendFileLocked(ctx, path, info.Size, *input));
  }
  // Reached only when the write succeeded, so a failed write does not leave a record that later
  // calls would reuse.
  archive_->recordBlobLocked(info.Digest, info.Size);
  return private_::UploadedBlob{info.Digest, info.Size};
}

Result<std::optional<private_::ReusedBlob>> Destination::TryReusingBlobWithOptions(
    const Context&, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) {
  // An empty optional means "no match" and is not an error; a caller that insists on a compression
  // gets it without a lookup.
  if (options.RequiredCompression != nullptr) return std::optional<private_::ReusedBlob>();
  auto lock = archive_->lock();
  if (info.Digest.empty()) return unknownDigest();
  auto size = archive_->blobSizeLocked(info.Digest);
  if (!size) return std::optional<private_::ReusedBlob>();
  private_::ReusedBlob r;
  r.Digest = info.Digest;
  r.Size = *size;
  return std::optional<private_::ReusedBlob>(r);
}

Result<> Destination::PutManifest(const Context&, std::string_view m,
                                  const std::optional<Digest>& instanceDigest) {
  if (instanceDigest)
    return Error("Manifest lists are not supported for docker tar files", ErrorKind::Unsupported);
  auto parsed = manifest::Schema2FromManifest(m);
  if (!parsed) return Errorf("parsing manifest: %w", parsed.error());
  // Successful parsing is not enough: JSON that parses but lacks the media type is rejected here
  // too, with the error type that names the manifest's type as the cause.
  if (parsed->SchemaVersion != 2 || parsed->MediaType != manifestlib::DockerV2Schema2MediaType)
    return types::ManifestTypeRejectedError(
        Error("Unsupported manifest type, need a Docker schema 2 manifest"));

  auto lock = archive_->lock();
  RETURN_IF_ERROR(archive_->ensureUsableLocked());
  RETURN_IF_ERROR(archive_->writeLegacyMetadataLocked(parsed->LayersDescriptors, config_, repoTags_));
  ASSIGN_OR_RETURN(Digest configDigest, Digest::Parse(parsed->ConfigDescriptor.Digest));
  return archive_->ensureManifestItemLocked(parsed->LayersDescriptors, configDigest, repoTags_);
}

}  // namespace imgferry::docker::internal::tarfile
