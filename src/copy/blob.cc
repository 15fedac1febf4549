// The blob pipeline: one blob's stream from the source, through digest
// verification, progress counting, compression detection, the optional side
// branch that computes the uncompressed digest, the compression change and
// progress events, into the destination's blob write. Every stage is a
// stream over the previous one, so memory stays bounded whatever the blob's
// size.
#include <chrono>

#include "copy/compression.h"
#include "copy/copy_internal.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "pkg/compression/compression.h"

namespace imgferry::copy {

namespace {

namespace im = internal::manifest;
namespace io = internal::io;
namespace log = internal::log;
using internal::digest::Digest;

using Clock = std::chrono::steady_clock;

// Counts what passes through it on a progress bar.
class barProxyReader final : public io::Reader {
 public:
  barProxyReader(std::unique_ptr<io::Reader> source, std::shared_ptr<Bar> bar)
      : source_(std::move(source)), bar_(std::move(bar)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = source_->Read(buf);
    if (n && *n > 0) bar_->IncrBy(static_cast<int64_t>(*n));
    return n;
  }

 private:
  std::unique_ptr<io::Reader> source_;
  std::shared_ptr<Bar> bar_;
};

// Copies what is read through it into w (borrowed). A failing write fails
// the read, so the consumer learns that the side branch gave up.
class teeReader final : public io::Reader {
 public:
  teeReader(std::unique_ptr<io::Reader> source, io::Writer& w) : source_(std::move(source)), w_(w) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = source_->Read(buf);
    if (n && *n > 0) RETURN_IF_ERROR(w_.Write(std::span<const std::byte>(buf.data(), *n)));
    return n;
  }

 private:
  std::unique_ptr<io::Reader> source_;
  io::Writer& w_;
};

// A stream that reads another one it does not own.
class borrowedReader final : public io::Reader {
 public:
  explicit borrowedReader(io::Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return source_.Read(buf); }

 private:
  io::Reader& source_;
};

// The byte counts of a progressReader, kept by the pipeline so that the
// final report can be sent after the stream is gone.
struct progressCounts {
  uint64_t offset = 0;
  uint64_t offsetUpdate = 0;
};

// Sends progress events for the bytes read through it: one when it starts,
// then one at most every interval while bytes flow.
class progressReader final : public io::Reader {
 public:
  progressReader(std::unique_ptr<io::Reader> source, const ProgressFunc& channel, Clock::duration interval,
                 types::BlobInfo artifact, std::shared_ptr<progressCounts> counts)
      : source_(std::move(source)),
        channel_(channel),
        interval_(interval),
        artifact_(std::move(artifact)),
        lastUpdate_(Clock::now()),
        counts_(std::move(counts)) {
    channel_(types::ProgressProperties{.Event = types::ProgressNewArtifact, .Artifact = artifact_});
  }
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = source_->Read(buf);
    if (n && *n > 0) {
      counts_->offset += *n;
      counts_->offsetUpdate += *n;
      auto now = Clock::now();
      if (now - lastUpdate_ > interval_) {
        channel_(types::ProgressProperties{.Event = types::ProgressRead,
                                           .Artifact = artifact_,
                                           .Offset = counts_->offset,
                                           .OffsetUpdate = counts_->offsetUpdate});
        lastUpdate_ = now;
        counts_->offsetUpdate = 0;
      }
    }
    return n;
  }

 private:
  std::unique_ptr<io::Reader> source_;
  const ProgressFunc& channel_;
  Clock::duration interval_;
  types::BlobInfo artifact_;
  Clock::time_point lastUpdate_;
  std::shared_ptr<progressCounts> counts_;
};

}  // namespace

// --- digestingReader ---

struct digestingReader::hasher {
  std::unique_ptr<internal::digest::Hasher> h;
  std::optional<std::string> actual;  // set at the end of the stream
};

digestingReader::digestingReader(std::unique_ptr<io::Reader> source, Digest expected, std::unique_ptr<hasher> h)
    : source_(std::move(source)),
      expected_(std::move(expected)),
      hasher_(std::move(h)),
      validation_(std::make_shared<digestValidation>()) {}

digestingReader::~digestingReader() = default;

Result<std::unique_ptr<digestingReader>> digestingReader::New(std::unique_ptr<io::Reader> source,
                                                              const Digest& expected) {
  if (!internal::digest::Validate(expected.String()))
    return Errorf("Invalid digest specification %s", expected).WithKind(ErrorKind::InvalidArgument);
  auto h = std::make_unique<hasher>();
  h->h = internal::digest::Hasher::New(expected.Algorithm());
  if (h->h == nullptr)
    return Errorf("Invalid digest specification %s: unsupported digest algorithm %s", expected, expected.Algorithm())
        .WithKind(ErrorKind::Unsupported);
  return std::unique_ptr<digestingReader>(new digestingReader(std::move(source), expected, std::move(h)));
}

