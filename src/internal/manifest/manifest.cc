/*
 * Decides what kind of manifest a piece of JSON is and refuses input that could be read as more
 * than one kind. GuessMIMEType judges by the content, while NormalizedMIMEType works from a
 * declared type alone. Digest builds on the guess, because signed schema 1 is hashed differently
 * from the rest, and MatchesDigest builds on Digest. The functions keep no state between calls.
 */
#include "internal/manifest/manifest.h"

#include <array>
#include <vector>

#include "internal/manifest/json_codec.h"
#include "internal/manifest/jws.h"
#include "internal/manifest/oci_spec.h"

namespace imgferry::internal::manifest {

// Lets one byte more than the limit through. With a limit of 100, ReadAll can see a 101st byte and
// so tell input that is too long from input that just fits.
Result<std::string> ReadAtMost(io::Reader& r, size_t limit) {
  io::LimitReader limited(r, static_cast<uint64_t>(limit) + 1);
  return io::ReadAll(limited, limit);
}

bool IsSupportedSchema2MediaType(std::string_view mediaType) {
  // The count has to equal the number of entries. With a larger one the spare elements would be
  // empty texts, and an empty media type would then count as supported.
  static constexpr std::array<std::string_view, 9> kSupported = {
      DockerV2Schema1MediaType,         DockerV2Schema1SignedMediaType,       DockerV2Schema2MediaType,
      DockerV2Schema2ConfigMediaType,   DockerV2Schema2LayerMediaType,        DockerV2SchemaLayerMediaTypeUncompressed,
      DockerV2ListMediaType,            DockerV2Schema2ForeignLayerMediaType, DockerV2Schema2ForeignLayerMediaTypeGzip,
  };
  for (auto t : kSupported)
    if (t == mediaType) return true;
  return false;
}

namespace {

// Reads one member of a parsed document as a text or an integer, failing when
// it has another JSON type.
template <class T>
bool readMember(const json::Value& doc, std::string_view name, T& out) {
  const json::Value* m = codec::Member(doc, name);
  // A missing member is not a failure: out keeps the value the caller gave it, so callers set
  // their defaults first.
  if (m == nullptr) return true;
  return codec::DecodeJSON(*m, out, name).ok();
}

}  // namespace

std::string GuessMIMEType(std::string_view manifest) {
  auto parsed = json::Parse(manifest);
  if (!parsed) return "";
  const json::Value& doc = *parsed;
  if (doc.is_null()) return "";
  if (!doc.is_object()) return "";

  std::string mediaType;
  int schemaVersion = 0;
  // A member of the wrong type, such as a text for schemaVersion, ends the guess with an empty
  // result rather than being treated as absent.
  if (!readMember(doc, "mediaType", mediaType) || !readMember(doc, "schemaVersion", schemaVersion)) return "";
  const json::Value* signatures = codec::Member(doc, "signatures");

  // A declared type is taken at its word only if it is one of these four. Others, schema 1
  // included, fall through and are judged by schemaVersion and the fields present.
  if (mediaType == DockerV2Schema2MediaType || mediaType == DockerV2ListMediaType ||
      mediaType == MediaTypeImageManifest || mediaType == MediaTypeImageIndex)
    return mediaType;

  switch (schemaVersion) {
    case 1:
      // An empty signatures array already counts as signed; only a missing or null one does not.
      if (signatures != nullptr && !signatures->is_null()) return std::string(DockerV2Schema1SignedMediaType);
      return std::string(DockerV2Schema1MediaType);
    case 2: {
      std::string configMediaType;
      if (const json::Value* config = codec::Member(doc, "config"); config != nullptr && !config->is_null()) {
        if (!config->is_object()) return "";
        if (!readMember(*config, "mediaType", configMediaType)) return "";
      }
      // The config's type settles the matter before manifests is looked at.
      if (configMediaType == MediaTypeImageConfig) return std::string(MediaTypeImageManifest);
      if (configMediaType == DockerV2Schema2ConfigMediaType) return std::string(DockerV2Schema2MediaType);

      std::vector<ocispec::Descriptor> manifests;
      if (const json::Value* list = codec::Member(doc, "manifests"); list != nullptr) {
        if (!codec::DecodeJSON(*list, manifests, "manifests").ok()) return "";
      }
      if (manifests.empty()) return std::string(MediaTypeImageManifest);  // an artifact with its own config type
      // Reached with entries in manifests and no config type, as in
      // {"schemaVersion":2,"manifests":[{...}]}, which is therefore an index.
      if (configMediaType.empty()) return std::string(MediaTypeImageIndex);
      return configMediaType;
    }
    default:
      // Also covers documents without a schemaVersion, for which the default 0 is still in place.
      return "";
  }
}

std::string NormalizedMIMEType(std::string_view mediaType) {
  if (mediaType == DockerV2Schema1MediaType || mediaType == DockerV2Schema1SignedMediaType ||
      mediaType == MediaTypeImageManifest || mediaType == MediaTypeImageIndex ||
      mediaType == DockerV2Schema2MediaType || mediaType == DockerV2ListMediaType)
    return std::string(mediaType);
  // Registries that do not label their manifests serve schema 1 (often as
  // "application/json"); reading them as signed schema 1 is the useful guess.
  return std::string(DockerV2Schema1SignedMediaType);
}

bool MIMETypeIsMultiImage(std::string_view mediaType) {
  return mediaType == DockerV2ListMediaType || mediaType == MediaTypeImageIndex;
}

Result<digest::Digest> Digest(std::string_view manifest) {
  if (GuessMIMEType(manifest) == DockerV2Schema1SignedMediaType) {
    // Signed schema 1 is hashed over the payload without its signatures, so adding a signature
    // does not change the digest. If the signatures cannot be read, the error is returned and the
    // raw bytes are not hashed instead.
    ASSIGN_OR_RETURN(jws::JSONSignature sig, jws::ParsePrettySignature(manifest, "signatures"));
    ASSIGN_OR_RETURN(std::string payload, sig.Payload());
    return digest::Digest::FromBytes(payload);
  }
  return digest::Digest::FromBytes(manifest);
}

Result<bool> MatchesDigest(std::string_view manifest, const digest::Digest& expected) {
  // A manifest that cannot be hashed gives an error, not false, so callers have to handle three
  // outcomes.
  ASSIGN_OR_RETURN(digest::Digest actual, Digest(manifest));
  return actual.String() == expected.String();
}

Result<> ValidateManifestDigest(std::string_view d, std::string_view where) {
  // An empty digest passes. A caller that requires one has to check for that itself.
  if (d.empty()) return Ok();
  auto r = digest::Validate(d);
  if (!r) return Errorf("invalid digest %q in %s: %w", d, where, r.error());
  return Ok();
}

Result<> ValidateUnambiguousManifestFormat(std::string_view manifest, std::string_view expectedMIMEType,
                                           unsigned allowed) {
  // The allowed fields are bits combined into one number. A value at or above the first unused bit
  // contains an unknown flag, which is a mistake in the calling code and not in the manifest.
  if (allowed >= AllowedFieldFirstUnusedBit)
    return Error(gofmt::Sprintf("internal error: invalid allowedManifestFields value %#x", allowed),
                 ErrorKind::Internal);
  ASSIGN_OR_RETURN(json::Value doc, codec::ParseDocument(manifest));
  RETURN_IF_ERROR(codec::ExpectObject(doc, "", "manifest"));
  if (doc.is_null()) return Ok();

  static constexpr std::pair<std::string_view, unsigned> kFields[] = {
      {"config", AllowedFieldConfig},   {"fsLayers", AllowedFieldFSLayers},   {"history", AllowedFieldHistory},
      {"layers", AllowedFieldLayers},   {"manifests", AllowedFieldManifests},
  };
  std::vector<std::string> unexpected;
  for (const auto& [name, bit] : kFields) {
    const json::Value* m = codec::Member(doc, name);
    // A null field counts as absent, but an empty one does not: "layers":[] is still unexpected in
    // an index. The loop goes on after a hit so that the error names every offending field, in
    // table order.
    if (m != nullptr && !m->is_null() && (allowed & bit) == 0) unexpected.emplace_back(name);
  }
  if (!unexpected.empty())
    return Error(gofmt::Sprintf("rejecting ambiguous manifest, unexpected fields %#v in supposedly %s", unexpected,
                                expectedMIMEType),
                 ErrorKind::InvalidArgument);
  return Ok();
}

Error ManifestLayerCompressionIncompatibilityError::New(std::string text) {
  // The attached detail object lets callers recognise this error by type instead of by its text.
  return Error(std::move(text), ErrorKind::Unsupported)
      .WithDetail(std::make_shared<const ManifestLayerCompressionIncompatibilityError>());
}

Error NonImageArtifactError::New(std::string mimeType) {
  // The text has to be built first, because the return statement moves mimeType into the detail
  // object.
  std::string text = mimeType == DockerV2Schema2ConfigMediaType
                         ? gofmt::Sprintf("invalid mixed OCI image with Docker v2s2 config (%q)", mimeType)
                         : gofmt::Sprintf("unsupported image-specific operation on artifact with type %q", mimeType);
  return Error(std::move(text), ErrorKind::Unsupported)
      .WithDetail(std::make_shared<const NonImageArtifactError>(std::move(mimeType)));
}

}  // namespace imgferry::internal::manifest
