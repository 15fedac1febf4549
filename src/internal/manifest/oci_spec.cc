/*
 * Converts the OCI records to and from JSON values, with one DecodeJSON and one ToJSON overload
 * per record. Records that contain others lean on the overloads of their parts, so an index
 * decodes or writes its descriptors, and those their platforms. Decoders fill the caller's record
 * in place and stop at the first error, which leaves the members decoded before it already set.
 * Encoders build a fresh object and leave out most empty optional members. Only the encoders of
 * History and Image return a Result, because they carry time stamps that may have no text form.
 */
#include "internal/manifest/oci_spec.h"

#include "internal/manifest/json_codec.h"

namespace imgferry::internal::manifest::ocispec {

using codec::Field;
using json::Value;

namespace {

// Data members hold bytes; the document carries them in base64.
Result<> decodeData(const Value& obj, std::string_view record, std::string& out) {
  // A missing member and an explicit null are treated alike: both succeed and leave out as it was.
  const Value* m = codec::Member(obj, "data");
  if (m == nullptr || m->is_null()) return Ok();
  // The path serves both error messages; record "Descriptor" gives "Descriptor.data".
  std::string where = std::string(record) + ".data";
  if (!m->is_string()) return codec::TypeError(*m, where, "[]uint8");
  // Decoding goes into a separate value first, so malformed base64 leaves out untouched.
  auto decoded = codec::Base64Decode(m->get<std::string>());
  if (!decoded) return Errorf("decoding %s: %w", where, decoded.error());
  out = std::move(*decoded);
  return Ok();
}

// Writes the member only when it has text. An empty string that was present in the input is
// therefore not reproduced on output.
void putStringIfNotEmpty(Value& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

}  // namespace

// Shares its frame with the other record decoders here: ExpectObject settles whether there is an
// object to read, and when it reports none the call succeeds with out unchanged. Values that a
// caller put into out beforehand survive in that case.
Result<> DecodeJSON(const Value& v, Platform& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Platform"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Platform", "architecture", out.Architecture));
  RETURN_IF_ERROR(Field(v, "Platform", "os", out.OS));
  RETURN_IF_ERROR(Field(v, "Platform", "os.version", out.OSVersion));
  RETURN_IF_ERROR(Field(v, "Platform", "os.features", out.OSFeatures));
  RETURN_IF_ERROR(Field(v, "Platform", "variant", out.Variant));
  return Ok();
}

// Handles two members apart from the plain Field calls: annotations, whose presence is recorded as
// well as its content, and data, which needs base64 decoding.
Result<> DecodeJSON(const Value& v, Descriptor& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Descriptor"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Descriptor", "mediaType", out.MediaType));
  RETURN_IF_ERROR(Field(v, "Descriptor", "digest", out.Digest));
  RETURN_IF_ERROR(Field(v, "Descriptor", "size", out.Size));
  RETURN_IF_ERROR(Field(v, "Descriptor", "urls", out.URLs));
  RETURN_IF_ERROR(Field(v, "Descriptor", "annotations", out.Annotations));
  // The map alone cannot tell "annotations": {} from a missing member, since both leave it empty.
  // This runs after Field has accepted the member, so a wrongly typed value has already returned
  // an error. The flag is only ever raised here, so decoding into a reused Descriptor keeps an
  // earlier true.
  if (const Value* a = codec::Member(v, "annotations"); a && !a->is_null()) out.HasAnnotations = true;
  // Field would store the base64 text itself in this string member; decodeData stores the bytes it
  // stands for.
  RETURN_IF_ERROR(decodeData(v, "Descriptor", out.Data));
  RETURN_IF_ERROR(Field(v, "Descriptor", "platform", out.Platform));
  RETURN_IF_ERROR(Field(v, "Descriptor", "artifactType", out.ArtifactType));
  return Ok();
}

// Stores schemaVersion and mediaType as they come and compares them with nothing; a caller that
// needs a certain version or type has to test the record afterwards.
Result<> DecodeJSON(const Value& v, Manifest& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Manifest"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Manifest", "schemaVersion", out.SchemaVersion));
  RETURN_IF_ERROR(Field(v, "Manifest", "mediaType", out.MediaType));
  RETURN_IF_ERROR(Field(v, "Manifest", "artifactType", out.ArtifactType));
  RETURN_IF_ERROR(Field(v, "Manifest", "config", out.Config));
  RETURN_IF_ERROR(Field(v, "Manifest", "layers", out.Layers));
  RETURN_IF_ERROR(Field(v, "Manifest", "subject", out.Subject));
  RETURN_IF_ERROR(Field(v, "Manifest", "annotations", out.Annotations));
  return Ok();
}

