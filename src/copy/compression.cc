/*
 * Changes a layer's compression while it is copied and records what the finished copy showed.
 * Detection comes first: it replaces the stream with one that yields its bytes again and reports
 * the format and a decompressor. The compression step passes these findings to a pure decision and
 * wraps the stream to match. A compressor works in a task of its own, feeds the consumer through a
 * pipe, and first takes threads and memory from a budget if one is given. The step's result
 * carries the operation and compressor names until they can be written to the cache.
 */
#include "copy/compression.h"

#include <algorithm>
#include <vector>

#include "internal/log/log.h"
#include "internal/sync/pipe.h"
#include "internal/sync/task_group.h"
#include "pkg/compression/compression.h"

namespace imgferry::copy {

namespace {

namespace bic = ::imgferry::internal::blobinfocache;
namespace log = ::imgferry::internal::log;
namespace compression = ::imgferry::pkg::compression;
namespace ctypes = ::imgferry::pkg::compression::types;
using ::imgferry::internal::io::Reader;

// The algorithm a layer media type promises, or null.
const CompressionAlgorithm* expectedCompressionForMediaType(std::string_view mediaType) {
  if (mediaType == "application/vnd.oci.image.layer.v1.tar+gzip" ||
      mediaType == "application/vnd.docker.image.rootfs.diff.tar.gzip")
    return &compression::Gzip;
  if (mediaType == "application/vnd.oci.image.layer.v1.tar+zstd") return &compression::Zstd;
  return nullptr;
}

// Compressor names that say something worth remembering about a blob.
// zstd:chunked is left out: a chunked layer must never be offered later as a
// plain zstd substitute, and the two cannot be told apart by name later.
bool recordableCompressorName(std::string_view name) {
  // "uncompressed" passes this test and is recorded like an algorithm's name, while "unknown", the
  // name given to encrypted layers, is dropped.
  return !name.empty() && name != bic::UnknownCompression && name != ctypes::ZstdChunkedAlgorithmName;
}

// The consumer's end of a compression task. Destroying it stops the task (its
// writes fail once nobody reads, and its context is cancelled) and waits for
// it.
class compressingReader final : public Reader {
 public:
  explicit compressingReader(const Context& ctx) : group_(ctx) {}
  ~compressingReader() override {
    // The pipe is closed first so that a task blocked in a write wakes up and fails; cancelling
    // then reaches one that waits for memory or is between two blocks. pipe_ is null if the object
    // is destroyed before setPipe ran.
    if (pipe_) pipe_->CloseWithError(Error("compressed stream closed by its reader", ErrorKind::Canceled));
    group_.Cancel();
  }
  // Requires setPipe to have run, as pipe_ is used without a check.
  Result<size_t> Read(std::span<std::byte> buf) override { return pipe_->Read(buf); }

  internal::sync::TaskGroup& group() { return group_; }
  void setPipe(std::unique_ptr<internal::sync::PipeReader> pipe) { pipe_ = std::move(pipe); }

 private:
  internal::sync::TaskGroup group_;
  std::unique_ptr<internal::sync::PipeReader> pipe_;
};

// Compresses all of src into w. Returns the first failure. After a failure
// the compressor is dropped, not finished: finishing would compress all it
// has buffered (many MiB with zstd's workers) for a stream nobody will use.
Result<> compressInto(const Context& ctx, internal::io::Writer& w, Reader& src, const CompressionAlgorithm& algorithm,
                      std::optional<int64_t> level, std::map<std::string, std::string>* annotations,
                      compressionBudget* budget) {
  // Declared before the compressor: its memory is given back after the
  // compressor is gone.
  compressionBudget::grant granted;
  compression::CompressorOptions opts;
  if (budget != nullptr) {
    // This may wait for other compressors, but it does so inside the task: compressStream returns
    // without waiting, and the delay shows up as a slow first read.
    ASSIGN_OR_RETURN(granted, budget->reserve(ctx, algorithm, level));
    opts.Threads = granted.threads;
  }
  ASSIGN_OR_RETURN(auto compressor, compression::CompressStreamWithOptions(w, annotations, level, algorithm, opts));
  // ctx is looked at once per block, so after it ends at most one more block of up to 1 MiB is
  // read and compressed.
  std::vector<std::byte> buf(1 << 20);
  while (true) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    // An empty read means the end of src, so a Reader must not return 0 for a mere pause.
    if (n == 0) break;
    RETURN_IF_ERROR(compressor->Write(std::span<const std::byte>(buf.data(), n)));
  }
  return compressor->Close();
}

}  // namespace

