/*
 * Reads Docker schema 2 manifest lists into Schema2List records, edits them, picks an instance for
 * a platform and writes them back. Schema2ListFromManifest parses the bytes, decodes the fields,
 * then checks the document's shape and each entry's digest. Digests stay plain strings inside
 * Manifests and become digest::Digest values only when handed out. Every change to the entries
 * goes through EditInstances, and Serialize rebuilds the document from the fields through the
 * ToJSON functions, whose insertion order decides the output bytes.
 */
#include "internal/manifest/docker_schema2_list.h"

#include "internal/manifest/json_codec.h"
#include "internal/manifest/list_common.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/oci_index.h"
#include "internal/manifest/platform.h"

namespace imgferry::internal::manifest {

using codec::Field;
using json::Value;

// A JSON null succeeds and leaves out as it was; any other non-object is a type error. Fields are
// stored as they are decoded, so after an error out may hold the ones read before it.
Result<> DecodeJSON(const Value& v, Schema2Descriptor& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2Descriptor"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Schema2Descriptor", "mediaType", out.MediaType));
  RETURN_IF_ERROR(Field(v, "Schema2Descriptor", "size", out.Size));
  RETURN_IF_ERROR(Field(v, "Schema2Descriptor", "digest", out.Digest));
  RETURN_IF_ERROR(Field(v, "Schema2Descriptor", "urls", out.URLs));
  return Ok();
}

Result<> DecodeJSON(const Value& v, Schema2PlatformSpec& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2PlatformSpec"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "architecture", out.Architecture));
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "os", out.OS));
  // The dot is part of the member name: this is one flat key, not an "os" object with a "version"
  // inside.
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "os.version", out.OSVersion));
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "os.features", out.OSFeatures));
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "variant", out.Variant));
  RETURN_IF_ERROR(Field(v, "Schema2PlatformSpec", "features", out.Features));
  return Ok();
}

Result<> DecodeJSON(const Value& v, Schema2ManifestDescriptor& out, std::string_view where) {
  RETURN_IF_ERROR(DecodeJSON(v, static_cast<Schema2Descriptor&>(out), where));
  // The call above also returns Ok for null, so null has to be caught again here before the
  // platform is looked up. Other non-objects have already failed.
  if (v.is_null()) return Ok();
  RETURN_IF_ERROR(Field(v, "Schema2ManifestDescriptor", "platform", out.Platform));
  return Ok();
}

// The order of these assignments is the order of the members in the output, so moving one changes
// the bytes and with them the digest of the list. "urls" is left out when empty; the other three
// are written even when empty or zero.
Value ToJSON(const Schema2Descriptor& d) {
  Value o = Value::object();
  o["mediaType"] = d.MediaType;
  o["size"] = d.Size;
  o["digest"] = d.Digest;
  if (!d.URLs.empty()) o["urls"] = codec::StringList(d.URLs);
  return o;
}

Value ToJSON(const Schema2PlatformSpec& p) {
  Value o = Value::object();
  o["architecture"] = p.Architecture;
  o["os"] = p.OS;
  if (!p.OSVersion.empty()) o["os.version"] = p.OSVersion;
  if (!p.OSFeatures.empty()) o["os.features"] = codec::StringList(p.OSFeatures);
  if (!p.Variant.empty()) o["variant"] = p.Variant;
  if (!p.Features.empty()) o["features"] = codec::StringList(p.Features);
  return o;
}

// Extends the object built for the base part, so "platform" comes last, after "urls" when there is
// one.
Value ToJSON(const Schema2ManifestDescriptor& d) {
  Value o = ToJSON(static_cast<const Schema2Descriptor&>(d));
  o["platform"] = ToJSON(d.Platform);
  return o;
}

using listcommon::toOCIPlatform;
using listcommon::unvalidated;

std::vector<digest::Digest> Schema2List::Instances() const { return listcommon::instanceDigests(Manifests); }

// Compares digests as text and returns the first entry that matches, so with repeated digests the
// later entries are not reached.
Result<ListUpdate> Schema2List::Instance(const digest::Digest& instanceDigest) const {
  for (const auto& m : Manifests) {
    if (m.Digest != instanceDigest.String()) continue;
    ListUpdate u;
    u.Digest = unvalidated(m.Digest);
    u.Size = m.Size;
    u.MediaType = m.MediaType;
    u.ReadOnly.Platform = toOCIPlatform(m.Platform);
    // A fixed value: the entries have no field that could name another algorithm.
    u.ReadOnly.CompressionAlgorithmNames = {"gzip"};
    return u;
  }
  return Errorf("unable to find instance %s passed to Schema2List.Instances", instanceDigest.String())
      .WithKind(ErrorKind::NotFound);
}

// Turns the updates into edits so that both entry points share the code in EditInstances.
Result<> Schema2List::UpdateInstances(const std::vector<ListUpdate>& updates) {
  ASSIGN_OR_RETURN(std::vector<ListEdit> edits, listcommon::updatesAsEdits("Schema2List", Manifests, updates));
  return EditInstances(edits);
}

