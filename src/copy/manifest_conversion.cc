// Choosing the manifest types to write. A destination's list of accepted
// types is only a static guess (a registry may still refuse some), so the
// result is an ordered plan with fallbacks rather than one type.
#include <algorithm>

#include "copy/copy_internal.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/strings/strings.h"

namespace imgferry::copy {

namespace {

namespace im = internal::manifest;
namespace log = internal::log;

// The conversions we prefer when the source type cannot be kept: schema 2
// loses nothing of a schema 1 image and is understood everywhere.
const std::vector<std::string>& preferredManifestConversions() {
  static const std::vector<std::string> v = {std::string(im::DockerV2Schema2MediaType),
                                             std::string(im::DockerV2Schema1SignedMediaType)};
  return v;
}

// The types whose layers can be described as encrypted.
const std::vector<std::string>& manifestTypesSupportingEncryption() {
  static const std::vector<std::string> v = {std::string(im::MediaTypeImageManifest)};
  return v;
}

const std::vector<std::string>& listTypes() {
  static const std::vector<std::string> v = {std::string(im::DockerV2ListMediaType),
                                             std::string(im::MediaTypeImageIndex)};
  return v;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A list in insertion order in which each value occurs once.
class orderedSet {
 public:
  void append(std::string_view s) {
    if (!contains(values_, s)) values_.emplace_back(s);
  }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

}  // namespace

Result<conversionPlan> determineManifestConversion(const determineManifestConversionInputs& in) {
  std::string srcType = in.srcMIMEType;
  std::string normalizedSrcType = im::NormalizedMIMEType(srcType);
  if (srcType != normalizedSrcType) {
    log::Debugf("Source manifest MIME type %s, treating it as %s", srcType, normalizedSrcType);
    srcType = normalizedSrcType;
  }

  std::vector<std::string> destSupported = in.destSupportedManifestMIMETypes;
  if (!in.forceManifestMIMEType.empty()) destSupported = {in.forceManifestMIMEType};

  if (destSupported.empty()) {
    // Anything goes, as long as the layers can be described.
    if (!in.requiresOCIEncryption || contains(manifestTypesSupportingEncryption(), srcType))
      return conversionPlan{.preferredMIMEType = srcType,
                            .preferredMIMETypeNeedsConversion = false,
                            .otherMIMETypeCandidates = {}};
    destSupported = manifestTypesSupportingEncryption();
  }

  std::vector<std::string> supportedByDest;
  for (const auto& t : destSupported)
    if (!in.requiresOCIEncryption || contains(manifestTypesSupportingEncryption(), t)) supportedByDest.push_back(t);
  if (supportedByDest.empty()) {
    if (!in.forceManifestMIMEType.empty())
      return Errorf("encryption required together with format %s, which does not support encryption",
                    in.forceManifestMIMEType)
          .WithKind(ErrorKind::Unsupported);
    if (!in.destSupportedManifestMIMETypes.empty())
      return Errorf("encryption required but the destination only supports MIME types [%s], none of which support "
                    "encryption",
                    internal::strings::Join(in.destSupportedManifestMIMETypes, ", "))
          .WithKind(ErrorKind::Unsupported);
    return Error("Internal error: no manifest type is left to write, and the destination accepts any",
                 ErrorKind::Internal);
  }

  orderedSet prioritized;
  if (contains(supportedByDest, srcType)) prioritized.append(srcType);
  if (!in.cannotModifyManifestReason.empty()) {
    // A type the user forced is a demand, not a guess: writing the source
    // type instead would report success for something that was not done.
    if (!in.forceManifestMIMEType.empty() && !contains(supportedByDest, srcType))
      return Errorf("Manifest must be converted to type %q to be written to destination, but we cannot modify it: %q",
                    in.forceManifestMIMEType, in.cannotModifyManifestReason)
          .WithKind(ErrorKind::Unsupported);
    // The write may still fail at the destination; converting would be
    // worse, because it would break whatever the reason protects.
    log::Debugf("We can't modify the manifest, hoping for the best...");
    return conversionPlan{.preferredMIMEType = srcType,
                          .preferredMIMETypeNeedsConversion = false,
                          .otherMIMETypeCandidates = {}};
  }
  for (const auto& t : preferredManifestConversions())
    if (contains(supportedByDest, t)) prioritized.append(t);
  for (const auto& t : supportedByDest) prioritized.append(t);

  const std::vector<std::string>& candidates = prioritized.values();
  log::Debugf("Manifest has MIME type %s, ordered candidate list [%s]", srcType, internal::strings::Join(candidates, ", "));
  conversionPlan plan;
  plan.preferredMIMEType = candidates.front();
  plan.otherMIMETypeCandidates.assign(candidates.begin() + 1, candidates.end());
  if (plan.preferredMIMEType == srcType) {
    log::Debugf("... will first try using the original manifest unmodified");
  } else {
    plan.preferredMIMETypeNeedsConversion = true;
  }
  return plan;
}

Result<listConversion> determineListConversion(std::string_view currentListMIMEType,
                                               const std::vector<std::string>& destSupportedManifestMIMETypes,
                                               std::string_view forcedListMIMEType) {
  std::vector<std::string> accepted = destSupportedManifestMIMETypes;
  if (accepted.empty()) accepted = listTypes();
  if (!forcedListMIMEType.empty()) accepted = {std::string(forcedListMIMEType)};

  orderedSet candidates;
  if (contains(accepted, currentListMIMEType)) candidates.append(currentListMIMEType);
  for (const auto& t : accepted)
    if (contains(listTypes(), t)) candidates.append(t);
  log::Debugf("Manifest list has MIME type %s, ordered candidate list [%s]", currentListMIMEType,
              internal::strings::Join(accepted, ", "));
  if (candidates.values().empty())
    return Errorf("destination does not support any supported manifest list types (%v)", listTypes())
        .WithKind(ErrorKind::Unsupported);

  listConversion res;
  res.selected = candidates.values().front();
  res.others.assign(candidates.values().begin() + 1, candidates.values().end());
  if (res.selected == currentListMIMEType) {
    log::Debugf("... will use the original manifest list type, and then try %v", res.others);
  } else {
    log::Debugf("... will convert to %s first, and then try %v", res.selected, res.others);
  }
  return res;
}

}  // namespace imgferry::copy