// The caller's stream is handed to the detector and replaced by the one it returns. On failure
// nothing is put back, so the caller must not read stream after an error.
Result<bpDetectCompressionStepData> blobPipelineDetectCompressionStep(std::unique_ptr<Reader>& stream,
                                                                      const types::BlobInfo& srcInfo) {
  auto detected = compression::DetectCompressionFormat(std::move(stream));
  if (!detected) return Errorf("reading blob %s: %w", srcInfo.Digest, detected.error());
  stream = std::move(detected->Stream);
  bpDetectCompressionStepData res;
  res.isCompressed = detected->Format != nullptr;
  res.format = detected->Format;
  res.decompressor = detected->Decompressor;
  res.srcCompressorName = res.isCompressed ? std::string(res.format->Name()) : std::string(bic::Uncompressed);
  // Zstd bytes under a "tar+gzip" type log this line and stay "zstd" in the result. Uncompressed
  // bytes under such a type pass without a message.
  if (const CompressionAlgorithm* expected = expectedCompressionForMediaType(srcInfo.MediaType);
      expected != nullptr && res.isCompressed && res.format->Name() != expected->Name())
    log::Debugf("blob %s with type %s should be compressed with %s, but compressor appears to be %s", srcInfo.Digest,
                srcInfo.MediaType, expected->Name(), res.format->Name());
  return res;
}

// The cases are tried in order, and what matches none ends as Keep. With gzip detected and
// compression desired, a requested format of zstd gives Recompress, while gzip or no format at all
// gives Keep.
compressionDecision decideLayerCompression(const compressionDecisionInput& in) {
  if (in.canModifyBlob && in.canChangeLayerCompression) {
    // Tested before the detected format is considered, because encrypted bytes say nothing of the
    // compression beneath them. The "unknown" names keep the cache from recording a compressor for
    // either digest.
    if (in.mediaType.ends_with("+encrypted")) {
      return {.action = compressionAction::KeepEncrypted,
              .message = "Using original blob without modification for encrypted blob",
              .operation = types::KeepCompression,
              .uploadedAlgorithm = nullptr,
              .srcCompressorName = std::string(bic::UnknownCompression),
              .uploadedCompressorName = std::string(bic::UnknownCompression)};
    }
    if (in.desired == types::CompressLayer && !in.isCompressed) {
      // Gzip is the default for an uncompressed layer. A layer that is already compressed does not
      // get this default and keeps its format.
      const CompressionAlgorithm* algo = in.compressionFormat ? in.compressionFormat : &compression::Gzip;
      return {.action = compressionAction::Compress,
              .message = "Compressing blob on the fly",
              .operation = types::CompressLayer,
              .uploadedAlgorithm = algo,
              .srcCompressorName = std::string(in.srcCompressorName),
              .uploadedCompressorName = std::string(algo->Name())};
    }
    // Formats are compared by name. A request for zstd:chunked therefore recompresses a source
    // detected as zstd, even if that source was chunked already.
    if (in.desired == types::CompressLayer && in.isCompressed && in.compressionFormat != nullptr &&
        in.detectedFormat != nullptr && in.compressionFormat->Name() != in.detectedFormat->Name()) {
      // KeepCompression: the two compressed digests are not related as a blob
      // and its uncompressed form, so nothing of that kind may be recorded.
      return {.action = compressionAction::Recompress,
              .message = "Blob will be converted",
              .operation = types::KeepCompression,
              .uploadedAlgorithm = in.compressionFormat,
              .srcCompressorName = std::string(in.srcCompressorName),
              .uploadedCompressorName = std::string(in.compressionFormat->Name())};
    }
    if (in.desired == types::DecompressLayer && in.isCompressed) {
      return {.action = compressionAction::Decompress,
              .message = "Blob will be decompressed",
              .operation = types::DecompressLayer,
              .uploadedAlgorithm = nullptr,
              .srcCompressorName = std::string(in.srcCompressorName),
              .uploadedCompressorName = std::string(bic::Uncompressed)};
    }
  }
  // Both names are the source's, since the bytes stay the same. The detected algorithm is reported
  // just when the manifest could describe a change of compression.
  return {.action = compressionAction::Keep,
          .message = "Using original blob without modification",
          .operation = types::KeepCompression,
          .uploadedAlgorithm = in.isCompressed && in.canChangeLayerCompression ? in.detectedFormat : nullptr,
          .srcCompressorName = std::string(in.srcCompressorName),
          .uploadedCompressorName = std::string(in.srcCompressorName)};
}

