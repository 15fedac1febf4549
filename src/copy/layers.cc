// Moving one image's blobs: every distinct layer on a task of its own under
// the copy's semaphore, each reused, partially transferred or streamed in
// full, then the configuration. The first failing layer cancels the others.
#include <algorithm>
#include <condition_variable>
#include <set>
#include <unordered_map>

#include "copy/copy_internal.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/sync/pipe.h"
#include "internal/sync/task_group.h"
#include "manifest/manifest.h"
#include "pkg/compression/compression.h"
#include "transports/transports.h"

namespace imgferry::copy {

namespace {

namespace io = internal::io;
namespace log = internal::log;
namespace private_ = internal::private_;
using internal::digest::Digest;
using CompressionAlgorithm = pkg::compression::types::Algorithm;

// Reads chunks for a partial transfer and counts them on the bar when the
// source accepts the request (before the data arrives).
class blobChunkAccessorProxy final : public private_::BlobChunkAccessor {
 public:
  blobChunkAccessorProxy(private_::BlobChunkAccessor& wrapped, std::shared_ptr<Bar> bar)
      : wrapped_(wrapped), bar_(std::move(bar)) {}
  Result<std::unique_ptr<private_::BlobChunkStreams>> GetBlobAt(
      const Context& ctx, const types::BlobInfo& info, const std::vector<private_::ImageSourceChunk>& chunks) override {
    auto res = wrapped_.GetBlobAt(ctx, info, chunks);
    if (res) {
      uint64_t total = 0;
      for (const auto& c : chunks) total += c.Length;
      bar_->IncrBy(static_cast<int64_t>(total));
    }
    return res;
  }

 private:
  private_::BlobChunkAccessor& wrapped_;
  std::shared_ptr<Bar> bar_;
};

// The uncompressed digest of a layer, computed on a task of its own from
// the bytes the pipeline hands it through a bounded pipe. The task starts
// once the pipeline knows the layer's decompressor; it delivers exactly one
// result, also when it ends abnormally. Everything observes ctx, so a
// cancelled copy never waits for the other side.
class diffIDComputation {
 public:
  explicit diffIDComputation(const Context& ctx) : group_(ctx) {
    auto [r, w] = internal::sync::NewPipe(group_.ctx());
    reader_ = std::move(r);
    writer_ = std::move(w);
  }
  ~diffIDComputation() {
    // Whatever happened, the task must see an end of its input; the group
    // then joins it.
    writer_->CloseWithError(Error("Internal error: DiffID input abandoned", ErrorKind::Internal));
  }
  diffIDComputation(const diffIDComputation&) = delete;
  diffIDComputation& operator=(const diffIDComputation&) = delete;

  // Starts the task; the pipeline writes the layer's bytes to the result.
  Result<io::Writer*> start(pkg::compression::types::DecompressorFunc decompressor) {
    if (!reader_) return Error("Internal error: DiffID computation started twice", ErrorKind::Internal);
    // The task owns the pipe's reader: destroying it when the task ends
    // makes the pipeline's writes fail instead of blocking.
    group_.Go([this, decompressor, reader = std::unique_ptr<io::Reader>(std::move(reader_))](
                  const Context&) mutable -> Result<> {
      Result<Digest> res = Error("Internal error: DiffID computation ended abnormally", ErrorKind::Internal);
      Defer deliver([&] {
        std::lock_guard lock(mu_);
        result_ = std::move(res);
        cv_.notify_all();
      });
      res = compute(std::move(reader), decompressor);
      return Ok();
    });
    started_ = true;
    return writer_.get();
  }

  // Ends the input: at its end when the pipeline succeeded, with its error
  // otherwise.
  void closeInput(const std::optional<Error>& err) {
    if (err) {
      writer_->CloseWithError(*err);
    } else if (auto c = writer_->Close(); !c) {
      writer_->CloseWithError(c.error());
    }
  }

  // Waits for the result, or for the end of ctx.
  Result<Digest> wait(const Context& ctx) {
    if (!started_) return Error("Internal error: DiffID computation never started", ErrorKind::Internal);
    std::unique_lock lock(mu_);
    RETURN_IF_ERROR(ctx.Wait(cv_, lock, [&] { return result_.has_value(); }));
    return *result_;
  }