Result<size_t> digestingReader::Read(std::span<std::byte> buf) {
  auto n = source_->Read(buf);
  if (!n) return n;
  if (*n > 0) {
    if (hasher_->actual) return Error("Internal error: data after the end of a verified stream", ErrorKind::Internal);
    hasher_->h->Update(buf.first(*n));
    return n;
  }
  if (!hasher_->actual) hasher_->actual = std::string(expected_.Algorithm()) + ":" + hasher_->h->HexFinal();
  if (*hasher_->actual != expected_.String()) {
    validation_->failed = true;
    return Errorf("Digest did not match, expected %s, got %s", expected_, *hasher_->actual)
        .WithKind(ErrorKind::DigestMismatch);
  }
  validation_->succeeded = true;
  return n;
}

// --- errorAnnotationReader ---

Result<size_t> errorAnnotationReader::Read(std::span<std::byte> buf) {
  auto n = source_.Read(buf);
  if (!n) return Errorf("happened during read: %w", n.error());
  return n;
}

// --- small helpers ---

const pkg::compression::types::Algorithm* compressionAlgorithmFromMediaType(std::string_view mediaType) {
  if (mediaType == im::MediaTypeImageLayerGzip || mediaType == im::DockerV2Schema2LayerMediaType)
    return &pkg::compression::Gzip;
  if (mediaType == im::MediaTypeImageLayerZstd) return &pkg::compression::Zstd;
  return nullptr;
}

bool isEncryptedMediaType(std::string_view mediaType) { return mediaType.ends_with(im::EncryptedMediaTypeSuffix); }

Result<> reportWriter::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  if (out_ == nullptr) return Ok();
  return out_->Write(data);
}

void reportWriter::writeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (recording_) recording_->append(line);
  if (out_ != nullptr) (void)out_->Write(io::AsBytes(line));
}

void reportWriter::startRecording() {
  std::lock_guard lock(mu_);
  recording_.emplace();
}

std::string reportWriter::takeRecording() {
  std::lock_guard lock(mu_);
  std::string lines = recording_ ? std::move(*recording_) : std::string();
  recording_.reset();
  return lines;
}

void progressBar::markComplete() const {
  if (!bar) return;
  if (originalSize > 0) {
    bar->SetCurrent(originalSize);
    bar->SetTotal(originalSize, true);
  } else {
    bar->SetTotal(bar->Current(), true);
  }
}

bool imageCopier::progressEventsEnabled() const {
  return c.options.Progress && c.options.ProgressInterval > Clock::duration::zero();
}

progressBar imageCopier::createProgressBar(ProgressArea& area, bool partial, const types::BlobInfo& info,
                                           std::string_view kind, std::string_view onComplete) const {
  BarStyle style = info.Size < 1 ? BarStyle::Spinner : partial ? BarStyle::Partial : BarStyle::Normal;
  auto bar = area.AddBar(blobBarLabel(kind, info.Digest.String()), std::string(onComplete), info.Size < 0 ? 0 : info.Size,
                         style);
  return progressBar{std::move(bar), info.Size};
}

// --- the pipeline ---