// Zero CPUs count as one and less than 1 MiB counts as 1 MiB, which keeps the bounds of the clamps
// in reserve in order. memory_ is built from memoryMiB_, so memoryMiB_ must stay declared before
// it.
compressionBudget::compressionBudget(unsigned cpus, uint64_t memoryBytes)
    : cpus_(cpus > 0 ? cpus : 1),
      memoryMiB_(static_cast<int64_t>(std::max<uint64_t>(memoryBytes >> 20, 1))),
      memory_(memoryMiB_) {}

Result<compressionBudget::grant> compressionBudget::reserve(const Context& ctx, const CompressionAlgorithm& algorithm,
                                                            std::optional<int64_t> level) {
  // Whole MiB, rounded up: an estimate of 2.5 MiB costs 3 units.
  auto costMiB = [&](unsigned threads) {
    return static_cast<int64_t>((compression::CompressorMemory(algorithm, level, threads) + (1 << 20) - 1) >> 20);
  };
  // An even share of the CPUs, from 1 to 6: 15 CPUs for 6 streams give 2 threads, 2 CPUs for 6
  // streams give 0 and so 1, 16 CPUs for one stream give 6. The loop then drops threads until the
  // cost fits the whole budget, whatever part of it is free now.
  unsigned threads = std::clamp(cpus_ / parallel_.load(), 1u, kMaxStreamThreads);
  while (threads > 1 && costMiB(threads) > memoryMiB_) threads--;
  // If even one thread costs more than the budget, the request is cut to all of it and the
  // compressor runs alone. A larger request could not be met and would wait until ctx ended.
  const int64_t units = std::clamp<int64_t>(costMiB(threads), 1, memoryMiB_);
  if (!memory_.TryAcquire(units)) {
    log::Debugf("Waiting for %d MiB of the compression memory budget", units);
    RETURN_IF_ERROR(memory_.Acquire(ctx, units));
  }
  return grant{.threads = threads, .memory = internal::sync::SemaphoreGuard(&memory_, units)};
}

std::unique_ptr<Reader> compressStream(const Context& ctx, std::unique_ptr<Reader> src,
                                       const CompressionAlgorithm& algorithm, std::optional<int64_t> level,
                                       std::shared_ptr<std::map<std::string, std::string>> annotations,
                                       compressionBudget* budget) {
  auto out = std::make_unique<compressingReader>(ctx);
  auto [reader, writer] = internal::sync::NewPipe(out->group().ctx());
  out->setPipe(std::move(reader));
  // The task owns src, the writer and a share of annotations. algorithm and budget are just
  // referred to, so both must outlive the returned reader, whose destruction ends the task.
  out->group().Go([src = std::move(src), writer = std::move(writer), &algorithm, level,
                   annotations = std::move(annotations), budget](const Context& taskCtx) mutable -> Result<> {
    // Whatever way the task ends, the reader learns of it: end of stream only
    // after a complete compression, an error otherwise.
    Result<> outcome = compressInto(taskCtx, *writer, *src, algorithm, level, annotations.get(), budget);
    if (outcome) {
      if (auto c = writer->Close(); !c) writer->CloseWithError(c.error());
    } else {
      writer->CloseWithError(outcome.error());
    }
    // Ok even after a failure, since the reader has already been given the error through the pipe.
    return Ok();
  });
  return out;
}

