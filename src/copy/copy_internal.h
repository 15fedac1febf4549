// The pieces of the copy engine shared by its files: the state of one copy
// (copier) and of one single-image copy (imageCopier), the manifest format
// negotiation, and the stream stages of the blob pipeline.
//
// A copier lives for one Image() call on the caller's thread; the layer
// tasks of one image share its imageCopier read-only, apart from their own
// result slots, and use the copier's thread-safe parts (the report writer,
// the blob info cache, the destination's blob operations and the semaphore).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "copy/compression.h"
#include "copy/copy.h"
#include "copy/progress_bars.h"
#include "internal/blobinfocache/blobinfocache.h"
#include "internal/digest/digest.h"
#include "internal/gofmt/gofmt.h"
#include "internal/image/image.h"
#include "internal/io/io.h"
#include "internal/manifest/list.h"
#include "internal/private/private.h"
#include "internal/sync/semaphore.h"
#include "pkg/compression/compression.h"
#include "signature/signer.h"
#include "types/types.h"

namespace imgferry::copy {

// Runs f when it goes out of scope: the one place where a step's cleanup and
// its folding into the outgoing result are written.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

// --- Manifest format negotiation ---

// The plan for writing one image's manifest.
struct conversionPlan {
  // The type to write first.
  std::string preferredMIMEType;
  // Whether preferredMIMEType differs from the (normalised) source type.
  bool preferredMIMETypeNeedsConversion = false;
  // The types to try next, in order, when the destination refuses it.
  std::vector<std::string> otherMIMETypeCandidates;

  friend bool operator==(const conversionPlan&, const conversionPlan&) = default;
};

struct determineManifestConversionInputs {
  // The source manifest's type as read.
  std::string srcMIMEType;
  // The destination's accepted types; empty accepts anything.
  std::vector<std::string> destSupportedManifestMIMETypes;
  // The only type to write; empty when not forced.
  std::string forceManifestMIMEType;
  bool requiresOCIEncryption = false;
  // Empty when the manifest may change.
  std::string cannotModifyManifestReason;
};

// The ordered plan of manifest types for one image. Pure apart from debug
// logging.
Result<conversionPlan> determineManifestConversion(const determineManifestConversionInputs& in);

struct listConversion {
  std::string selected;
  std::vector<std::string> others;

  friend bool operator==(const listConversion&, const listConversion&) = default;
};

// The list type to write first and the others to try, for a list of type
// currentListMIMEType. forcedListMIMEType replaces the destination's types
// when not empty. Pure apart from debug logging.
Result<listConversion> determineListConversion(std::string_view currentListMIMEType,
                                               const std::vector<std::string>& destSupportedManifestMIMETypes,
                                               std::string_view forcedListMIMEType);

// --- Stream stages ---

// What a digestingReader found at the end of its stream.
struct digestValidation {
  std::atomic<bool> failed = false;
  std::atomic<bool> succeeded = false;
  bool validationFailed() const { return failed; }
  bool validationSucceeded() const { return succeeded; }
};

// Verifies that the stream it wraps (and owns) has the expected digest: at
// the end of the stream the digest is compared and a mismatch fails the read
// that reached the end.
class digestingReader final : public internal::io::Reader {
 public:
  // Fails with "Invalid digest specification %s" for a digest that does not
  // validate, or with "...: unsupported digest algorithm %s" for one whose
  // algorithm cannot be computed.
  static Result<std::unique_ptr<digestingReader>> New(std::unique_ptr<internal::io::Reader> source,
                                                      const internal::digest::Digest& expected);
  ~digestingReader() override;

  Result<size_t> Read(std::span<std::byte> buf) override;
  // The outcome, which outlives the reader (a pipeline stage on another
  // thread may own and destroy it). Set once the end of the stream was read
  // and the digest compared.
  std::shared_ptr<const digestValidation> validation() const { return validation_; }

 private:
  struct hasher;
  digestingReader(std::unique_ptr<internal::io::Reader> source, internal::digest::Digest expected,
                  std::unique_ptr<hasher> h);

