// The copy engine's per-layer compression decisions: whether a layer is kept
// byte for byte, compressed, recompressed with another algorithm, or
// decompressed, as the destination and the copy's options ask; the pipeline
// steps that detect a layer's compression and change it on the fly; and what
// a finished transfer teaches the blob info cache.
//
// The decision itself is a pure function (decideLayerCompression) so that
// every combination can be checked without streams. The pipeline steps own
// the streams they return; a compressing stream runs its compressor on a
// thread of its own, which the stream joins when it is destroyed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/sync/semaphore.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::copy {

using CompressionAlgorithm = pkg::compression::types::Algorithm;

// What the detection step found out about a layer's stream.
struct bpDetectCompressionStepData {
  bool isCompressed = false;
  // The detected algorithm; null when the stream is not compressed.
  const CompressionAlgorithm* format = nullptr;
  // Null when the stream is not compressed.
  pkg::compression::types::DecompressorFunc decompressor = nullptr;
  // The detected algorithm's name, or "uncompressed".
  std::string srcCompressorName;
};

// Detects the compression of *stream and replaces *stream with a stream that
// yields all of its bytes again. A layer whose media type names another
// algorithm than the detected one is only logged: the bytes decide.
// Fails with "reading blob %s: %w" when the stream cannot be read.
Result<bpDetectCompressionStepData> blobPipelineDetectCompressionStep(std::unique_ptr<internal::io::Reader>& stream,
                                                                      const types::BlobInfo& srcInfo);

// What is done to one layer's bytes.
enum class compressionAction {
  KeepEncrypted,  // an encrypted layer: never touched
  Compress,       // uncompressed source, compressed at the destination
  Recompress,     // decompressed and compressed with another algorithm
  Decompress,     // compressed source, uncompressed at the destination
  Keep,           // byte for byte
};

struct compressionDecisionInput {
  // The blob is a layer and the manifest may be changed.
  bool canModifyBlob = false;
  // The source manifest format can describe this layer with another
  // compression (for its current media type).
  bool canChangeLayerCompression = false;
  // The layer's media type in the source manifest.
  std::string_view mediaType;
  // What the destination wants for layers.
  types::LayerCompression desired = types::KeepCompression;
  // What the detection step found.
  bool isCompressed = false;
  const CompressionAlgorithm* detectedFormat = nullptr;
  std::string_view srcCompressorName;
  // The compression format the copy asks for; null when none is set.
  const CompressionAlgorithm* compressionFormat = nullptr;
};

struct compressionDecision {
  compressionAction action = compressionAction::Keep;
  // The debug line that explains the decision.
  std::string_view message;
  // What the manifest editor is told about the layer.
  types::LayerCompression operation = types::KeepCompression;
  // The algorithm of the written layer, when known; null otherwise.
  const CompressionAlgorithm* uploadedAlgorithm = nullptr;
  // Compressor names for the blob info cache ("unknown" records nothing).
  std::string srcCompressorName;
  std::string uploadedCompressorName;
  // True when the written bytes differ from the source's.
  bool changesBytes() const { return action != compressionAction::Keep && action != compressionAction::KeepEncrypted; }
};

// The decision for one layer. Pure.
compressionDecision decideLayerCompression(const compressionDecisionInput& in);

// What the compression step did, for the manifest edit and for the blob info
// cache once the transfer was verified.
struct bpCompressionStepData {
  types::LayerCompression operation = types::KeepCompression;
  const CompressionAlgorithm* uploadedAlgorithm = nullptr;  // may be null
  // Annotations the compressor reported (chunked zstd); null when the bytes
  // were not compressed here. Complete only after the destination has read
  // the whole compressed stream.
  std::shared_ptr<const std::map<std::string, std::string>> uploadedAnnotations;
  std::string srcCompressorName;
  std::string uploadedCompressorName;

