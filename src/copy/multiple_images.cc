// Copying a manifest list: the plan of instance copies (copies of existing
// instances, and clones that add compression variants), the instances one
// after another, and the edited list with fallbacks over list formats.
#include <algorithm>
#include <map>
#include <set>

#include "copy/copy_internal.h"
#include "internal/image/image.h"
#include "internal/log/log.h"
#include "internal/manifest/list.h"
#include "internal/manifest/manifest.h"
#include "manifest/manifest.h"
#include "pkg/compression/compression.h"
#include "transports/transports.h"
#include "internal/strings/strings.h"

namespace imgferry::copy {

namespace {

namespace im = internal::manifest;
namespace log = internal::log;
namespace private_ = internal::private_;
using internal::digest::Digest;
using internal::gofmt::Sprintf;

// Platforms that are the same for choosing variants compare equal; the
// order of OS features does not matter.
std::string platformKey(const std::optional<im::ocispec::Platform>& p) {
  // A missing platform gives an empty key, which differs from a platform whose fields are all
  // empty: that one still has four separators.
  if (!p) return std::string();
  // Sorts a copy, because the platform belongs to the list and its feature order must stay as it
  // is.
  std::vector<std::string> features = p->OSFeatures;
  std::sort(features.begin(), features.end());
  std::string key = p->Architecture;
  for (const std::string* part : {&p->OS, &p->OSVersion}) {
    // The separator keeps neighbouring fields apart: "ab" followed by "c" must not give the same
    // key as "a" followed by "bc".
    key.push_back('\0');
    key += *part;
  }
  key.push_back('\0');
  // Features {"b", "a"} and {"a", "b"} both end up as "a,b" here.
  key += internal::strings::Join(features, ",");
  key.push_back('\0');
  key += p->Variant;
  return key;
}

// The list type a forced manifest type implies.
std::string forcedListMIMEType(const std::string& forced) {
  // A forced type names the format of single images, while determineListConversion needs a list
  // type, so it is mapped to the list of the same family.
  if (forced == im::MediaTypeImageManifest) return std::string(im::MediaTypeImageIndex);
  if (forced == im::DockerV2Schema1MediaType || forced == im::DockerV2Schema1SignedMediaType ||
      forced == im::DockerV2Schema2MediaType)
    return std::string(im::DockerV2ListMediaType);
  // An empty string stays empty and so still means that nothing is forced. A list type passes
  // through; an unknown type does too, and determineListConversion then reports that it has no
  // candidate.
  return forced;
}

// Makes digests printable for the error messages about a list that can't be encoded.
std::vector<std::string> digestTexts(const std::vector<Digest>& digests) {
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (const auto& d : digests) out.push_back(d.String());
  return out;
}

}  // namespace

// Works in two passes over the instances: the first collects which compressions each platform
// already has, the second emits a copy per selected instance and, after it, clones for the
// variants still missing. Nothing is copied here; copyMultipleImages carries out the plan in this
// order.
Result<std::vector<instanceCopy>> copier::prepareInstanceCopies(const im::List& list,
                                                                const std::vector<Digest>& instanceDigests) {
  // Rejected before planning, so the second pass never has to combine the instance filter with
  // clones.
  if (options.ImageListSelection == CopySpecificImages && !options.EnsureCompressionVariantsExist.empty())
    return Error("EnsureCompressionVariantsExist is not implemented for CopySpecificImages", ErrorKind::Unsupported);
  // Checks the requested algorithms before any image is copied. A null algorithm is looked up
  // under an empty name instead of being dereferenced.
  for (const auto& variant : options.EnsureCompressionVariantsExist) {
    std::string name = variant.Algorithm != nullptr ? std::string(variant.Algorithm->Name()) : std::string();
    if (auto known = pkg::compression::AlgorithmByName(name); !known)
      return Errorf("invalid algorithm %q in option.EnsureCompressionVariantsExist: %w", name, known.error());
  }

  // The transparent comparator lets the set be searched with a string_view without building a
  // string.
  std::map<std::string, std::set<std::string, std::less<>>> compressionsByPlatform;
  // Must finish before the plan is built. With a gzip instance followed by a zstd one for the same
  // platform, and zstd requested, the first instance must already see the second one's zstd, or it
  // would get a needless clone.
  for (const auto& d : instanceDigests) {
    auto details = list.Instance(d);
    if (!details) return Errorf("getting details for instance %s: %w", d, details.error());
    // Creates the platform's set even if the instance names no compression, so every requested
    // variant then counts as missing.
    auto& names = compressionsByPlatform[platformKey(details->ReadOnly.Platform)];
    for (const auto& n : details->ReadOnly.CompressionAlgorithmNames) names.insert(n);
  }

  std::vector<instanceCopy> res;
  for (size_t i = 0; i < instanceDigests.size(); ++i) {
    const Digest& d = instanceDigests[i];
    // A skipped instance gets no plan entry and therefore no list edit later.
    if (options.ImageListSelection == CopySpecificImages &&
        std::find(options.Instances.begin(), options.Instances.end(), d) == options.Instances.end()) {
      log::Debugf("Skipping instance %s (%d/%d)", d, i + 1, instanceDigests.size());
      continue;
    }
    ASSIGN_OR_RETURN(bool forceCompressionFormat, shouldRequireCompressionFormatMatch(options));
    res.push_back(instanceCopy{.op = instanceCopyCopy, .sourceDigest = d, .copyForceCompressionFormat = forceCompressionFormat});
    if (options.EnsureCompressionVariantsExist.empty()) continue;
    auto details = list.Instance(d);
    if (!details) return Errorf("getting details for instance %s: %w", d, details.error());
    // A reference, not a copy: variants added below must be visible to later instances of the same
    // platform.
    auto& present = compressionsByPlatform[platformKey(details->ReadOnly.Platform)];
    for (const auto& variant : options.EnsureCompressionVariantsExist) {
      std::string_view name = variant.Algorithm->Name();
      if (present.contains(name)) continue;
      // The clone starts from the same source instance as the copy, not from the copy's result.
      instanceCopy clone{.op = instanceCopyClone, .sourceDigest = d};
      clone.cloneCompressionVariant = variant;
      // Platform and annotations travel with the clone because its edit adds a new list entry and
      // has to describe it in full.
      clone.clonePlatform = details->ReadOnly.Platform;
      if (!details->ReadOnly.Annotations.empty()) clone.cloneAnnotations = details->ReadOnly.Annotations;
      res.push_back(std::move(clone));
      // Marks the variant as planned. For two gzip instances of one platform and zstd requested,
      // the first yields a copy and a clone, the second just a copy: three entries in all.
      present.insert(std::string(name));
    }
  }
  return res;
}

// Checks what can be checked up front, copies the instances, then edits, writes and signs the
// list. Returns the exact bytes written, which may differ from the source's. An error partway
// leaves instances already copied at the destination.
Result<std::string> copier::copyMultipleImages(const Context& ctx) {
  auto raw = unparsedToplevel->Manifest(ctx);
  if (!raw) return Errorf("reading manifest list: %w", raw.error());
  auto parsed = im::ListFromBlob(raw->Bytes, raw->MIMEType);
  if (!parsed) return Errorf("parsing manifest list %q: %w", raw->Bytes, parsed.error());
  const std::unique_ptr<im::List> originalList = std::move(*parsed);
  // Edits go to the clone; the original stays untouched as the baseline that decides later whether
  // anything changed.
  std::unique_ptr<im::List> updatedList = originalList->Clone();

  // Read this early because the existence of signatures feeds into whether the list may be
  // modified.
  ASSIGN_OR_RETURN(private_::SignatureList sigs,
                   sourceSignatures(ctx, *unparsedToplevel, "Getting image list signatures",
                                    "Checking if image list destination supports signatures"));

  const auto destRef = dest->Reference();
  // The cast gives null for a reference without a digest, or for no reference at all, and the
  // check is then skipped. The named reference lives as long as the if statement, which keeps the
  // cast pointer valid.
  if (auto named = destRef->DockerReference();
      const auto* digested = dynamic_cast<const docker::reference::Digested*>(named.get())) {
    ASSIGN_OR_RETURN(Digest destDigest, Digest::Parse(digested->Digest()));
    auto matches = manifest::MatchesDigest(raw->Bytes, destDigest);
    if (!matches) return Errorf("computing digest of source image's manifest: %w", matches.error());
    if (!*matches)
      return Error("Digest of source image's manifest would not match destination reference",
                   ErrorKind::DigestMismatch);
  }

  auto conversion = determineListConversion(originalList->MIMEType(), dest->SupportedManifestMIMETypes(),
                                            forcedListMIMEType(options.ForceManifestMIMEType));
  if (!conversion) return Errorf("determining manifest list type to write to destination: %w", conversion.error());

  const std::string cannotModifyManifestListReason = cannotModifyManifestReason(options, *destRef, !sigs.empty());
  // Fails before the instances are transferred. This looks at the first choice alone; fallback
  // types meet the same restriction in the write loop.
  if (conversion->selected != originalList->MIMEType() && !cannotModifyManifestListReason.empty())
    return Errorf("Manifest list must be converted to type %q to be written to destination, but we cannot modify it: "
                  "%q",
                  conversion->selected, cannotModifyManifestListReason);

  // May contain the same digest more than once; positions are kept so that the plan follows the
  // list.
  const std::vector<Digest> instanceDigests = updatedList->Instances();
  auto copies = prepareInstanceCopies(*updatedList, instanceDigests);
  if (!copies) return Errorf("preparing instances for copy: %w", copies.error());
  report.printf("Copying %d images generated from %d images in list", copies->size(), instanceDigests.size());

  std::vector<im::ListEdit> edits;
  const size_t total = copies->size();
  // A list may name one instance many times; it is copied once, and each
  // repetition takes that result and reports what the copy reported.
  struct copiedInstance {
    copySingleImageResult result;
    std::string reportLines;
  };
  // The flag is part of the key because the compression requirement is an input of the copy, so a
  // result made under one setting isn't reused for the other.
  std::map<std::pair<Digest, bool>, copiedInstance> copied;
  for (size_t i = 0; i < total; ++i) {
    const instanceCopy& step = (*copies)[i];
    switch (step.op) {
      case instanceCopyCopy: {
        log::Debugf("Copying instance %s (%d/%d)", step.sourceDigest, i + 1, total);
        // Printed outside the recording, so a repeated instance shows its own position while the
        // replayed lines follow it.
        report.printf("Copying image %s (%d/%d)", step.sourceDigest, i + 1, total);
        const auto key = std::make_pair(step.sourceDigest, step.copyForceCompressionFormat);
        auto done = copied.find(key);
        if (done != copied.end()) {
          report.replay(done->second.reportLines);
        } else {
          auto unparsedInstance = internal::image::UnparsedInstance(*rawSource, step.sourceDigest);
          report.startRecording();
          auto res = copySingleImage(ctx, *unparsedInstance, step.sourceDigest,
                                     {.requireCompressionFormatMatch = step.copyForceCompressionFormat});
          // Taken before the error check, so that recording also ends when the copy failed.
          std::string lines = report.takeRecording();
          if (!res) return Errorf("copying image %d/%d from manifest list: %w", i + 1, total, res.error());
          // Points at the new entry, so the code below serves fresh and repeated instances alike.
          done = copied.emplace(key, copiedInstance{std::move(*res), std::move(lines)}).first;
        }
        const copySingleImageResult* res = &done->second.result;
        // Made for repetitions too, so a digest listed twice yields two edits with the same old
        // digest and the same new values.
        im::ListEdit edit;
        edit.ListOperation = im::UpdateListInstance;
        edit.UpdateOldDigest = step.sourceDigest;
        edit.UpdateDigest = res->manifestDigest;
        edit.UpdateSize = static_cast<int64_t>(res->manifest.size());
        edit.UpdateMediaType = res->manifestMIMEType;
        edit.UpdateCompressionAlgorithms = res->compressionAlgorithms;
        edits.push_back(std::move(edit));
        break;
      }
      case instanceCopyClone: {
        log::Debugf("Replicating instance %s (%d/%d)", step.sourceDigest, i + 1, total);
        report.printf("Replicating image %s (%d/%d)", step.sourceDigest, i + 1, total);
        auto unparsedInstance = internal::image::UnparsedInstance(*rawSource, step.sourceDigest);
        // The format match is fixed to true here, whereas a plain copy takes it from the plan: the
        // purpose of a clone is its particular compression.
        auto res = copySingleImage(ctx, *unparsedInstance, step.sourceDigest,
                                   {.requireCompressionFormatMatch = true,
                                    .compressionFormat = step.cloneCompressionVariant.Algorithm,
                                    .compressionLevel = step.cloneCompressionVariant.Level});
        if (!res) return Errorf("replicating image %d/%d from manifest list: %w", i + 1, total, res.error());
        im::ListEdit edit;
        // Adds an entry beside the source instance's own, so there is no old digest to name.
        edit.ListOperation = im::AddListInstance;
        edit.AddDigest = res->manifestDigest;
        edit.AddSize = static_cast<int64_t>(res->manifest.size());
        edit.AddMediaType = res->manifestMIMEType;
        edit.AddPlatform = step.clonePlatform;
        edit.AddAnnotations = step.cloneAnnotations;
        edit.AddCompressionAlgorithms = res->compressionAlgorithms;
        edits.push_back(std::move(edit));
        break;
      }
      default:
        return Errorf("copying image: invalid copy operation %d", static_cast<int>(step.op))
            .WithKind(ErrorKind::Internal);
    }
  }

  // Applied in one go once every planned instance has succeeded, since the edits need the digests
  // and sizes of the written manifests.
  if (auto edited = updatedList->EditInstances(edits); !edited)
    return Errorf("updating manifest list: %w", edited.error());
  report.printf("Writing manifest list to image destination");

  // Keeps the order chosen by determineListConversion: the selected type, then its fallbacks.
  std::vector<std::string> candidates = {conversion->selected};
  candidates.insert(candidates.end(), conversion->others.begin(), conversion->others.end());
  std::vector<std::string> attempts;
  std::optional<std::string> written;
  for (const auto& listType : candidates) {
    log::Debugf("Trying to use manifest list type %s…", listType);
    const im::List* attemptedList = updatedList.get();
    // Declared outside the branch because attemptedList may point into it until serialization is
    // done.
    std::unique_ptr<im::List> converted;
    if (listType != updatedList->MIMEType()) {
      auto c = updatedList->ConvertToMIMEType(listType);
      // A failed conversion ends the whole copy; the next type is tried only when the destination
      // refuses the upload.
      if (!c) return Errorf("converting manifest list to list with MIME type %q: %w", listType, c.error());
      converted = std::move(*c);
      attemptedList = converted.get();
    }
    auto attemptedBytes = attemptedList->Serialize();
    if (!attemptedBytes)
      return Errorf("encoding updated manifest list (%q: %#v): %w", updatedList->MIMEType(),
                    digestTexts(updatedList->Instances()), attemptedBytes.error());
    // Compares two serializations, not the source's raw bytes, so mere differences in the source's
    // JSON layout don't count as a change.
    auto originalBytes = originalList->Serialize();
    if (!originalBytes)
      return Errorf("encoding original manifest list for comparison (%q: %#v): %w", originalList->MIMEType(),
                    digestTexts(originalList->Instances()), originalBytes.error());
    std::string toWrite;
    if (*attemptedBytes != *originalBytes) {
      // Reached when an instance edit altered the list or when a fallback type required
      // conversion; either would break what the reason protects.
      if (!cannotModifyManifestListReason.empty())
        return Errorf("Manifest list must be converted to type %q to be written to destination, but we cannot "
                      "modify it: %q",
                      listType, cannotModifyManifestListReason);
      log::Debugf("Manifest list has been updated");
      toWrite = std::move(*attemptedBytes);
    } else {
      // Nothing changed: the source's own bytes keep the list's digest.
      toWrite = raw->Bytes;
    }
    // Comes after the instances because registries may reject a list that refers to manifests they
    // don't have.
    if (auto put = dest->PutManifest(ctx, toWrite, std::nullopt); !put) {
      log::Debugf("Upload of manifest list type %s failed: %v", listType, put.error());
      attempts.push_back(Sprintf("%s(%v)", listType, put.error()));
      continue;
    }
    written = std::move(toWrite);
    break;
  }
  // Names each format tried with its own error, since the cause may differ between them.
  if (!written)
    return Errorf("Uploading manifest list failed, attempted the following formats: %s", internal::strings::Join(attempts, ", "));

  // Signs the bytes the destination accepted: after an edit or conversion their digest isn't the
  // source list's, so this can't happen before the loop has settled on a format.
  ASSIGN_OR_RETURN(private_::SignatureList newSigs, createSignatures(ctx, *written, options.SignIdentity));
  sigs.insert(sigs.end(), newSigs.begin(), newSigs.end());
  report.printf("Storing list signatures");
  if (auto put = dest->PutSignaturesWithFormat(ctx, sigs, std::nullopt); !put)
    return Errorf("writing signatures: %w", put.error());
  return std::move(*written);
}

}  // namespace imgferry::copy