  std::unique_ptr<internal::io::Reader> source_;
  internal::digest::Digest expected_;
  std::unique_ptr<hasher> hasher_;
  std::shared_ptr<digestValidation> validation_;
};

// Marks failures of the stream it wraps (borrowed) as read failures
// ("happened during read: %w"), so that a destination can tell the source's
// failures from its own.
class errorAnnotationReader final : public internal::io::Reader {
 public:
  explicit errorAnnotationReader(internal::io::Reader& source) : source_(source) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  internal::io::Reader& source_;
};

// The algorithm a layer's media type names (gzip or zstd), or null.
const pkg::compression::types::Algorithm* compressionAlgorithmFromMediaType(std::string_view mediaType);

// True when the media type names an encrypted layer.
bool isEncryptedMediaType(std::string_view mediaType);

// --- The state of one copy ---

// The report writer: serialises lines from the layer tasks; discards them
// when there is no writer.
class reportWriter final : public internal::io::Writer {
 public:
  explicit reportWriter(internal::io::Writer* out) : out_(out) {}
  Result<> Write(std::span<const std::byte> data) override;
  // Writes one line (a newline is added). Failures to write are ignored:
  // progress lines never fail a copy.
  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    std::string line = internal::gofmt::Sprintf(format, args...);
    line.push_back('\n');
    writeLine(line);
  }

  // Keeps a copy of the lines printf writes from now on (not of progress
  // bars), until takeRecording() returns them. For repeating the report of
  // work done once on behalf of several requests.
  void startRecording();
  std::string takeRecording();
  // Writes lines recorded earlier again.
  void replay(std::string_view lines) { (void)Write(internal::io::AsBytes(lines)); }

 private:
  void writeLine(std::string_view line);

  std::mutex mu_;
  internal::io::Writer* out_;
  std::optional<std::string> recording_;  // Protected by mu_.
};

// A progress bar of one blob with the size the source announced.
struct progressBar {
  std::shared_ptr<Bar> bar;
  // The source blob's size; -1 or 0 when unknown.
  int64_t originalSize = -1;

  // Shows the bar at 100%: at the original size when it is known (a
  // compression change makes the written count differ), else at what was
  // counted.
  void markComplete() const;
};

// The outcome of copying one image.
struct copySingleImageResult {
  std::string manifest;
  std::string manifestMIMEType;
  internal::digest::Digest manifestDigest;
  std::vector<const pkg::compression::types::Algorithm*> compressionAlgorithms;
};

// Settings of one single-image copy beyond the copy's options.
struct copySingleImageOptions {
  bool requireCompressionFormatMatch = false;
  // A clone's compression; null / absent use the destination context's.
  const pkg::compression::types::Algorithm* compressionFormat = nullptr;
  std::optional<int64_t> compressionLevel;
};

enum instanceCopyKind : int {
  instanceCopyCopy = 0,
  instanceCopyClone = 1,
};

// One planned step of a list copy.
struct instanceCopy {
  instanceCopyKind op = instanceCopyCopy;
  internal::digest::Digest sourceDigest;
  bool copyForceCompressionFormat = false;
  // For clones.
  OptionCompressionVariant cloneCompressionVariant;
  std::optional<internal::manifest::ocispec::Platform> clonePlatform;
  std::optional<std::map<std::string, std::string>> cloneAnnotations;
};

struct copier {
  copier(signature::PolicyContext& policyContext, const Options& options)
      : policyContext(policyContext),
        options(options),
        report(options.ReportWriter),
        compressors(pkg::compression::UsableCpus(), kCompressionMemoryBudget) {}

  signature::PolicyContext& policyContext;
  const Options& options;
  reportWriter report;
  // Where bars are drawn: the report writer when it is a terminal, else
  // null (bars are then only counted).
  internal::io::Writer* progressOutput = nullptr;
  int progressFd = -1;

  // Owned by Image(); set once opened.
  internal::private_::ImageDestination* dest = nullptr;
  internal::private_::ImageSource* rawSource = nullptr;
  internal::private_::UnparsedImage* unparsedToplevel = nullptr;
  std::shared_ptr<internal::blobinfocache::BlobInfoCache2> cache;
  // The limit of parallel blob copies of this copy, and its size (the
  // default size when the caller shares a semaphore of its own).
  internal::sync::WeightedSemaphore* concurrentBlobCopiesSemaphore = nullptr;
  unsigned parallelBlobCopies = 1;
  // The CPUs and memory the layers' compressors share.
  compressionBudget compressors;
  // Every signer of this copy: the caller's first, then the ones the copy
  // created (which it also owns and closes).
  std::vector<signature::Signer*> signers;
  std::vector<std::unique_ptr<signature::Signer>> signersToClose;