// As with Manifest, the version and media type are not compared with expected values.
Result<> DecodeJSON(const Value& v, Index& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Index"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Index", "schemaVersion", out.SchemaVersion));
  RETURN_IF_ERROR(Field(v, "Index", "mediaType", out.MediaType));
  RETURN_IF_ERROR(Field(v, "Index", "artifactType", out.ArtifactType));
  RETURN_IF_ERROR(Field(v, "Index", "manifests", out.Manifests));
  RETURN_IF_ERROR(Field(v, "Index", "subject", out.Subject));
  RETURN_IF_ERROR(Field(v, "Index", "annotations", out.Annotations));
  return Ok();
}

// The member names are capitalized here, unlike those of the other records, and ToJSON must keep
// the same spelling.
Result<> DecodeJSON(const Value& v, ImageConfig& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "ImageConfig"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "ImageConfig", "User", out.User));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "ExposedPorts", out.ExposedPorts));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "Env", out.Env));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "Entrypoint", out.Entrypoint));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "Cmd", out.Cmd));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "Volumes", out.Volumes));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "WorkingDir", out.WorkingDir));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "Labels", out.Labels));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "StopSignal", out.StopSignal));
  RETURN_IF_ERROR(Field(v, "ImageConfig", "ArgsEscaped", out.ArgsEscaped));
  return Ok();
}

// DiffIDs is an optional list, so the record can hold "no list" apart from "a list with no
// entries"; ToJSON relies on that difference.
Result<> DecodeJSON(const Value& v, RootFS& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "RootFS"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "RootFS", "type", out.Type));
  RETURN_IF_ERROR(Field(v, "RootFS", "diff_ids", out.DiffIDs));
  return Ok();
}

Result<> DecodeJSON(const Value& v, History& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "History"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "History", "created", out.Created));
  RETURN_IF_ERROR(Field(v, "History", "created_by", out.CreatedBy));
  RETURN_IF_ERROR(Field(v, "History", "author", out.Author));
  RETURN_IF_ERROR(Field(v, "History", "comment", out.Comment));
  RETURN_IF_ERROR(Field(v, "History", "empty_layer", out.EmptyLayer));
  return Ok();
}

// The order of the calls decides which error is reported when several members are bad: a wrong
// architecture hides a wrong rootfs.
Result<> DecodeJSON(const Value& v, Image& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Image"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Image", "created", out.Created));
  RETURN_IF_ERROR(Field(v, "Image", "author", out.Author));
  RETURN_IF_ERROR(Field(v, "Image", "architecture", out.Architecture));
  RETURN_IF_ERROR(Field(v, "Image", "os", out.OS));
  RETURN_IF_ERROR(Field(v, "Image", "os.version", out.OSVersion));
  RETURN_IF_ERROR(Field(v, "Image", "os.features", out.OSFeatures));
  RETURN_IF_ERROR(Field(v, "Image", "variant", out.Variant));
  RETURN_IF_ERROR(Field(v, "Image", "config", out.Config));
  RETURN_IF_ERROR(Field(v, "Image", "rootfs", out.RootFS));
  RETURN_IF_ERROR(Field(v, "Image", "history", out.History));
  return Ok();
}

// Architecture and OS are written even when empty, so a default Platform gives
// {"architecture":"","os":""}.
Value ToJSON(const Platform& p) {
  Value o = Value::object();
  o["architecture"] = p.Architecture;
  o["os"] = p.OS;
  // The dot belongs to the member's name; this is a flat key, not an "os" object with a "version"
  // inside.
  putStringIfNotEmpty(o, "os.version", p.OSVersion);
  if (!p.OSFeatures.empty()) o["os.features"] = codec::StringList(p.OSFeatures);
  putStringIfNotEmpty(o, "variant", p.Variant);
  return o;
}

// Media type, digest and size are written whatever they hold, including a size of 0.
Value ToJSON(const Descriptor& d) {
  Value o = Value::object();
  o["mediaType"] = d.MediaType;
  o["digest"] = d.Digest;
  o["size"] = d.Size;
  if (!d.URLs.empty()) o["urls"] = codec::StringList(d.URLs);
  // Tests the map and not HasAnnotations, so a descriptor read with "annotations": {} is written
  // without the member.
  if (!d.Annotations.empty()) o["annotations"] = codec::StringMap(d.Annotations);
  if (!d.Data.empty()) o["data"] = codec::Base64Encode(d.Data);
  // The optional separates a descriptor without a platform, which gets no member, from one whose
  // platform has only empty fields, which gets an object.
  if (d.Platform) o["platform"] = ToJSON(*d.Platform);
  putStringIfNotEmpty(o, "artifactType", d.ArtifactType);
  return o;
}