  // Teaches cache what the finished transfer proved: the uncompressed
  // relation between the source and written digests (only when the bytes
  // were neither encrypted nor decrypted on the way) and each side's
  // compressor name. Call only after the source digest was verified over a
  // complete read.
  Result<> recordValidatedDigestData(internal::blobinfocache::BlobInfoCache2& cache,
                                     const types::BlobInfo& uploadedInfo, const types::BlobInfo& srcInfo,
                                     bool encrypted, bool decrypted) const;
};

// The share of the machine that the compressions of one copy take: the
// usable CPUs, split between the streams that run side by side, and a
// memory budget for what their compressors hold at once. A stream that does
// not fit into what is left waits for finished ones, so an expensive level
// bounds the number of compressors running rather than the layer tasks.
class compressionBudget {
 public:
  compressionBudget(unsigned cpus, uint64_t memoryBytes);

  // The number of streams expected to compress at once (the layer tasks of
  // the image being copied).
  void setParallelStreams(unsigned n) { parallel_ = n > 0 ? n : 1; }

  struct grant {
    unsigned threads = 1;
    // Held while the compressor lives.
    internal::sync::SemaphoreGuard memory;
  };
  // Reserves what one compressor of algorithm at level needs, waiting while
  // other compressors hold the memory; fails when ctx ends first.
  Result<grant> reserve(const Context& ctx, const CompressionAlgorithm& algorithm, std::optional<int64_t> level);

  // Beyond this many workers one stream gains nothing: its single producer
  // (reading, verifying and decoding the source) cannot feed more.
  static constexpr unsigned kMaxStreamThreads = 6;

 private:
  const unsigned cpus_;
  const int64_t memoryMiB_;
  std::atomic<unsigned> parallel_{1};
  internal::sync::WeightedSemaphore memory_;
};

// What the compressors of one copy may hold at once, by their estimates: six
// streams at the default level with their workers, or one best-level stream
// with one worker (whose encoder and the memory its threads keep take well
// over 100 MiB in fact).
inline constexpr uint64_t kCompressionMemoryBudget = 110ull << 20;

struct compressionStepOptions {
  bool canModifyBlob = false;
  bool canChangeLayerCompression = false;
  types::LayerCompression desired = types::KeepCompression;
  // The copy's compression format and level; null / absent when not set.
  const CompressionAlgorithm* compressionFormat = nullptr;
  std::optional<int64_t> compressionLevel;
  // Null: compressors take every CPU and no memory limit.
  compressionBudget* budget = nullptr;
};

// Applies decideLayerCompression to *stream: replaces *stream with the
// compressed, recompressed or decompressed stream when the bytes change, and
// then sets srcInfo's Digest empty and Size to -1 so that the destination
// computes both. A compressor failure reaches the reader of *stream as a read
// error. Fails when the detected decompressor cannot start.
// A compression runs on a task that observes ctx.
Result<bpCompressionStepData> blobPipelineCompressionStep(const Context& ctx,
                                                          std::unique_ptr<internal::io::Reader>& stream,
                                                          types::BlobInfo& srcInfo,
                                                          const bpDetectCompressionStepData& detected,
                                                          const compressionStepOptions& opts);

// A stream of src compressed with algorithm at level, produced by a separate
// task through a bounded in-memory pipe. The reader sees the end of the
// stream only after a complete compression, and the compressor's error in
// every other case. annotations (may be null) receives the compressor's
// annotations before the end of the stream is reported. Both sides observe
// ctx: once it is done, the reader fails with its error at once and the task
// stops after the block it is compressing, without finishing the stream.
// Destroying the reader stops the task and waits for it.
// The compressor's threads and memory come from budget (null: no limit); it
// waits there before it starts.
std::unique_ptr<internal::io::Reader> compressStream(const Context& ctx, std::unique_ptr<internal::io::Reader> src,
                                                     const CompressionAlgorithm& algorithm, std::optional<int64_t> level,
                                                     std::shared_ptr<std::map<std::string, std::string>> annotations,
                                                     compressionBudget* budget = nullptr);

}  // namespace imgferry::copy