// Updates are applied to Manifests as they are met, while new entries wait in added until every
// edit has succeeded. With the edits update, add and then an unknown operation, the call fails
// with the update in place and the new entry dropped. An update also cannot reach an entry added
// by the same call.
Result<> Schema2List::EditInstances(const std::vector<ListEdit>& edits) {
  std::vector<Schema2ManifestDescriptor> added;
  for (size_t i = 0; i < edits.size(); i++) {
    const ListEdit& edit = edits[i];
    switch (edit.ListOperation) {
      case UpdateListInstance: {
        RETURN_IF_ERROR(listcommon::applyInstanceUpdate("Schema2List", Manifests, edit, i, edits.size()));
        break;
      }
      case AddListInstance: {
        // Must come before the platform is dereferenced below; each entry of this list type holds
        // a platform, so there is no way to store its absence.
        if (!edit.AddPlatform)
          return Error("adding a schema2 list instance with no platform specified is not supported",
                       ErrorKind::Unsupported);
        Schema2ManifestDescriptor d;
        d.MediaType = edit.AddMediaType;
        d.Size = edit.AddSize;
        d.Digest = edit.AddDigest.String();
        d.Platform = listcommon::toSchema2Platform(*edit.AddPlatform);
        added.push_back(std::move(d));
        break;
      }
      default:
        return listcommon::invalidListOperation(edit);
    }
  }
  // New entries go after the existing ones, in the order of their edits.
  Manifests.insert(Manifests.end(), added.begin(), added.end());
  return Ok();
}

// The wanted platforms form the outer loop, so their order counts for more than the order of the
// list. If wanted is [A, B] and the list holds an entry for B before one for A, the entry for A is
// returned. Among entries matching the same platform the first wins.
Result<digest::Digest> Schema2List::ChooseInstance(const types::SystemContext* sys) const {
  std::vector<ocispec::Platform> wanted = WantedPlatforms(sys);
  for (const auto& w : wanted) {
    for (const auto& m : Manifests) {
      if (MatchesPlatform(toOCIPlatform(m.Platform), w)) return unvalidated(m.Digest);
    }
  }
  // The message names only the first wanted platform, which requires WantedPlatforms to return at
  // least one.
  return Errorf("no image found in manifest list for architecture %s, variant %q, OS %s", wanted[0].Architecture,
                wanted[0].Variant, wanted[0].OS)
      .WithKind(ErrorKind::NotFound);
}

Result<digest::Digest> Schema2List::ChooseInstanceByCompression(const types::SystemContext* sys,
                                                               types::OptionalBool) const {
  // Schema 2 lists cannot mark zstd instances, so there is nothing to prefer.
  return ChooseInstance(sys);
}

Value Schema2List::ToJSON() const {
  Value o = Value::object();
  o["schemaVersion"] = SchemaVersion;
  o["mediaType"] = MediaType;
  // Starting from an array makes a list without entries come out as [] and not null.
  Value list = Value::array();
  // The namespace is spelled out because the member function ToJSON hides the free functions of
  // that name.
  for (const auto& m : Manifests) list.push_back(manifest::ToJSON(m));
  o["manifests"] = std::move(list);
  return o;
}

// The text is built anew from the fields, so whitespace and members that the decoders do not read
// are absent even if the parsed document had them.
Result<std::string> Schema2List::Serialize() const { return json::Marshal(ToJSON()); }

// The normalized type selects the conversion, while the error quotes the type as the caller gave
// it. The list's own type yields a clone, so the result never shares entries with this object.
Result<std::unique_ptr<List>> Schema2List::ConvertToMIMEType(std::string_view mediaType) const {
  std::string normalized = NormalizedMIMEType(mediaType);
  if (normalized == DockerV2ListMediaType) return Clone();
  if (normalized == MediaTypeImageIndex) {
    std::vector<ocispec::Descriptor> components;
    components.reserve(Manifests.size());
    for (const auto& m : Manifests) {
      ocispec::Descriptor d;
      d.MediaType = m.MediaType;
      d.Digest = m.Digest;
      d.Size = m.Size;
      d.URLs = m.URLs;
      d.Platform = toOCIPlatform(m.Platform);
      components.push_back(std::move(d));
    }
    return std::unique_ptr<List>(std::make_unique<OCI1Index>(OCI1IndexPublicFromComponents(components, {})));
  }
  return Errorf("Can not convert manifest list to MIME type %q, which is not a list type", mediaType)
      .WithKind(ErrorKind::Unsupported);
}

Schema2List Schema2ListPublicFromComponents(const std::vector<Schema2ManifestDescriptor>& components) {
  Schema2List list;
  list.SchemaVersion = 2;
  list.MediaType = std::string(DockerV2ListMediaType);
  list.Manifests = components;  // value copies: nothing is shared with the caller
  return list;
}

Result<Schema2List> Schema2ListFromManifest(std::string_view manifest) {
  Schema2List list;
  auto doc = codec::ParseDocument(manifest);
  // Parse errors and field errors are gathered in one variable so that both get the same
  // "unmarshaling" text below.
  Result<> decoded = doc ? Result<>(Ok()) : Result<>(doc.error());
  if (doc) {
    // The macros return from the enclosing function, so the lambda turns an early return into a
    // value that can still be wrapped. A document that is just null leaves the list with its
    // defaults and goes on to the checks below.
    decoded = [&]() -> Result<> {
      ASSIGN_OR_RETURN(bool present, codec::ExpectObject(*doc, "", "Schema2List"));
      if (!present) return Ok();
      RETURN_IF_ERROR(Field(*doc, "Schema2List", "schemaVersion", list.SchemaVersion));
      RETURN_IF_ERROR(Field(*doc, "Schema2List", "mediaType", list.MediaType));
      RETURN_IF_ERROR(Field(*doc, "Schema2List", "manifests", list.Manifests));
      return Ok();
    }();
  }
  if (!decoded) return Errorf("unmarshaling Schema2List %q: %w", manifest, decoded.error());
  // Works on the original bytes because members that were not decoded no longer show in list.
  RETURN_IF_ERROR(ValidateUnambiguousManifestFormat(manifest, DockerV2ListMediaType, AllowedFieldManifests));
  // One bad digest refuses the whole document.
  for (const auto& m : list.Manifests) RETURN_IF_ERROR(ValidateManifestDigest(m.Digest, "manifest list entry"));
  return list;
}

}  // namespace imgferry::internal::manifest