Result<types::BlobInfo> imageCopier::copyBlobFromStream(const Context& ctx, std::unique_ptr<io::Reader> srcReader,
                                                        const types::BlobInfo& srcInfo,
                                                        const originalLayerCopyWriterMaker& getOriginalLayerCopyWriter,
                                                        bool isConfig, bool toEncrypt, const progressBar* bar,
                                                        int layerIndex, bool emptyLayer) {
  // Declared first so that it goes last: the stages after it read from it,
  // some of them on a thread of their own.
  std::unique_ptr<teeReader> originalLayerReader;
  types::BlobInfo streamInfo = srcInfo;

  // Every stage pulls from here, on whichever thread: checking the context
  // at the source stops them all.
  srcReader = std::make_unique<io::OwningContextReader>(ctx, std::move(srcReader));
  auto verifier = digestingReader::New(std::move(srcReader), srcInfo.Digest);
  if (!verifier) return Errorf("preparing to verify blob %s: %w", srcInfo.Digest, verifier.error());
  // The verifier may end up on another thread, which destroys it when done.
  const std::shared_ptr<const digestValidation> digests = (*verifier)->validation();
  std::unique_ptr<io::Reader> stream = std::move(*verifier);

  if (bar != nullptr && bar->bar) stream = std::make_unique<barProxyReader>(std::move(stream), bar->bar);

  // Layer decryption needs key material that only the encryption module can
  // use; Image() refuses decryption settings before anything is opened, so
  // an encrypted layer always travels as it is.
  if (isEncryptedMediaType(streamInfo.MediaType) && c.options.OciDecryptConfig) {
    if (!cannotModifyManifestReason.empty())
      return Errorf("layer %s should be decrypted, but we can’t modify the manifest: %s", streamInfo.Digest,
                    cannotModifyManifestReason);
    return Error("layer encryption is not supported yet", ErrorKind::Unsupported);
  }

  ASSIGN_OR_RETURN(bpDetectCompressionStepData detected, blobPipelineDetectCompressionStep(stream, streamInfo));

  if (getOriginalLayerCopyWriter) {
    ASSIGN_OR_RETURN(io::Writer * w, getOriginalLayerCopyWriter(detected.decompressor));
    originalLayerReader = std::make_unique<teeReader>(std::move(stream), *w);
    stream = std::make_unique<borrowedReader>(*originalLayerReader);
  }

  compressionStepOptions compressionOptions{
      .canModifyBlob = !isConfig && cannotModifyManifestReason.empty(),
      .canChangeLayerCompression = src->CanChangeLayerCompression(streamInfo.MediaType),
      .desired = c.dest->DesiredLayerCompression(),
      .compressionFormat = compressionFormat,
      .compressionLevel = compressionLevel,
      .budget = &c.compressors,
  };
  ASSIGN_OR_RETURN(bpCompressionStepData compressionStep,
                   blobPipelineCompressionStep(ctx, stream, streamInfo, detected, compressionOptions));

  if (toEncrypt && !isEncryptedMediaType(streamInfo.MediaType) && c.options.OciEncryptConfig) {
    if (!cannotModifyManifestReason.empty())
      return Errorf("layer %s should be encrypted, but we can’t modify the manifest: %s", streamInfo.Digest,
                    cannotModifyManifestReason);
    return Error("layer encryption is not supported yet", ErrorKind::Unsupported);
  }

  std::shared_ptr<progressCounts> counts;
  if (progressEventsEnabled()) {
    counts = std::make_shared<progressCounts>();
    stream = std::make_unique<progressReader>(std::move(stream), c.options.Progress, c.options.ProgressInterval,
                                              streamInfo, counts);
  }
  Defer reportDone([&] {
    if (counts)
      c.options.Progress(types::ProgressProperties{.Event = types::ProgressDone,
                                                   .Artifact = streamInfo,
                                                   .Offset = counts->offset,
                                                   .OffsetUpdate = counts->offsetUpdate});
  });

  errorAnnotationReader annotated(*stream);
  internal::private_::PutBlobOptions putOptions{.Cache = c.cache.get(),
                                                .IsConfig = isConfig,
                                                .EmptyLayer = emptyLayer,
                                                .LayerIndex = std::nullopt};
  if (!isConfig) putOptions.LayerIndex = layerIndex;
  auto uploaded = c.dest->PutBlobWithOptions(ctx, annotated, streamInfo, putOptions);
  if (!uploaded) return Errorf("writing blob: %w", uploaded.error());

  types::BlobInfo uploadedInfo;
  uploadedInfo.Digest = uploaded->Digest;
  uploadedInfo.Size = uploaded->Size;
  uploadedInfo.Annotations = streamInfo.Annotations;
  uploadedInfo.MediaType = streamInfo.MediaType;
  uploadedInfo.CryptoOperation = streamInfo.CryptoOperation;
  uploadedInfo.CompressionOperation = compressionStep.operation;
  uploadedInfo.CompressionAlgorithm = compressionStep.uploadedAlgorithm;
  // Complete now: the destination consumed the whole compressed stream.
  if (compressionStep.uploadedAnnotations)
    for (const auto& [k, v] : *compressionStep.uploadedAnnotations) uploadedInfo.Annotations[k] = v;

  if (originalLayerReader) {
    // A destination may stop reading early (it found the blob already
    // present, say); the side branch still needs every byte. The stages in
    // between go first, so that nothing else reads the original stream.
    log::Debugf("Consuming rest of the original blob to satisfy getOriginalLayerCopyWriter");
    stream.reset();
    std::vector<std::byte> buf(io::kCopyBufferSize);
    while (true) {
      auto n = originalLayerReader->Read(buf);
      if (!n) return Errorf("reading input blob %s: %w", srcInfo.Digest, n.error());
      if (*n == 0) break;
    }
  }

  if (digests->validationFailed())
    return Errorf("Internal error writing blob %s, digest verification failed but was ignored", srcInfo.Digest)
        .WithKind(ErrorKind::Internal);
  if (!streamInfo.Digest.empty() && uploadedInfo.Digest != streamInfo.Digest)
    return Errorf("Internal error writing blob %s, blob with digest %s saved with digest %s", srcInfo.Digest,
                  streamInfo.Digest, uploadedInfo.Digest)
        .WithKind(ErrorKind::Internal);
  if (digests->validationSucceeded())
    RETURN_IF_ERROR(compressionStep.recordValidatedDigestData(*c.cache, uploadedInfo, srcInfo, /*encrypted=*/false,
                                                              /*decrypted=*/false));
  return uploadedInfo;
}

}  // namespace imgferry::copy
