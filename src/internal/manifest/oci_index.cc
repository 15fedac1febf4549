/*
 * Parses, searches, edits, converts and serialises an OCI image index, and chooses the instance
 * that fits a platform. Parsing checks the format and the digests before it hands out an
 * OCI1Index, and the methods then work on its Manifests vector without repeating those checks. The
 * order of that vector matters, since selection breaks ties by position and editing can move zstd
 * entries behind the rest. Whether an entry is zstd is read from a single annotation, which edits
 * write and selection reads.
 */
#include "internal/manifest/oci_index.h"

#include <algorithm>
#include <limits>

#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/list_common.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/platform.h"

namespace imgferry::internal::manifest {
namespace {

using listcommon::unvalidated;

// Null pointers in the list are skipped, and an empty list gives false.
bool namesZstd(const std::vector<const pkg::compression::types::Algorithm*>& algorithms) {
  for (const auto* a : algorithms)
    if (a != nullptr && a->Name() == pkg::compression::types::ZstdAlgorithmName) return true;
  return false;
}

void addCompressionAnnotations(const std::vector<const pkg::compression::types::Algorithm*>& algorithms,
                               std::map<std::string, std::string>& annotations) {
  // Only zstd is marked; an existing mark is never removed, because other
  // algorithms say nothing about whether the layers are also zstd.
  if (namesZstd(algorithms))
    annotations[std::string(OCI1InstanceAnnotationCompressionZSTD)] =
        std::string(OCI1InstanceAnnotationCompressionZSTDValue);
}

// The ranking key of one index entry. isPreferredOver compares platformIndex, then isZstd, then
// manifestPosition; the digest takes no part and is only carried along as the result.
struct instanceCandidate {
  // Position in the list of wanted platforms, where lower is better. The largest size_t stands for
  // an entry without a platform, which therefore loses to an entry that matched.
  size_t platformIndex;
  bool isZstd;
  size_t manifestPosition;
  digest::Digest digest;
};

// Whether a is a better choice than b. Distinct entries always differ in
// position, so equality is an internal error.
Result<bool> isPreferredOver(const instanceCandidate& a, const instanceCandidate& b, types::OptionalBool preferGzip) {
  // Platform outranks compression: a gzip entry for wanted[0] beats a zstd entry for wanted[1],
  // even when zstd is preferred.
  if (a.platformIndex != b.platformIndex) return a.platformIndex < b.platformIndex;
  if (a.isZstd != b.isZstd) {
    // Only OptionalBoolYes favours gzip; with another value, zstd at position 3 beats gzip at
    // position 0 for the same platform.
    if (preferGzip != types::OptionalBoolYes) return a.isZstd;
    return !a.isZstd;
  }
  if (a.manifestPosition != b.manifestPosition) return a.manifestPosition < b.manifestPosition;
  return Error("internal error: invalid comparison between two candidates", ErrorKind::Internal);
}

}  // namespace

// Key and value must both match, so an entry that has the key with a different value does not
// count as zstd.
bool IsZstdInstance(const std::map<std::string, std::string>& annotations) {
  auto it = annotations.find(std::string(OCI1InstanceAnnotationCompressionZSTD));
  return it != annotations.end() && it->second == OCI1InstanceAnnotationCompressionZSTDValue;
}

std::string OCI1Index::MIMEType() const { return std::string(MediaTypeImageIndex); }

std::vector<digest::Digest> OCI1Index::Instances() const { return listcommon::instanceDigests(Manifests); }

// Compares digests as text and returns the first match, so a later entry with the same digest is
// not looked at.
Result<ListUpdate> OCI1Index::Instance(const digest::Digest& instanceDigest) const {
  for (const auto& m : Manifests) {
    if (m.Digest != instanceDigest.String()) continue;
    ListUpdate u;
    u.Digest = unvalidated(m.Digest);
    u.Size = m.Size;
    u.MediaType = m.MediaType;
    u.ReadOnly.Platform = m.Platform;
    u.ReadOnly.Annotations = m.Annotations;
    // Derived from the annotation and not from the layers, so an entry without the mark reports
    // gzip whatever its layers use.
    u.ReadOnly.CompressionAlgorithmNames = {IsZstdInstance(m.Annotations) ? "zstd" : "gzip"};
    return u;
  }
  return Errorf("unable to find instance %s in OCI1Index", instanceDigest.String()).WithKind(ErrorKind::NotFound);
}

// Translates the updates into edits first; if that fails, EditInstances does not run.
Result<> OCI1Index::UpdateInstances(const std::vector<ListUpdate>& updates) {
  ASSIGN_OR_RETURN(std::vector<ListEdit> edits, listcommon::updatesAsEdits("OCI1Index", Manifests, updates));
  return EditInstances(edits);
}

// Additions wait in a separate vector, so an update cannot address an entry added by the same
// call. When an edit fails, updates made by earlier edits stay in Manifests, while the collected
// additions are dropped.
Result<> OCI1Index::EditInstances(const std::vector<ListEdit>& edits) {
  std::vector<ocispec::Descriptor> added;
  bool updatedAnnotations = false;
  // Additions land only when every edit succeeded; updates apply in place.
  auto finish = [&]() {
    Manifests.insert(Manifests.end(), added.begin(), added.end());
    if (!added.empty() || updatedAnnotations) {
      // The partition is stable, so both groups keep their order: zstd A and gzip B with an added
      // gzip C become B, C, A. A reader that takes the first entry for its platform then meets one
      // without the zstd mark first, if there is one.
      std::stable_partition(Manifests.begin(), Manifests.end(),
                            [](const ocispec::Descriptor& d) { return !IsZstdInstance(d.Annotations); });
    }
  };
  for (size_t i = 0; i < edits.size(); i++) {
    const ListEdit& edit = edits[i];
    switch (edit.ListOperation) {
      case UpdateListInstance: {
        // The pointer refers to an element of Manifests. It stays valid for this edit because the
        // vector is neither grown nor reordered before finish() runs.
        ASSIGN_OR_RETURN(ocispec::Descriptor * target,
                         listcommon::applyInstanceUpdate("OCI1Index", Manifests, edit, i, edits.size()));
        if (edit.UpdateAnnotations) {
          updatedAnnotations = true;
          // With this flag the given map replaces the old one, and an old zstd mark goes with it.
          // Without it the maps are merged and new values win: {a:1, b:2} updated with {b:3} gives
          // {a:1, b:3}.
          if (edit.UpdateAffectAnnotations) {
            target->Annotations = *edit.UpdateAnnotations;
          } else {
            for (const auto& [k, v] : *edit.UpdateAnnotations) target->Annotations[k] = v;
          }
        }
        // Has to follow the annotation update, because replacing the map afterwards would wipe out
        // a mark set here.
        addCompressionAnnotations(edit.UpdateCompressionAlgorithms, target->Annotations);
        break;
      }
      case AddListInstance: {
        ocispec::Descriptor d;
        d.MediaType = edit.AddMediaType;
        d.Size = edit.AddSize;
        d.Digest = edit.AddDigest.String();
        d.Platform = edit.AddPlatform;
        if (edit.AddAnnotations) d.Annotations = *edit.AddAnnotations;
        addCompressionAnnotations(edit.AddCompressionAlgorithms, d.Annotations);
        added.push_back(std::move(d));
        break;
      }
      default:
        return listcommon::invalidListOperation(edit);
    }
  }
  finish();
  return Ok();
}

Result<digest::Digest> OCI1Index::chooseInstance(const types::SystemContext* sys,
                                                 types::OptionalBool preferGzip) const {
  // Ordered by preference, since the index of a match becomes its rank. The list must not be
  // empty: the error at the end reads wanted[0].
  std::vector<ocispec::Platform> wanted = WantedPlatforms(sys);
  std::optional<instanceCandidate> best;
  for (size_t pos = 0; pos < Manifests.size(); pos++) {
    const auto& m = Manifests[pos];
    instanceCandidate c{
        .platformIndex = std::numeric_limits<size_t>::max(),
        .isZstd = IsZstdInstance(m.Annotations),
        .manifestPosition = pos,
        .digest = unvalidated(m.Digest),
    };
    // An entry without a platform skips the matching and stays a candidate of the lowest rank,
    // whereas one that names a platform matching nothing wanted is dropped.
    if (m.Platform) {
      bool matched = false;
      for (size_t i = 0; i < wanted.size(); i++) {
        if (MatchesPlatform(*m.Platform, wanted[i])) {
          // The search runs from the front, so the first hit is also the best rank and the loop
          // can stop.
          c.platformIndex = i;
          matched = true;
          break;
        }
      }
      if (!matched) continue;
    }
    if (!best) {
      best = std::move(c);
      continue;
    }
    // Positions grow as the loop advances, so of two entries equal in platform and compression the
    // earlier one is kept.
    ASSIGN_OR_RETURN(bool better, isPreferredOver(c, *best, preferGzip));
    if (better) best = std::move(c);
  }
  if (!best)
    return Errorf("no image found in image index for architecture %s, variant %q, OS %s", wanted[0].Architecture,
                  wanted[0].Variant, wanted[0].OS)
        .WithKind(ErrorKind::NotFound);
  return best->digest;
}

// Passing OptionalBoolNo means that zstd wins between entries of equal platform rank.
Result<digest::Digest> OCI1Index::ChooseInstance(const types::SystemContext* sys) const {
  return chooseInstance(sys, types::OptionalBoolNo);
}

Result<digest::Digest> OCI1Index::ChooseInstanceByCompression(const types::SystemContext* sys,
                                                             types::OptionalBool preferGzip) const {
  return chooseInstance(sys, preferGzip);
}

Result<std::string> OCI1Index::Serialize() const { return json::Marshal(ocispec::ToJSON(Record())); }

// The type is normalised first, so an empty or unknown one is taken for signed schema 1 and ends
// in the error, which quotes the type as the caller gave it.
Result<std::unique_ptr<List>> OCI1Index::ConvertToMIMEType(std::string_view mediaType) const {
  std::string normalized = NormalizedMIMEType(mediaType);
  if (normalized == MediaTypeImageIndex) return Clone();
  if (normalized == DockerV2ListMediaType) {
    HostPlatform host = CurrentHostPlatform();
    std::vector<Schema2ManifestDescriptor> components;
    components.reserve(Manifests.size());
    // Entries keep their order and number. Their annotations, including zstd marks, are not
    // copied, and neither are those of the index.
    for (const auto& m : Manifests) {
      Schema2ManifestDescriptor d;
      d.MediaType = m.MediaType;
      d.Size = m.Size;
      d.Digest = m.Digest;
      d.URLs = m.URLs;
      if (m.Platform) {
        d.Platform = listcommon::toSchema2Platform(*m.Platform);
      } else {
        // A schema 2 list entry must name a platform; an index entry without
        // one is meant for any, so it gets this machine's.
        d.Platform = Schema2PlatformSpec{.Architecture = host.Architecture, .OS = host.OS};
      }
      components.push_back(std::move(d));
    }
    return std::unique_ptr<List>(std::make_unique<Schema2List>(Schema2ListPublicFromComponents(components)));
  }
  return Errorf("Can not convert image index to MIME type %q, which is not a list type", mediaType)
      .WithKind(ErrorKind::Unsupported);
}

// Fixes the schema version and media type and copies the entries, so the caller's containers stay
// independent of the result. Digests are taken as given, without the check made when parsing.
OCI1Index OCI1IndexPublicFromComponents(const std::vector<ocispec::Descriptor>& components,
                                        const std::map<std::string, std::string>& annotations) {
  ocispec::Index index;
  index.SchemaVersion = 2;
  index.MediaType = std::string(MediaTypeImageIndex);
  index.Manifests = components;  // value copies
  index.Annotations = annotations;
  return OCI1Index(std::move(index));
}

Result<OCI1Index> OCI1IndexFromManifest(std::string_view manifest) {
  ocispec::Index index;
  // Set before decoding, so the decoder works on a record that already has the version and type of
  // an index.
  index.SchemaVersion = 2;
  index.MediaType = std::string(MediaTypeImageIndex);
  auto doc = codec::ParseDocument(manifest);
  // A syntax error and a member that cannot be decoded take the same path, so both come back under
  // one message with the cause wrapped in it.
  Result<> decoded = doc ? ocispec::DecodeJSON(*doc, index, "") : Result<>(doc.error());
  if (!decoded) return Errorf("unmarshaling OCI1Index %q: %w", manifest, decoded.error());
  // Only manifests is allowed here: a document that also has a non-null config or layers could be
  // read as an image and is refused.
  RETURN_IF_ERROR(ValidateUnambiguousManifestFormat(manifest, MediaTypeImageIndex, AllowedFieldManifests));
  // Done before the OCI1Index is built, because Instance and chooseInstance turn the digest text
  // into digest values without checking it.
  for (const auto& m : index.Manifests) RETURN_IF_ERROR(ValidateManifestDigest(m.Digest, "index entry"));
  if (index.Subject) RETURN_IF_ERROR(ValidateManifestDigest(index.Subject->Digest, "subject descriptor"));
  return OCI1Index(std::move(index));
}

// The normalised type selects the parser, and the concrete list is moved into a List pointer that
// the caller owns.
Result<std::unique_ptr<List>> ListFromBlob(std::string_view manifest, std::string_view mediaType) {
  std::string normalized = NormalizedMIMEType(mediaType);
  if (normalized == MediaTypeImageIndex) {
    ASSIGN_OR_RETURN(OCI1Index index, OCI1IndexFromManifest(manifest));
    return std::unique_ptr<List>(std::make_unique<OCI1Index>(std::move(index)));
  }
  if (normalized == DockerV2ListMediaType) {
    ASSIGN_OR_RETURN(Schema2List list, Schema2ListFromManifest(manifest));
    return std::unique_ptr<List>(std::make_unique<Schema2List>(std::move(list)));
  }
  // An empty or unrecognised type is refused here too, since normalising turns it into signed
  // schema 1.
  if (normalized == DockerV2Schema1MediaType || normalized == DockerV2Schema1SignedMediaType ||
      normalized == MediaTypeImageManifest || normalized == DockerV2Schema2MediaType)
    return Error("Treating single images as manifest lists is not implemented", ErrorKind::Unsupported);
  return Errorf("Unimplemented manifest list MIME type %s (normalized as %s)", mediaType, normalized)
      .WithKind(ErrorKind::Unsupported);
}

}  // namespace imgferry::internal::manifest
