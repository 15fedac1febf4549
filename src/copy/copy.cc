// The entry point of the copy engine: opening both ends, choosing between a
// single-image copy and a list copy, committing, and closing everything in
// the right order with close failures folded into the result.
#include "copy/copy.h"

#include <unistd.h>

#include "copy/copy_internal.h"
#include "internal/image/image.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "manifest/list.h"
#include "pkg/blobinfocache/default.h"
#include "transports/transports.h"

namespace imgferry::copy {

namespace {

namespace im = internal::manifest;
namespace log = internal::log;
namespace private_ = internal::private_;

// Folds the result of closing one end (side: "src" or "dest") into result.
// A close failure never hides an earlier error; both stay reachable.
void foldCloseResult(Result<std::string>& result, const Result<>& closed, std::string_view side) {
  // A clean close leaves the result as it stands, whether it holds a manifest or an earlier error.
  if (closed) return;
  if (!result) {
    // The earlier error takes the wrapping %w slot and the close failure is added as text. If the
    // copy failed with "A" and closing the destination failed with "B", the result reads " (dest:
    // B): A".
    result = Errorf(" (%s: %v): %w", side, closed.error(), result.error());
  } else {
    // The copy had succeeded until now; the close failure replaces the manifest in the result, so
    // the caller sees a failed copy.
    result = Errorf(" (%s: %w)", side, closed.error());
  }
}

// A destination that would overwrite the source destroys it, possibly
// before a single blob has been read; only the destination's transport
// knows, so it is asked before either end is opened.
Result<> refuseOverwritingTheSource(const types::ImageReference& destRef, const types::ImageReference& srcRef) {
  // The answer has two layers: the check itself can fail, and only a successful check carries the
  // yes or no. The value must not be read before the error test.
  auto overwrites = destRef.OverwritesSource(srcRef);
  if (!overwrites)
    return Errorf("checking whether %s would overwrite %s: %w", transports::ImageName(destRef),
                  transports::ImageName(srcRef), overwrites.error());
  if (!*overwrites) return Ok();
  return Errorf("Refusing to copy %s to %s: writing the destination would erase the source",
                transports::ImageName(srcRef), transports::ImageName(destRef))
      .WithKind(ErrorKind::Conflict);
}

// Sigstore signing and layer encryption need modules that are not part of
// this build yet; refusing them outright is better than silently copying
// without them.
Result<> refuseUnsupportedOptions(const Options& options) {
  if (!options.SignBySigstorePrivateKeyFile.empty())
    return Error("signing with a sigstore private key is not supported yet", ErrorKind::Unsupported);
  if (options.OciEncryptConfig || options.OciDecryptConfig)
    return Error("layer encryption is not supported yet", ErrorKind::Unsupported);
  return Ok();
}

// The descriptor defaults to -1, so a caller who sets only ReportWriter gets plain lines and
// isatty is never asked.
bool isTerminal(const Options& options) {
  return options.ReportWriter != nullptr && options.ReportWriterFd >= 0 && ::isatty(options.ReportWriterFd) == 1;
}

bool acceptsLists(const std::vector<std::string>& supported) {
  // An empty list of types means the destination states no restriction, so lists are accepted.
  if (supported.empty()) return true;
  for (const auto& t : supported)
    if (im::MIMETypeIsMultiImage(t)) return true;
  return false;
}

}  // namespace

// Has three outcomes: false when the option is off, an error when it is on but the destination
// context names no compression format to match against, and true otherwise.
Result<bool> shouldRequireCompressionFormatMatch(const Options& options) {
  if (!options.ForceCompressionFormat) return false;
  if (options.DestinationCtx == nullptr || options.DestinationCtx->CompressionFormat == nullptr)
    return Error("cannot use ForceCompressionFormat with undefined default compression format",
                 ErrorKind::InvalidArgument);
  return true;
}

// The first matching reason wins, and an empty string means the manifest may be changed. With
// PreserveDigests set and a destination given by digest, the answer is "Instructed to preserve
// digests".
std::string cannotModifyManifestReason(const Options& options, const types::ImageReference& destRef,
                                       bool keepsSignatures) {
  if (options.PreserveDigests) return "Instructed to preserve digests";
  auto named = destRef.DockerReference();
  // A reference without a Docker name yields null here; dynamic_cast of null is null, so such a
  // destination falls through to the signature test.
  if (dynamic_cast<const docker::reference::Digested*>(named.get()) != nullptr) return "Destination specifies a digest";
  if (keepsSignatures) return "Would invalidate signatures";
  return "";
}

Result<private_::SignatureList> copier::sourceSignatures(const Context& ctx, private_::UnparsedImage& unparsed,
                                                         std::string_view gettingSignaturesMessage,
                                                         std::string_view checkingDestMessage) {
  // Returning here skips both the read and the question to the destination, so a signed image can
  // still go to a destination that cannot store signatures.
  if (options.RemoveSignatures) return private_::SignatureList{};
  report.printf("%s", gettingSignaturesMessage);
  auto sigs = unparsed.UntrustedSignatures(ctx);
  if (!sigs) return Errorf("reading signatures: %w", sigs.error());
  // The destination is asked only when there is something to store; an unsigned image passes
  // whatever the destination supports.
  if (!sigs->empty()) {
    report.printf("%s", checkingDestMessage);
    if (auto supported = dest->SupportsSignatures(ctx); !supported)
      return Errorf("Can not copy signatures to %s: %w", transports::ImageName(*dest->Reference()), supported.error());
  }
  return std::move(*sigs);
}

Result<std::string> Image(const Context& callerCtx, signature::PolicyContext& policyContext,
                          const types::ImageReference& destRef, const types::ImageReference& srcRef,
                          const Options* optionsIn) {
  // The copy's own context: however the copy ends, every task it started
  // sees the end.
  auto copyContext = internal::context::WithCancel(callerCtx);
  const Context& ctx = copyContext.first;
  // Declared ahead of the copier and the inner block, so it runs after both ends are closed and
  // the copier is gone.
  Defer cancelCopy([&] { copyContext.second(); });
  static const Options defaults;
  const Options& options = optionsIn != nullptr ? *optionsIn : defaults;
  // An enum with an int base can hold a value that was cast in, such as -1 or 3. Without this
  // test, any value other than CopySystemImage would take the list branch below.
  if (static_cast<int>(options.ImageListSelection) < 0 || static_cast<int>(options.ImageListSelection) > 2)
    return Errorf("Invalid value for options.ImageListSelection: %d", static_cast<int>(options.ImageListSelection))
        .WithKind(ErrorKind::InvalidArgument);
  RETURN_IF_ERROR(refuseOverwritingTheSource(destRef, srcRef));
  RETURN_IF_ERROR(refuseUnsupportedOptions(options));

  // The copier borrows raw pointers to objects owned by the inner block, so it must not be used
  // once that block has ended.
  copier c(policyContext, options);
  if (isTerminal(options)) {
    c.progressOutput = &c.report;
    c.progressFd = options.ReportWriterFd;
  }

  // Lives outside the block because the Defers inside it still edit it. Returning straight from
  // the block would build the return value before the closes ran and lose their failures.
  Result<std::string> result = std::string();
  {
    // These owners are declared before the Defers, so they still exist when the Defers run at the
    // end of the block.
    std::unique_ptr<private_::ImageDestination> dest;
    std::unique_ptr<private_::ImageSource> rawSource;
    std::unique_ptr<private_::UnparsedImage> unparsedToplevel;
    std::unique_ptr<internal::sync::WeightedSemaphore> ownSemaphore;
    bool holdsSharedUnit = false;
    // Run in reverse: the shared unit, the cache, the source, the
    // destination.
    Defer closeDest([&] {
      // The pointer is null when opening the destination failed, and then there is nothing to
      // close.
      if (dest) foldCloseResult(result, dest->Close(), "dest");
    });
    Defer closeSource([&] {
      // The unparsed image was built on the source, so it is dropped before the source closes.
      unparsedToplevel.reset();
      if (rawSource) foldCloseResult(result, rawSource->Close(), "src");
    });
    // Runs after the cache is closed and before either end is, also when the copy failed before
    // the signers were set up.
    Defer closeSigners([&] { c.closeSigners(); });
    Defer closeCache([&] {
      if (c.cache) c.cache->Close();
    });
    Defer releaseSharedUnit([&] {
      if (holdsSharedUnit) options.ConcurrentBlobCopiesSemaphore->Release(1);
    });

    // The lambda catches every early return, including those hidden in the macros, so that each
    // lands in result while the Defers are still pending.
    result = [&]() -> Result<std::string> {
      auto openedDest = destRef.NewImageDestination(ctx, options.DestinationCtx);
      if (!openedDest) return Errorf("initializing destination %s: %w", transports::ImageName(destRef), openedDest.error());
      dest = std::move(*openedDest);
      c.dest = dest.get();

      // If this fails, the destination is already open, and its Defer closes it.
      auto openedSource = srcRef.NewImageSource(ctx, options.SourceCtx);
      if (!openedSource) return Errorf("initializing source %s: %w", transports::ImageName(srcRef), openedSource.error());
      rawSource = std::move(*openedSource);
      c.rawSource = rawSource.get();

      unparsedToplevel = internal::image::UnparsedInstance(*rawSource, std::nullopt);
      c.unparsedToplevel = unparsedToplevel.get();

      auto cache = pkg::blobinfocache::DefaultCache(options.DestinationCtx);
      cache->Open();
      c.cache = std::move(cache);

      // Parallel copies need both ends to be thread-safe; one that is not forces the serial
      // branch.
      if (dest->HasThreadSafePutBlob() && rawSource->HasThreadSafeGetBlob()) {
        // Zero selects the default: 0 gives 6, while 4 gives 4. With a shared semaphore this
        // number still sets parallelBlobCopies, but the units come from the shared limit.
        const int64_t size = options.MaxParallelDownloads > 0 ? options.MaxParallelDownloads : 6;
        c.parallelBlobCopies = static_cast<unsigned>(size);
        if (options.ConcurrentBlobCopiesSemaphore) {
          c.concurrentBlobCopiesSemaphore = options.ConcurrentBlobCopiesSemaphore.get();
        } else {
          ownSemaphore = std::make_unique<internal::sync::WeightedSemaphore>(size);
          c.concurrentBlobCopiesSemaphore = ownSemaphore.get();
        }
      } else {
        // One side cannot move blobs in parallel: one at a time, and while
        // this copy runs it takes one unit of a shared limit.
        ownSemaphore = std::make_unique<internal::sync::WeightedSemaphore>(1);
        c.concurrentBlobCopiesSemaphore = ownSemaphore.get();
        if (options.ConcurrentBlobCopiesSemaphore) {
          if (auto acquired = options.ConcurrentBlobCopiesSemaphore->Acquire(ctx, 1); !acquired)
            return Errorf("acquiring semaphore for concurrent blob copies: %w", acquired.error());
          // Set only after Acquire succeeded, so a failed or cancelled wait never releases a unit
          // it did not get.
          holdsSharedUnit = true;
        }
      }

      RETURN_IF_ERROR(c.setupSigners());

      auto toplevelManifest = unparsedToplevel->Manifest(ctx);
      if (!toplevelManifest)
        return Errorf("determining manifest MIME type for %s: %w", transports::ImageName(srcRef),
                      toplevelManifest.error());
      const bool multiImage = im::MIMETypeIsMultiImage(toplevelManifest->MIMEType);

      std::string copiedManifest;
      // A list with CopySystemImage goes to the other branch, because just one of its instances is
      // copied, as a single image.
      if (multiImage && options.ImageListSelection != CopySystemImage) {
        // Checked before any instance is copied, so an unsuitable destination fails early.
        if (!acceptsLists(dest->SupportedManifestMIMETypes()))
          return Errorf("copying multiple images: destination transport %q does not support copying multiple "
                        "images as a group",
                        destRef.Transport().Name())
              .WithKind(ErrorKind::Unsupported);
        if (options.ImageListSelection == CopyAllImages) {
          log::Debugf("Source is a manifest list; copying all instances");
        } else {
          log::Debugf("Source is a manifest list; copying some instances");
        }
        ASSIGN_OR_RETURN(copiedManifest, c.copyMultipleImages(ctx));
      } else {
        // Refused rather than ignored, since only the list branch could add variants. This also
        // applies to a list from which one instance is chosen.
        if (!options.EnsureCompressionVariantsExist.empty())
          return Error("EnsureCompressionVariantsExist is not implemented when not creating a multi-architecture image",
                       ErrorKind::Unsupported);
        ASSIGN_OR_RETURN(bool requireCompressionFormatMatch, shouldRequireCompressionFormatMatch(options));
        copySingleImageOptions single{.requireCompressionFormatMatch = requireCompressionFormatMatch};
        if (!multiImage) {
          ASSIGN_OR_RETURN(copySingleImageResult res,
                           c.copySingleImage(ctx, *unparsedToplevel, std::nullopt, single));
          copiedManifest = std::move(res.manifest);
        } else {
          // A lambda of its own lets every failure inside, from parsing to copying, receive the
          // same prefix below.
          auto systemImage = [&]() -> Result<std::string> {
            auto raw = unparsedToplevel->Manifest(ctx);
            if (!raw) return Errorf("reading manifest for %s: %w", transports::ImageName(srcRef), raw.error());
            auto list = im::ListFromBlob(raw->Bytes, raw->MIMEType);
            if (!list)
              return Errorf("parsing primary manifest as list for %s: %w", transports::ImageName(srcRef), list.error());
            // The choice is driven by the source context, not the destination's, together with
            // PreferGzipInstances.
            auto instance = (*list)->ChooseInstanceByCompression(options.SourceCtx, options.PreferGzipInstances);
            if (!instance)
              return Errorf("choosing an image from manifest list %s: %w", transports::ImageName(srcRef),
                            instance.error());
            log::Debugf("Source is a manifest list; copying (only) instance %s for current system", *instance);
            auto unparsedInstance = internal::image::UnparsedInstance(*rawSource, *instance);
            // The instance is read from the source by its digest, but the copy is given nullopt
            // just like a plain image.
            ASSIGN_OR_RETURN(copySingleImageResult res,
                             c.copySingleImage(ctx, *unparsedInstance, std::nullopt, single));
            return std::move(res.manifest);
          }();
          if (!systemImage) return Errorf("copying system image from manifest list: %w", systemImage.error());
          copiedManifest = std::move(*systemImage);
        }
      }

      // Reached only when all steps above succeeded; an early return skips the commit and goes
      // straight to the closes. It receives the source's top-level image, even when just one
      // instance of a list was copied.
      if (auto committed = dest->Commit(ctx, *unparsedToplevel); !committed)
        return Errorf("committing the finished image: %w", committed.error());
      return copiedManifest;
    }();
  }
  return result;
}

}  // namespace imgferry::copy