  bool printProgressBars() const { return progressOutput != nullptr; }

  Result<copySingleImageResult> copySingleImage(const Context& ctx, internal::private_::UnparsedImage& unparsedImage,
                                                const std::optional<internal::digest::Digest>& targetInstance,
                                                const copySingleImageOptions& opts);
  Result<std::string> copyMultipleImages(const Context& ctx);
  Result<std::vector<instanceCopy>> prepareInstanceCopies(const internal::manifest::List& list,
                                                          const std::vector<internal::digest::Digest>& instanceDigests);
  // The source's signatures to keep (none with RemoveSignatures), after
  // checking that the destination can store them.
  Result<internal::private_::SignatureList> sourceSignatures(const Context& ctx,
                                                             internal::private_::UnparsedImage& unparsed,
                                                             std::string_view gettingSignaturesMessage,
                                                             std::string_view checkingDestMessage);
  // Creates the signers the options ask for. Signers created before a
  // failure are still closed by closeSigners.
  Result<> setupSigners();
  // Closes the signers this copy created; failures are only logged.
  void closeSigners();
  // New signatures over manifest (the exact bytes written), one per signer,
  // claiming identity or, when that is null, the destination's name.
  Result<internal::private_::SignatureList> createSignatures(
      const Context& ctx, std::string_view manifest,
      const std::shared_ptr<const docker::reference::Named>& identity);
};

// The required-compression-match flag of ForceCompressionFormat, checked.
Result<bool> shouldRequireCompressionFormatMatch(const Options& options);

// The reason why the manifest must not change, or "".
std::string cannotModifyManifestReason(const Options& options, const types::ImageReference& destRef,
                                       bool keepsSignatures);

struct imageCopier {
  explicit imageCopier(copier& c) : c(c) {}

  copier& c;
  types::ManifestUpdateOptions manifestUpdates;
  internal::image::SourcedImage* src = nullptr;
  bool diffIDsAreNeeded = false;
  std::string cannotModifyManifestReason;
  bool canSubstituteBlobs = false;
  const pkg::compression::types::Algorithm* compressionFormat = nullptr;
  std::optional<int64_t> compressionLevel;
  bool requireCompressionFormatMatch = false;

  bool noPendingManifestUpdates() const;

  // Copies all layers; returns the algorithms of the layers as written.
  Result<std::vector<const pkg::compression::types::Algorithm*>> copyLayers(const Context& ctx);
  Result<> copyConfig(const Context& ctx, types::Image& image);
  // Writes the configuration and the manifest of the pending updates.
  Result<std::pair<std::string, internal::digest::Digest>> copyUpdatedConfigAndManifest(
      const Context& ctx, const std::optional<internal::digest::Digest>& targetInstance);

  struct layerResult {
    types::BlobInfo destInfo;
    internal::digest::Digest diffID;
  };
  Result<layerResult> copyLayer(const Context& ctx, types::BlobInfo srcInfo, bool toEncrypt, ProgressArea& area,
                                int layerIndex, std::shared_ptr<const docker::reference::Named> srcRef,
                                bool emptyLayer);
  Result<layerResult> copyLayerFromStream(const Context& ctx, std::unique_ptr<internal::io::Reader> srcStream,
                                          const types::BlobInfo& srcInfo, bool diffIDIsNeeded, bool toEncrypt,
                                          const progressBar& bar, int layerIndex, bool emptyLayer);

  // Gives the side branch of the pipeline its writer, once the source's
  // decompressor is known.
  using originalLayerCopyWriterMaker =
      std::function<Result<internal::io::Writer*>(pkg::compression::types::DecompressorFunc)>;
  Result<types::BlobInfo> copyBlobFromStream(const Context& ctx, std::unique_ptr<internal::io::Reader> srcReader,
                                             const types::BlobInfo& srcInfo,
                                             const originalLayerCopyWriterMaker& getOriginalLayerCopyWriter,
                                             bool isConfig, bool toEncrypt, const progressBar* bar, int layerIndex,
                                             bool emptyLayer);

  // A bar for a blob in area, in the style its size and kind ask for.
  progressBar createProgressBar(ProgressArea& area, bool partial, const types::BlobInfo& info, std::string_view kind,
                                std::string_view onComplete) const;
  bool progressEventsEnabled() const;
};

}  // namespace imgferry::copy