// A caller that will later call recordValidatedDigestData needs its own copy of the source's
// BlobInfo, because streamInfo loses its digest here when the bytes change.
Result<bpCompressionStepData> blobPipelineCompressionStep(const Context& ctx, std::unique_ptr<Reader>& stream,
                                                          types::BlobInfo& streamInfo,
                                                          const bpDetectCompressionStepData& detected,
                                                          const compressionStepOptions& opts) {
  if (!opts.canChangeLayerCompression)
    log::Debugf("Compression change for blob %s (%q) not supported", streamInfo.Digest, streamInfo.MediaType);
  compressionDecision d = decideLayerCompression({.canModifyBlob = opts.canModifyBlob,
                                                  .canChangeLayerCompression = opts.canChangeLayerCompression,
                                                  .mediaType = streamInfo.MediaType,
                                                  .desired = opts.desired,
                                                  .isCompressed = detected.isCompressed,
                                                  .detectedFormat = detected.format,
                                                  .srcCompressorName = detected.srcCompressorName,
                                                  .compressionFormat = opts.compressionFormat});
  log::Debugf("%s", d.message);
  bpCompressionStepData res{.operation = d.operation,
                            .uploadedAlgorithm = d.uploadedAlgorithm,
                            .uploadedAnnotations = nullptr,
                            .srcCompressorName = d.srcCompressorName,
                            .uploadedCompressorName = d.uploadedCompressorName};
  // The result and the compression task hold the same map, so what the task puts in is seen
  // through the result. d.uploadedAlgorithm must not be null, as holds for the two actions that
  // call this.
  auto startCompression = [&](std::unique_ptr<Reader> uncompressed) {
    auto annotations = std::make_shared<std::map<std::string, std::string>>();
    res.uploadedAnnotations = annotations;
    stream = compressStream(ctx, std::move(uncompressed), *d.uploadedAlgorithm, opts.compressionLevel, annotations,
                            opts.budget);
  };
  switch (d.action) {
    case compressionAction::Compress:
      startCompression(std::move(stream));
      break;
    case compressionAction::Recompress: {
      if (detected.decompressor == nullptr)
        return Error("Internal error: no decompressor for a compressed blob", ErrorKind::Internal);
      // The readers nest: the consumer reads the pipe, the task behind it reads the decompressor,
      // and that reads the source. stream has been given away by now, so it must not be read after
      // a failure.
      ASSIGN_OR_RETURN(auto uncompressed, detected.decompressor(std::move(stream)));
      startCompression(std::move(uncompressed));
      break;
    }
    case compressionAction::Decompress: {
      if (detected.decompressor == nullptr)
        return Error("Internal error: no decompressor for a compressed blob", ErrorKind::Internal);
      ASSIGN_OR_RETURN(stream, detected.decompressor(std::move(stream)));
      break;
    }
    case compressionAction::KeepEncrypted:
    case compressionAction::Keep:
      break;
  }
  if (d.changesBytes()) {
    streamInfo.Digest = {};
    streamInfo.Size = -1;
  }
  return res;
}

Result<> bpCompressionStepData::recordValidatedDigestData(bic::BlobInfoCache2& cache,
                                                          const types::BlobInfo& uploadedInfo,
                                                          const types::BlobInfo& srcInfo, bool encrypted,
                                                          bool decrypted) const {
  // Encryption changes the bytes without changing the compression relation
  // of their plaintexts, so no uncompressed relation holds between the two
  // digests then.
  if (!encrypted && !decrypted) {
    switch (operation) {
      // The compressed digest comes first and its uncompressed one second, so the arguments swap
      // between the two operations.
      case types::DecompressLayer:
        cache.RecordDigestUncompressedPair(srcInfo.Digest, uploadedInfo.Digest);
        break;
      case types::CompressLayer:
        cache.RecordDigestUncompressedPair(uploadedInfo.Digest, srcInfo.Digest);
        break;
      case types::KeepCompression:
        break;
      // Returns before a compressor name is recorded, so an unexpected operation leaves the cache
      // as it was.
      default:
        return Errorf("Internal error: Unexpected d.operation value %#v", static_cast<int>(operation))
            .WithKind(ErrorKind::Internal);
    }
  }
  if (recordableCompressorName(uploadedCompressorName))
    cache.RecordDigestCompressorName(uploadedInfo.Digest, uploadedCompressorName);
  // With equal digests the outcome for the written blob stands, even if no name was recorded: a
  // zstd source rewritten to identical bytes as zstd:chunked must not be entered as "zstd" here.
  if (!srcInfo.Digest.empty() && srcInfo.Digest != uploadedInfo.Digest && recordableCompressorName(srcCompressorName))
    cache.RecordDigestCompressorName(srcInfo.Digest, srcCompressorName);
  return Ok();
}

}  // namespace imgferry::copy