Value ToJSON(const Manifest& m) {
  Value o = Value::object();
  o["schemaVersion"] = m.SchemaVersion;
  putStringIfNotEmpty(o, "mediaType", m.MediaType);
  putStringIfNotEmpty(o, "artifactType", m.ArtifactType);
  o["config"] = ToJSON(m.Config);
  // Starting from an explicit array makes a manifest without layers carry "layers": [] and not
  // null or nothing.
  Value layers = Value::array();
  for (const auto& l : m.Layers) layers.push_back(ToJSON(l));
  o["layers"] = std::move(layers);
  if (m.Subject) o["subject"] = ToJSON(*m.Subject);
  if (!m.Annotations.empty()) o["annotations"] = codec::StringMap(m.Annotations);
  return o;
}

Value ToJSON(const Index& i) {
  Value o = Value::object();
  o["schemaVersion"] = i.SchemaVersion;
  putStringIfNotEmpty(o, "mediaType", i.MediaType);
  putStringIfNotEmpty(o, "artifactType", i.ArtifactType);
  // As for layers, an index with no entries still carries "manifests": [].
  Value manifests = Value::array();
  for (const auto& m : i.Manifests) manifests.push_back(ToJSON(m));
  o["manifests"] = std::move(manifests);
  if (i.Subject) o["subject"] = ToJSON(*i.Subject);
  if (!i.Annotations.empty()) o["annotations"] = codec::StringMap(i.Annotations);
  return o;
}

// No member is mandatory, so a default ImageConfig becomes the empty object {}.
Value ToJSON(const ImageConfig& c) {
  Value o = Value::object();
  putStringIfNotEmpty(o, "User", c.User);
  if (!c.ExposedPorts.empty()) o["ExposedPorts"] = codec::StringSet(c.ExposedPorts);
  if (!c.Env.empty()) o["Env"] = codec::StringList(c.Env);
  if (!c.Entrypoint.empty()) o["Entrypoint"] = codec::StringList(c.Entrypoint);
  if (!c.Cmd.empty()) o["Cmd"] = codec::StringList(c.Cmd);
  if (!c.Volumes.empty()) o["Volumes"] = codec::StringSet(c.Volumes);
  putStringIfNotEmpty(o, "WorkingDir", c.WorkingDir);
  if (!c.Labels.empty()) o["Labels"] = codec::StringMap(c.Labels);
  putStringIfNotEmpty(o, "StopSignal", c.StopSignal);
  // False is expressed by leaving the member out, which matches the field's default when the text
  // is read into a new record.
  if (c.ArgsEscaped) o["ArgsEscaped"] = true;
  return o;
}

Value ToJSON(const RootFS& r) {
  Value o = Value::object();
  o["type"] = r.Type;
  // Goes without the emptiness test used for other lists: that test would drop an empty list and
  // blur it with an absent one.
  o["diff_ids"] = codec::OptionalStringList(r.DiffIDs);
  return o;
}

// Fails only when Created is set and its stamp cannot be formatted; the other members are plain
// strings and a flag.
Result<Value> ToJSON(const History& h) {
  Value o = Value::object();
  if (h.Created) {
    // Time lives in the enclosing manifest namespace, so this call reaches the ToJSON of time.h
    // through the argument's type, not one of the overloads in this namespace.
    ASSIGN_OR_RETURN(o["created"], ToJSON(*h.Created));
  }
  putStringIfNotEmpty(o, "created_by", h.CreatedBy);
  putStringIfNotEmpty(o, "author", h.Author);
  putStringIfNotEmpty(o, "comment", h.Comment);
  if (h.EmptyLayer) o["empty_layer"] = true;
  return o;
}

// Fails when its own Created or that of a history entry cannot be formatted; no partial object is
// returned then.
Result<Value> ToJSON(const Image& i) {
  Value o = Value::object();
  // An unset Created is left out, but one set to the zero time is still written, as
  // "0001-01-01T00:00:00Z".
  if (i.Created) {
    ASSIGN_OR_RETURN(o["created"], ToJSON(*i.Created));
  }
  putStringIfNotEmpty(o, "author", i.Author);
  o["architecture"] = i.Architecture;
  o["os"] = i.OS;
  putStringIfNotEmpty(o, "os.version", i.OSVersion);
  if (!i.OSFeatures.empty()) o["os.features"] = codec::StringList(i.OSFeatures);
  putStringIfNotEmpty(o, "variant", i.Variant);
  // Config and rootfs are always written, so an image with default parts carries "config": {} and
  // a rootfs with an empty type and null diff_ids.
  o["config"] = ToJSON(i.Config);
  o["rootfs"] = ToJSON(i.RootFS);
  if (!i.History.empty()) {
    Value history = Value::array();
    for (const auto& h : i.History) {
      // The first entry that fails ends the whole conversion, since dropping it would give a
      // shorter history than the record holds.
      ASSIGN_OR_RETURN(Value item, ToJSON(h));
      history.push_back(std::move(item));
    }
    o["history"] = std::move(history);
  }
  return o;
}

}  // namespace imgferry::internal::manifest::ocispec
