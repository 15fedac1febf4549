// Copying one image: the policy check, the checks of the destination's name
// and platform, the plan of manifest types, the already-present shortcut,
// the blobs, and the manifest with its fallbacks over other formats.
#include <set>

#include "copy/copy_internal.h"
#include "internal/image/image.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/platform.h"
#include "manifest/manifest.h"
#include "pkg/compression/compression.h"
#include "signature/policy_eval.h"
#include "transports/transports.h"
#include "internal/strings/strings.h"

namespace imgferry::copy {

namespace {

namespace im = internal::manifest;
namespace log = internal::log;
namespace private_ = internal::private_;
using internal::digest::Digest;
using internal::gofmt::Sprintf;
using CompressionAlgorithm = pkg::compression::types::Algorithm;

// The digest a destination's name pins, if any.
Result<std::optional<Digest>> destinationDigest(const types::ImageReference& destRef) {
  // The reference stays in a local because digested points into it. A destination without a Docker
  // reference and one that carries only a tag both give nullopt, while a digest that does not
  // parse is an error, so a broken pin is not mistaken for a missing one.
  auto named = destRef.DockerReference();
  const auto* digested = dynamic_cast<const docker::reference::Digested*>(named.get());
  if (digested == nullptr) return std::optional<Digest>();
  ASSIGN_OR_RETURN(Digest d, Digest::Parse(digested->Digest()));
  return std::optional<Digest>(std::move(d));
}

// Goes by the media types alone. One encrypted layer is enough, and an image without layers gives
// false.
bool hasEncryptedLayer(const types::Image& img) {
  for (const auto& l : img.LayerInfos())
    if (isEncryptedMediaType(l.MediaType)) return true;
  return false;
}

}  // namespace

// InformationOnly is left out on purpose: copySingleImage fills in its Destination for every copy,
// and that alone changes nothing in the manifest. A LayerInfos that is set counts as pending even
// if it equals the source's list.
bool imageCopier::noPendingManifestUpdates() const {
  return !manifestUpdates.LayerInfos.has_value() && manifestUpdates.EmbeddedDockerReference == nullptr &&
         manifestUpdates.ManifestMIMEType.empty();
}

// One attempt at writing the config and the manifest. copySingleImage calls it again for each
// fallback type with another ManifestMIMEType. Every attempt starts from src, so conversions do
// not pile up on each other. Errors are wrapped with %w because the caller looks at their kind to
// decide on a retry.
Result<std::pair<std::string, Digest>> imageCopier::copyUpdatedConfigAndManifest(
    const Context& ctx, const std::optional<Digest>& targetInstance) {
  types::Image* pendingImage = src;
  // Owns the converted image while pendingImage only borrows it, so it has to live until the
  // manifest and config have been written.
  std::unique_ptr<types::Image> updated;
  if (!noPendingManifestUpdates()) {
    // The caller checks the same reason before it sets a Docker reference or tries a fallback
    // type, so arriving here with one means a broken invariant, not bad input.
    if (!cannotModifyManifestReason.empty())
      return Errorf("Internal error: copy needs an updated manifest but that was known to be forbidden: %q",
                    cannotModifyManifestReason)
          .WithKind(ErrorKind::Internal);
    // diffIDsAreNeeded was settled for the preferred type before the layers were copied. A
    // fallback type that turns out to need DiffIDs comes too late to get them, so the attempt
    // fails here.
    if (!diffIDsAreNeeded && src->UpdatedImageNeedsLayerDiffIDs(manifestUpdates))
      return Errorf("Can not convert image to %s, preparing DiffIDs for this case is not supported",
                    manifestUpdates.ManifestMIMEType)
          .WithKind(ErrorKind::Unsupported);
    auto u = src->UpdatedImage(ctx, manifestUpdates);
    if (!u) return Errorf("creating an updated image manifest: %w", u.error());
    updated = std::move(*u);
    pendingImage = updated.get();
  }
  auto raw = pendingImage->Manifest(ctx);
  if (!raw) return Errorf("reading manifest: %w", raw.error());
  // The config goes first, so that the destination does not receive a manifest that refers to a
  // config it has not been given yet.
  RETURN_IF_ERROR(copyConfig(ctx, *pendingImage));

  c.report.printf("Writing manifest to image destination");
  ASSIGN_OR_RETURN(Digest manifestDigest, manifest::Digest(raw->Bytes));
  // targetInstance only tells that this image belongs to a list; its value is not passed on. If
  // instance A is converted and the new bytes hash to B, the destination must store it under B.
  std::optional<Digest> instanceDigest;
  if (targetInstance) instanceDigest = manifestDigest;
  if (auto put = c.dest->PutManifest(ctx, raw->Bytes, instanceDigest); !put) {
    log::Debugf("Error %v while writing manifest %q", put.error(), raw->Bytes);
    return Errorf("writing manifest: %w", put.error());
  }
  return std::make_pair(std::move(raw->Bytes), std::move(manifestDigest));
}

// targetInstance is set when the image is copied as an instance of a list. The order matters: all
// checks and the plan come before the first blob, layers before the manifest, and signatures last,
// because they cover the manifest bytes that were finally written.
Result<copySingleImageResult> copier::copySingleImage(const Context& ctx, private_::UnparsedImage& unparsedImage,
                                                      const std::optional<Digest>& targetInstance,
                                                      const copySingleImageOptions& opts) {
  auto srcManifest = unparsedImage.Manifest(ctx);
  if (!srcManifest)
    return Errorf("determining manifest MIME type for %s: %w", transports::ImageName(*unparsedImage.Reference()),
                  srcManifest.error());
  // The caller has to pick an instance out of a list first; everything below assumes one config
  // and one set of layers.
  if (im::MIMETypeIsMultiImage(srcManifest->MIMEType))
    return Error("Unexpectedly received a manifest list instead of a manifest for a single image",
                 ErrorKind::Internal);

  // Nothing may move before the policy has accepted the image.
  auto allowed = policyContext.IsRunningImageAllowed(ctx, unparsedImage);
  if (!allowed) return Errorf("Source image rejected: %w", allowed.error());
  // A plain false without an error must refuse the image too; it gets the PolicyRejected kind
  // here.
  if (!*allowed)
    return Errorf("Source image rejected: %w", Error("the trust policy did not allow it", ErrorKind::PolicyRejected));

  // srcImg and later ic.src point into this object, so it must outlive every use of ic.
  auto sourced = internal::image::SourcedFromUnparsedImage(ctx, options.SourceCtx, unparsedImage);
  if (!sourced)
    return Errorf("initializing image from source %s: %w", transports::ImageName(*rawSource->Reference()),
                  sourced.error());
  internal::image::SourcedImage& srcImg = **sourced;

  const auto destRef = dest->Reference();
  ASSIGN_OR_RETURN(std::optional<Digest> destDigest, destinationDigest(*destRef));
  if (destDigest) {
    auto matches = manifest::MatchesDigest(srcManifest->Bytes, *destDigest);
    if (!matches) return Errorf("computing digest of source image's manifest: %w", matches.error());
    if (!*matches) {
      // Inside a list copy the destination names the list, not the instance.
      auto toplevel = unparsedToplevel->Manifest(ctx);
      if (!toplevel) return Errorf("reading manifest from source image: %w", toplevel.error());
      matches = manifest::MatchesDigest(toplevel->Bytes, *destDigest);
      if (!matches) return Errorf("computing digest of source image's manifest: %w", matches.error());
      if (!*matches)
        return Error("Digest of source image's manifest would not match destination reference",
                     ErrorKind::DigestMismatch);
    }
  }

  // A platform mismatch is only logged and the copy continues, but a config that cannot be read
  // ends it.
  if (dest->MustMatchRuntimeOS()) {
    auto config = srcImg.OCIConfig(ctx);
    if (!config) return Errorf("parsing image configuration: %w", config.error());
    im::ocispec::Platform imagePlatform{.Architecture = config->Architecture,
                                        .OS = config->OS,
                                        .OSVersion = config->OSVersion,
                                        .OSFeatures = config->OSFeatures,
                                        .Variant = config->Variant};
    std::vector<std::string> wanted;
    bool match = false;
    for (const auto& p : im::WantedPlatforms(options.DestinationCtx)) {
      if (im::MatchesPlatform(imagePlatform, p)) {
        match = true;
        break;
      }
      // Wanted platforms that differ only in fields not printed here give the same text, so
      // duplicates are dropped. The linear search keeps the order of WantedPlatforms for the
      // message.
      std::string text = Sprintf("%s+%s+%q", p.OS, p.Architecture, p.Variant);
      if (std::find(wanted.begin(), wanted.end(), text) == wanted.end()) wanted.push_back(std::move(text));
    }
    if (!match)
      log::Infof("Image operating system mismatch: image uses OS %q+architecture %q+%q, expecting one of %q",
                 config->OS, config->Architecture, config->Variant, internal::strings::Join(wanted, ", "));
  }

  // Fetched before the plan because having signatures is one of the inputs to
  // cannotModifyManifestReason below.
  ASSIGN_OR_RETURN(private_::SignatureList sigs,
                   sourceSignatures(ctx, unparsedImage, "Getting image source signatures",
                                    "Checking if image destination supports signatures"));

  imageCopier ic(*this);
  ic.manifestUpdates.InformationOnly.Destination = dest;
  ic.src = &srcImg;
  // An empty string means that the manifest may be changed; any other text forbids it and is
  // quoted in the errors.
  ic.cannotModifyManifestReason = copy::cannotModifyManifestReason(options, *destRef, !sigs.empty());
  // Stricter than the line above: new signers rule out substituted blobs even where the manifest
  // may be changed.
  ic.canSubstituteBlobs = ic.cannotModifyManifestReason.empty() && signers.empty();
  ic.requireCompressionFormatMatch = opts.requireCompressionFormatMatch;
  // Format and level are taken together from one place, so a level from the context is not paired
  // with a format from opts.
  if (opts.compressionFormat != nullptr) {
    ic.compressionFormat = opts.compressionFormat;
    ic.compressionLevel = opts.compressionLevel;
  } else if (options.DestinationCtx != nullptr) {
    ic.compressionFormat = options.DestinationCtx->CompressionFormat;
    ic.compressionLevel = options.DestinationCtx->CompressionLevel;
  }

  if (auto named = destRef->DockerReference();
      !dest->IgnoresEmbeddedDockerReference() && named && srcImg.EmbeddedDockerReferenceConflicts(*named)) {
    // Refused here, before any blob moves, instead of when the manifest is written.
    if (!ic.cannotModifyManifestReason.empty())
      return Errorf("Copying a schema1 image with an embedded Docker reference to %s (Docker reference %s) would "
                    "change the manifest, which we cannot do: %q",
                    transports::ImageName(*destRef), named->String(), ic.cannotModifyManifestReason);
    ic.manifestUpdates.EmbeddedDockerReference = named;
  }

  // Encrypted source layers count only if no decryption config is given. A request to encrypt
  // counts as soon as OciEncryptLayers is set, even to an empty list.
  const bool destRequiresOciEncryption =
      (hasEncryptedLayer(srcImg) && options.OciDecryptConfig == nullptr) || options.OciEncryptLayers.has_value();

  ASSIGN_OR_RETURN(conversionPlan plan,
                   determineManifestConversion({.srcMIMEType = srcManifest->MIMEType,
                                                .destSupportedManifestMIMETypes = dest->SupportedManifestMIMETypes(),
                                                .forceManifestMIMEType = options.ForceManifestMIMEType,
                                                .requiresOCIEncryption = destRequiresOciEncryption,
                                                .cannotModifyManifestReason = ic.cannotModifyManifestReason}));
  // Left empty when no conversion is needed, so that noPendingManifestUpdates can hold and the
  // source's manifest goes out byte for byte.
  if (plan.preferredMIMETypeNeedsConversion) ic.manifestUpdates.ManifestMIMEType = plan.preferredMIMEType;
  // Must follow every change to manifestUpdates above and come before copyLayers, since
  // copyUpdatedConfigAndManifest relies on the answer afterwards.
  ic.diffIDsAreNeeded = srcImg.UpdatedImageNeedsLayerDiffIDs(ic.manifestUpdates);

  if (options.OptimizeDestinationImageAlreadyExists) {
    const bool shouldUpdateSigs = !sigs.empty() || !signers.empty();
    const bool noPendingUpdates = ic.noPendingManifestUpdates();
    log::Debugf("Checking if we can skip copying: has signatures=%t, OCI encryption=%t, no manifest updates=%t, "
                "compression match required for resuing blobs=%t",
                shouldUpdateSigs, destRequiresOciEncryption, noPendingUpdates, ic.requireCompressionFormatMatch);
    // Equal digests prove the image present only if this copy would write the source's manifest
    // unchanged. Signatures to store, encryption, pending updates or a required compression format
    // would each call for more than that comparison.
    if (!shouldUpdateSigs && !destRequiresOciEncryption && noPendingUpdates && !ic.requireCompressionFormatMatch) {
      // Three outcomes: an error ends the copy, nullopt means a normal copy follows, and a value
      // is the finished result.
      auto matched = [&]() -> Result<std::optional<copySingleImageResult>> {
        auto srcDigest = manifest::Digest(srcManifest->Bytes);
        if (!srcDigest) return Errorf("calculating manifest digest: %w", srcDigest.error());
        auto destSource = destRef->NewImageSource(ctx, options.DestinationCtx);
        // A destination that does not exist yet is the ordinary case, so failing to open or read
        // it only means there is nothing to skip.
        if (!destSource) {
          log::Debugf("Unable to create destination image %s source: %v", transports::ImageName(*destRef),
                      destSource.error());
          return std::optional<copySingleImageResult>();
        }
        Defer closeDestSource([&] { (void)(*destSource)->Close(); });
        auto destManifest = (*destSource)->GetManifest(ctx, targetInstance);
        if (!destManifest) {
          log::Debugf("Unable to get destination image %s/%s manifest: %v", transports::ImageName(*destRef),
                      targetInstance ? targetInstance->String() : std::string(), destManifest.error());
          return std::optional<copySingleImageResult>();
        }
        auto destDigestNow = manifest::Digest(destManifest->Bytes);
        if (!destDigestNow) return Errorf("calculating manifest digest: %w", destDigestNow.error());
        log::Debugf("Comparing source and destination manifest digests: %v vs. %v", *srcDigest, *destDigestNow);
        if (*srcDigest != *destDigestNow) return std::optional<copySingleImageResult>();
        // The set names each algorithm once, sorted: layers in gzip, zstd and gzip give gzip,
        // zstd. Layers whose media type yields no algorithm add nothing.
        std::set<std::string, std::less<>> names;
        for (const auto& l : srcImg.LayerInfos())
          if (const CompressionAlgorithm* a = compressionAlgorithmFromMediaType(l.MediaType))
            names.insert(std::string(a->Name()));
        copySingleImageResult res{.manifest = std::move(destManifest->Bytes),
                                  .manifestMIMEType = std::move(destManifest->MIMEType),
                                  .manifestDigest = *srcDigest,
                                  .compressionAlgorithms = {}};
        for (const auto& n : names) {
          ASSIGN_OR_RETURN(const CompressionAlgorithm* a, pkg::compression::AlgorithmByName(n));
          res.compressionAlgorithms.push_back(a);
        }
        return std::optional<copySingleImageResult>(std::move(res));
      }();
      if (!matched) {
        log::Warnf("Failed to compare destination image manifest: %v", matched.error());
        return matched.error();
      }
      if (*matched) {
        report.printf("Skipping: image already present at destination");
        return std::move(**matched);
      }
    }
  }

  // Layers are copied once; the fallbacks below repeat only the config and the manifest.
  ASSIGN_OR_RETURN(std::vector<const CompressionAlgorithm*> compressionAlgorithms, ic.copyLayers(ctx));

  copySingleImageResult wip;
  auto written = ic.copyUpdatedConfigAndManifest(ctx, targetInstance);
  if (written) {
    wip.manifest = std::move(written->first);
    wip.manifestDigest = std::move(written->second);
    wip.manifestMIMEType = plan.preferredMIMEType;
  } else {
    const Error& err = written.error();
    log::Debugf("Writing manifest using preferred type %s failed: %v", plan.preferredMIMEType, err);
    // Only a refused type or a layer compression that the type cannot express may be cured by
    // another format. Other failures are returned as they are.
    const bool retryable = err.Is(ErrorKind::ManifestTypeRejected) ||
                           err.As<im::ManifestLayerCompressionIncompatibilityError>() != nullptr;
    if (!retryable || plan.otherMIMETypeCandidates.empty()) return err;
    // Without this check each fallback would run into the internal error in
    // copyUpdatedConfigAndManifest, hiding the real cause.
    if (!ic.cannotModifyManifestReason.empty())
      return Errorf("writing manifest failed and we cannot try conversions: %q: %w", ic.cannotModifyManifestReason,
                    err);
    // Starts with the preferred type's failure, so the final message lists every format tried.
    std::vector<std::string> attempts = {Sprintf("%s(%v)", plan.preferredMIMEType, err)};
    bool succeeded = false;
    for (const auto& manifestMIMEType : plan.otherMIMETypeCandidates) {
      log::Debugf("Trying to use manifest type %s…", manifestMIMEType);
      // Replaces only the type; the other pending updates stay in force for each attempt.
      ic.manifestUpdates.ManifestMIMEType = manifestMIMEType;
      auto attempt = ic.copyUpdatedConfigAndManifest(ctx, targetInstance);
      if (!attempt) {
        log::Debugf("Upload of manifest type %s failed: %v", manifestMIMEType, attempt.error());
        attempts.push_back(Sprintf("%s(%v)", manifestMIMEType, attempt.error()));
        // Inside the loop any failure moves on to the next candidate, not just the retryable
        // kinds.
        continue;
      }
      wip.manifest = std::move(attempt->first);
      wip.manifestDigest = std::move(attempt->second);
      wip.manifestMIMEType = manifestMIMEType;
      succeeded = true;
      break;
    }
    if (!succeeded)
      return Errorf("Uploading manifest failed, attempted the following formats: %s", internal::strings::Join(attempts, ", "));
  }

  // Signs the bytes that were written, since a conversion gives them another digest than the
  // source's manifest.
  ASSIGN_OR_RETURN(private_::SignatureList newSigs, createSignatures(ctx, wip.manifest, options.SignIdentity));
  sigs.insert(sigs.end(), newSigs.begin(), newSigs.end());
  if (!sigs.empty()) {
    report.printf("Storing signatures");
    std::optional<Digest> instance;
    // As with the manifest, signatures are filed under the digest of the written instance, not
    // under targetInstance.
    if (targetInstance) instance = wip.manifestDigest;
    if (auto put = dest->PutSignaturesWithFormat(ctx, sigs, instance); !put)
      return Errorf("writing signatures: %w", put.error());
  }
  wip.compressionAlgorithms = std::move(compressionAlgorithms);
  return wip;
}

}  // namespace imgferry::copy