 private:
  static Result<Digest> compute(std::unique_ptr<io::Reader> input,
                                pkg::compression::types::DecompressorFunc decompressor) {
    std::unique_ptr<io::Reader> stream = std::move(input);
    if (decompressor != nullptr) {
      ASSIGN_OR_RETURN(stream, decompressor(std::move(stream)));
    }
    internal::digest::Digester digester;
    std::vector<std::byte> buf(io::kCopyBufferSize);
    while (true) {
      ASSIGN_OR_RETURN(size_t n, stream->Read(buf));
      if (n == 0) break;
      digester.Update(std::span<const std::byte>(buf.data(), n));
    }
    return digester.Finish();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<Digest>> result_;  // Protected by mu_.
  bool started_ = false;
  // Declared after what the task uses, so that it is joined first.
  internal::sync::TaskGroup group_;
  std::unique_ptr<internal::sync::PipeReader> reader_;
  std::unique_ptr<internal::sync::PipeWriter> writer_;
};

// The layer indexes OciEncryptLayers selects.
Result<std::set<int>> layersToEncrypt(const std::optional<std::vector<int>>& selection, int count) {
  std::set<int> out;
  if (!selection) return out;
  if (selection->empty()) {
    for (int i = 0; i < count; ++i) out.insert(i);
    return out;
  }
  for (int i : *selection) {
    if (i >= count || i < -count)
      return Errorf("when choosing layers to encrypt, layer index %d out of range (%d layers exist)", i, count)
          .WithKind(ErrorKind::InvalidArgument);
    out.insert(i >= 0 ? i : count + i);
  }
  return out;
}

// Whether err says only that the copy was cancelled (by a failing sibling,
// the caller, a timeout or a signal) rather than what went wrong.
bool isCancellation(const Error& err) {
  return err.Is(ErrorKind::Canceled) || err.Is(ErrorKind::DeadlineExceeded);
}

// One piece of layer work. Layers with equal infos, the same encryption
// choice and the same empty-layer flag are the same work, done once by the
// first of them.
struct layerJob {
  int layer = 0;  // the first layer that asks for it
  bool toEncrypt = false;
  bool emptyLayer = false;
  // Not copied: the destination refers to the layer's URLs.
  bool foreign = false;
};

bool sameDigests(const std::vector<types::BlobInfo>& a, const std::vector<types::BlobInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Digest != b[i].Digest) return false;
  return true;
}

}  // namespace

Result<std::vector<const CompressionAlgorithm*>> imageCopier::copyLayers(const Context& ctx) {
  std::vector<types::BlobInfo> srcInfos = src->LayerInfos();
  ASSIGN_OR_RETURN(std::optional<std::vector<types::BlobInfo>> updatedSrcInfos, src->LayerInfosForCopy(ctx));
  bool srcInfosUpdated = false;
  if (updatedSrcInfos && *updatedSrcInfos != srcInfos) {
    if (!cannotModifyManifestReason.empty())
      return Errorf("Copying this image would require changing layer representation, which we cannot do: %q",
                    cannotModifyManifestReason);
    srcInfos = std::move(*updatedSrcInfos);
    srcInfosUpdated = true;
  }

  // The parsed manifest knows which layers are empty ("throwaway") ones.
  ASSIGN_OR_RETURN(types::RawManifest raw, src->Manifest(ctx));
  ASSIGN_OR_RETURN(std::unique_ptr<manifest::Manifest> man, manifest::FromBlob(raw.Bytes, raw.MIMEType));
  std::vector<manifest::LayerInfo> manifestLayerInfos = man->LayerInfos();

  const int count = static_cast<int>(srcInfos.size());
  ASSIGN_OR_RETURN(std::set<int> encryptAt, layersToEncrypt(c.options.OciEncryptLayers, count));

  std::shared_ptr<const docker::reference::Named> srcRef;
  if (auto ref = c.rawSource->Reference()) srcRef = ref->DockerReference();

  // One job per distinct piece of work, in the order of the layers that
  // first ask for it: an image that repeats a layer (even thousands of
  // times) copies it once, and every repetition takes the same result.
  std::vector<layerJob> jobs;
  std::vector<size_t> jobOfLayer(count);
  {
    std::unordered_map<std::string, std::vector<size_t>> jobsByDigest;
    for (int i = 0; i < count; ++i) {
      const types::BlobInfo& info = srcInfos[i];
      const bool toEncrypt = encryptAt.contains(i);
      const bool emptyLayer = i < static_cast<int>(manifestLayerInfos.size()) && manifestLayerInfos[i].EmptyLayer;
      auto& candidates = jobsByDigest[info.Digest.String()];
      auto same = std::find_if(candidates.begin(), candidates.end(), [&](size_t j) {
        return jobs[j].toEncrypt == toEncrypt && jobs[j].emptyLayer == emptyLayer && srcInfos[jobs[j].layer] == info;
      });
      if (same != candidates.end()) {
        jobOfLayer[i] = *same;
        continue;
      }
      jobOfLayer[i] = jobs.size();
      candidates.push_back(jobs.size());
      jobs.push_back(layerJob{
          .layer = i,
          .toEncrypt = toEncrypt,
          .emptyLayer = emptyLayer,
          .foreign = !c.options.DownloadForeignLayers && c.dest->AcceptsForeignLayerURLs() && !info.URLs.empty(),
      });
    }
  }

  // Every layer task that changes compression gets its share of the CPUs.
  c.compressors.setParallelStreams(
      static_cast<unsigned>(std::min<size_t>(c.parallelBlobCopies, std::max<size_t>(jobs.size(), 1))));

  std::vector<std::optional<Result<layerResult>>> slots(jobs.size());
  size_t started = 0;
  Result<> startFailure = Ok();
  Result<> tasksFailure = Ok();
  {
    ProgressArea area(c.progressOutput, c.progressFd);
    // The first failing layer cancels the others through the group's
    // context: their transfers stop instead of running to their ends.
    internal::sync::TaskGroup group(ctx);
    for (int i = 0; i < count; ++i) {
      const size_t j = jobOfLayer[i];
      const layerJob& job = jobs[j];
      // Written here rather than by the tasks, so that the lines come in
      // layer order, repetitions included.
      auto reportLayer = [&] {
        if (!c.printProgressBars()) c.report.printf("Copying %s %s", "blob", srcInfos[i].Digest);
      };
      if (j < started) {
        // A repetition of a started job: only its report line.
        if (!job.foreign) reportLayer();
        continue;
      }
      if (job.foreign) {
        // The destination refers to the layer where it already lives.
        const types::BlobInfo& srcLayer = srcInfos[i];
        if (diffIDsAreNeeded) {
          slots[j] = Error("getting DiffID for foreign layers is unimplemented", ErrorKind::Unsupported);
          group.Cancel();
        } else {
          log::Debugf("Skipping foreign layer %q copy to %s", srcLayer.Digest, c.dest->Reference()->Transport().Name());
          slots[j] = layerResult{.destInfo = srcLayer, .diffID = {}};
        }
        started++;
        continue;
      }
      // A free unit is no reason to start a layer once the copy is over.
      Result<> acquired = group.ctx().Err();
      if (acquired) acquired = c.concurrentBlobCopiesSemaphore->Acquire(group.ctx(), 1);
      if (!acquired) {
        startFailure = Errorf("copying layer: %w", acquired.error());
        break;
      }
      started++;
      reportLayer();
      group.Go([&, j, unit = internal::sync::SemaphoreGuard(c.concurrentBlobCopiesSemaphore, 1)](
                   const Context& layerCtx) mutable -> Result<> {
        const layerJob& job = jobs[j];
        try {
          slots[j] = copyLayer(layerCtx, srcInfos[job.layer], job.toEncrypt, area, job.layer, srcRef, job.emptyLayer);
        } catch (const std::exception& e) {
          slots[j] = Errorf("Internal error: copying layer %d: %s", job.layer, e.what()).WithKind(ErrorKind::Internal);
        } catch (...) {
          slots[j] = Errorf("Internal error: copying layer %d", job.layer).WithKind(ErrorKind::Internal);
        }
        if (!*slots[j]) return slots[j]->error();
        return Ok();
      });
    }
    tasksFailure = group.Wait();
    area.Wait();
  }

  // The first failure in layer order decides, except that a layer that was
  // only cancelled (because another one failed, or the copy was) does not
  // hide the failure that caused it.
  std::optional<Error> firstCancellation;
  for (size_t j = 0; j < started; ++j) {
    if (!slots[j]) {
      // Its task never ran.
      slots[j] = tasksFailure ? Error("Internal error: layer not copied", ErrorKind::Internal) : tasksFailure.error();
    }
    if (*slots[j]) continue;
    const Error& err = slots[j]->error();
    if (!isCancellation(err)) return err;
    if (!firstCancellation) firstCancellation = err;
  }
  RETURN_IF_ERROR(startFailure);
  if (firstCancellation) return *firstCancellation;

  std::vector<types::BlobInfo> destInfos;
  std::vector<Digest> diffIDs;
  std::set<std::string, std::less<>> algorithmNames;
  destInfos.reserve(count);
  diffIDs.reserve(count);
  for (int i = 0; i < count; ++i) {
    const layerResult& layer = **slots[jobOfLayer[i]];
    if (layer.destInfo.CompressionAlgorithm != nullptr)
      algorithmNames.insert(std::string(layer.destInfo.CompressionAlgorithm->Name()));
    destInfos.push_back(layer.destInfo);
    diffIDs.push_back(layer.diffID);
  }
  manifestUpdates.InformationOnly.LayerInfos = destInfos;
  if (diffIDsAreNeeded) manifestUpdates.InformationOnly.LayerDiffIDs = diffIDs;
  if (srcInfosUpdated || !sameDigests(destInfos, srcInfos)) manifestUpdates.LayerInfos = destInfos;

  std::vector<const CompressionAlgorithm*> algorithms;
  for (const auto& name : algorithmNames) {
    ASSIGN_OR_RETURN(const CompressionAlgorithm* a, pkg::compression::AlgorithmByName(name));
    algorithms.push_back(a);
  }
  return algorithms;
}

Result<imageCopier::layerResult> imageCopier::copyLayer(const Context& ctx, types::BlobInfo srcInfo, bool toEncrypt,
                                                        ProgressArea& area, int layerIndex,
                                                        std::shared_ptr<const docker::reference::Named> srcRef,
                                                        bool emptyLayer) {
  if (srcInfo.CompressionAlgorithm == nullptr)
    srcInfo.CompressionAlgorithm = compressionAlgorithmFromMediaType(srcInfo.MediaType);

  Digest cachedDiffID;
  if (diffIDsAreNeeded) cachedDiffID = c.cache->UncompressedDigest(srcInfo.Digest);
  const bool diffIDIsNeeded = diffIDsAreNeeded && cachedDiffID.empty();
  const bool encryptingOrDecrypting =
      toEncrypt || (isEncryptedMediaType(srcInfo.MediaType) && c.options.OciDecryptConfig != nullptr);

  if (!diffIDIsNeeded && !encryptingOrDecrypting) {
    const bool canChangeLayerCompression = src->CanChangeLayerCompression(srcInfo.MediaType);
    log::Debugf("Checking if we can reuse blob %s: general substitution = %v, compression for MIME type %q = %v",
                srcInfo.Digest, canSubstituteBlobs, srcInfo.MediaType, canChangeLayerCompression);
    private_::TryReusingBlobOptions reuseOptions{
        .Cache = c.cache.get(),
        .CanSubstitute = canSubstituteBlobs && canChangeLayerCompression,
        .RequiredCompression = nullptr,
        .OriginalCompression = nullptr,
        .EmptyLayer = emptyLayer,
        .LayerIndex = layerIndex,
        .SrcRef = srcRef,
    };
    if (requireCompressionFormatMatch) {
      reuseOptions.RequiredCompression = compressionFormat;
      reuseOptions.OriginalCompression = srcInfo.CompressionAlgorithm;
    }
    auto reused = c.dest->TryReusingBlobWithOptions(ctx, srcInfo, reuseOptions);
    if (!reused) return Errorf("trying to reuse blob %s at destination: %w", srcInfo.Digest, reused.error());
    if (*reused) {
      const private_::ReusedBlob& blob = **reused;
      log::Debugf("Skipping blob %s (already present):", srcInfo.Digest);
      auto bar = createProgressBar(area, false, types::BlobInfo{.Digest = blob.Digest, .Size = 0}, "blob",
                                   "skipped: already exists");
      bar.markComplete();
      if (progressEventsEnabled())
        c.options.Progress(types::ProgressProperties{.Event = types::ProgressSkipped, .Artifact = srcInfo});
      types::BlobInfo info;
      info.Digest = blob.Digest;
      info.Size = blob.Size;
      info.Annotations = srcInfo.Annotations;
      info.MediaType = srcInfo.MediaType;
      info.CryptoOperation = srcInfo.CryptoOperation;
      info.CompressionOperation = blob.CompressionOperation;
      info.CompressionAlgorithm = blob.CompressionAlgorithm;
      if (blob.Digest == srcInfo.Digest) {
        // The very blob: its compression is what the layer says.
        info.CompressionOperation = srcInfo.CompressionOperation;
        info.CompressionAlgorithm = srcInfo.CompressionAlgorithm;
      }
      return layerResult{.destInfo = std::move(info), .diffID = diffIDsAreNeeded ? cachedDiffID : Digest()};
    }

    if (c.rawSource->SupportsGetBlobAt() && c.dest->SupportsPutBlobPartial()) {
      progressBar bar = createProgressBar(area, true, srcInfo, "blob", "done");
      blobChunkAccessorProxy proxy(*c.rawSource, bar.bar);
      auto uploaded = c.dest->PutBlobPartial(ctx, proxy, srcInfo, *c.cache);
      if (!uploaded) {
        log::Debugf("Failed to retrieve partial blob: %v", uploaded.error());
        bar.bar->Abort(/*drop=*/true);
      } else {
        if (srcInfo.Size != -1) {
          int64_t fetched = bar.bar->Current();
          bar.bar->SetRefill(srcInfo.Size - fetched);
          bar.bar->SetCurrent(srcInfo.Size);
        }
        bar.markComplete();
        log::Debugf("Retrieved partial blob %v", srcInfo.Digest);
        types::BlobInfo info;
        info.Digest = uploaded->Digest;
        info.Size = uploaded->Size;
        info.Annotations = srcInfo.Annotations;
        info.MediaType = srcInfo.MediaType;
        info.CompressionOperation = srcInfo.CompressionOperation;
        info.CompressionAlgorithm = srcInfo.CompressionAlgorithm;
        info.CryptoOperation = srcInfo.CryptoOperation;
        return layerResult{.destInfo = std::move(info), .diffID = diffIDsAreNeeded ? cachedDiffID : Digest()};
      }
    }
  }

  // A full transfer.
  progressBar bar = createProgressBar(area, false, srcInfo, "blob", "done");
  Defer abortBar([&] { bar.bar->Abort(/*drop=*/false); });
  auto stream = c.rawSource->GetBlob(ctx, srcInfo, *c.cache);
  if (!stream) return Errorf("reading blob %s: %w", srcInfo.Digest, stream.error());
  if (!stream->Stream) return Errorf("reading blob %s: %w", srcInfo.Digest,
                                     Error("the source returned no stream", ErrorKind::Internal));
  if (srcInfo.Size >= 0) {
    // A blob of another size than the image says cannot be the right one;
    // an endless or huge source must not be read to its end to learn that.
    if (stream->Size >= 0 && stream->Size != srcInfo.Size)
      return Errorf("reading blob %s: %w", srcInfo.Digest,
                    Errorf("the source holds %d bytes, the image declares %d", stream->Size, srcInfo.Size)
                        .WithKind(ErrorKind::SizeMismatch));
    stream->Stream = std::make_unique<io::SizeLimitedReader>(std::move(stream->Stream), srcInfo.Size,
                                                             "blob " + srcInfo.Digest.String());
  }
  types::BlobInfo streamInfo;
  streamInfo.Digest = srcInfo.Digest;
  streamInfo.Size = stream->Size;
  streamInfo.MediaType = srcInfo.MediaType;
  streamInfo.Annotations = srcInfo.Annotations;
  ASSIGN_OR_RETURN(layerResult res, copyLayerFromStream(ctx, std::move(stream->Stream), streamInfo, diffIDIsNeeded,
                                                        toEncrypt, bar, layerIndex, emptyLayer));
  if (diffIDIsNeeded) {
    log::Debugf("Computed DiffID %s for layer %s", res.diffID, srcInfo.Digest);
    if (!encryptingOrDecrypting) c.cache->RecordDigestUncompressedPair(srcInfo.Digest, res.diffID);
  } else {
    res.diffID = cachedDiffID;
  }
  bar.markComplete();
  return res;
}

Result<imageCopier::layerResult> imageCopier::copyLayerFromStream(const Context& ctx,
                                                                  std::unique_ptr<io::Reader> srcStream,
                                                                  const types::BlobInfo& srcInfo, bool diffIDIsNeeded,
                                                                  bool toEncrypt, const progressBar& bar,
                                                                  int layerIndex, bool emptyLayer) {
  std::optional<diffIDComputation> diffID;
  originalLayerCopyWriterMaker maker;
  if (diffIDIsNeeded) {
    diffID.emplace(ctx);
    maker = [&diffID](pkg::compression::types::DecompressorFunc decompressor) { return diffID->start(decompressor); };
  }
  auto blobInfo =
      copyBlobFromStream(ctx, std::move(srcStream), srcInfo, maker, false, toEncrypt, &bar, layerIndex, emptyLayer);
  if (diffID) diffID->closeInput(blobInfo ? std::nullopt : std::optional<Error>(blobInfo.error()));
  if (!blobInfo) return blobInfo.error();
  layerResult res{.destInfo = std::move(*blobInfo), .diffID = {}};
  if (diffID) {
    auto d = diffID->wait(ctx);
    if (!d) {
      if (auto done = ctx.Err(); !done) return done.error();
      return Errorf("computing layer DiffID: %w", d.error());
    }
    res.diffID = *d;
  }
  return res;
}

Result<> imageCopier::copyConfig(const Context& ctx, types::Image& image) {
  types::BlobInfo srcInfo = image.ConfigInfo();
  if (srcInfo.Digest.empty()) return Ok();
  if (auto acquired = c.concurrentBlobCopiesSemaphore->Acquire(ctx, 1); !acquired)
    return Errorf("copying config: %w", acquired.error());
  internal::sync::SemaphoreGuard unit(c.concurrentBlobCopiesSemaphore, 1);

  types::BlobInfo destInfo;
  {
    ProgressArea area(c.progressOutput, c.progressFd);
    progressBar bar = createProgressBar(area, false, srcInfo, "config", "done");
    Defer abortBar([&] { bar.bar->Abort(/*drop=*/false); });
    if (!c.printProgressBars()) c.report.printf("Copying %s %s", "config", srcInfo.Digest);
    auto configBlob = image.ConfigBlob(ctx);
    if (!configBlob) return Errorf("reading config blob %s: %w", srcInfo.Digest, configBlob.error());
    ASSIGN_OR_RETURN(destInfo,
                     copyBlobFromStream(ctx, std::make_unique<io::StringReader>(std::move(*configBlob)), srcInfo,
                                        nullptr, /*isConfig=*/true, /*toEncrypt=*/false, &bar, -1, false));
    bar.markComplete();
    area.Wait();
  }
  if (destInfo.Digest != srcInfo.Digest)
    return Errorf("Internal error: copying uncompressed config blob %s changed digest to %s", srcInfo.Digest,
                  destInfo.Digest)
        .WithKind(ErrorKind::Internal);
  return Ok();
}

}  // namespace imgferry::copy
