/*
 * Turns Docker schema 2 manifests and image configurations from JSON into records and back, and
 * answers the questions other code asks of a parsed manifest. Each record has a DecodeJSON that
 * reads its members one at a time and a ToJSON that decides for each member whether it is written,
 * left out or set to null. Schema2FromManifest parses and then checks a manifest, while
 * Schema2FromComponents fills one from descriptors without checks. The configuration is a separate
 * blob that the manifest only points to, so Inspect has to fetch it before it can decode it. Layer
 * edits go through UpdateLayerInfos, and Serialize then writes the current state of the object.
 */
#include "manifest/docker_schema2.h"

#include "internal/manifest/json_codec.h"

namespace imgferry::manifest {

namespace codec = internal::manifest::codec;
namespace gofmt = internal::gofmt;
namespace im = internal::manifest;
using codec::Field;
using internal::json::Value;

// Accepts three shapes: null empties the list, a single text becomes one element, and anything
// else must decode as a list of texts. The text is not split at spaces, so "echo hi" gives one
// element, not two.
Result<> DecodeJSON(const Value& v, StrSlice& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (v.is_string()) {
    out = StrSlice{v.get<std::string>()};
    return Ok();
  }
  // Decoding into a local list leaves out untouched when the value is neither a text nor a valid
  // list.
  std::vector<std::string> list;
  RETURN_IF_ERROR(codec::DecodeJSON(v, list, where));
  out = StrSlice(std::move(list));
  return Ok();
}

// When ExpectObject reports that no object is present, this succeeds and out keeps the values it
// had. The other record decoders here follow the same pattern.
Result<> DecodeJSON(const Value& v, Schema2HealthConfig& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2HealthConfig"));
  if (!present) return Ok();
  constexpr std::string_view r = "Schema2HealthConfig";
  RETURN_IF_ERROR(Field(v, r, "Test", out.Test));
  RETURN_IF_ERROR(Field(v, r, "StartPeriod", out.StartPeriod));
  RETURN_IF_ERROR(Field(v, r, "Interval", out.Interval));
  RETURN_IF_ERROR(Field(v, r, "Timeout", out.Timeout));
  RETURN_IF_ERROR(Field(v, r, "Retries", out.Retries));
  return Ok();
}

// Reading stops at the first member that fails, and the members before it have already been stored
// in out. After an error, out is therefore only partly filled.
Result<> DecodeJSON(const Value& v, Schema2Config& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2Config"));
  if (!present) return Ok();
  constexpr std::string_view r = "Schema2Config";
  RETURN_IF_ERROR(Field(v, r, "Hostname", out.Hostname));
  RETURN_IF_ERROR(Field(v, r, "Domainname", out.Domainname));
  RETURN_IF_ERROR(Field(v, r, "User", out.User));
  RETURN_IF_ERROR(Field(v, r, "AttachStdin", out.AttachStdin));
  RETURN_IF_ERROR(Field(v, r, "AttachStdout", out.AttachStdout));
  RETURN_IF_ERROR(Field(v, r, "AttachStderr", out.AttachStderr));
  RETURN_IF_ERROR(Field(v, r, "ExposedPorts", out.ExposedPorts));
  RETURN_IF_ERROR(Field(v, r, "Tty", out.Tty));
  RETURN_IF_ERROR(Field(v, r, "OpenStdin", out.OpenStdin));
  RETURN_IF_ERROR(Field(v, r, "StdinOnce", out.StdinOnce));
  RETURN_IF_ERROR(Field(v, r, "Env", out.Env));
  RETURN_IF_ERROR(Field(v, r, "Cmd", out.Cmd));
  RETURN_IF_ERROR(Field(v, r, "Healthcheck", out.Healthcheck));
  RETURN_IF_ERROR(Field(v, r, "ArgsEscaped", out.ArgsEscaped));
  RETURN_IF_ERROR(Field(v, r, "Image", out.Image));
  RETURN_IF_ERROR(Field(v, r, "Volumes", out.Volumes));
  RETURN_IF_ERROR(Field(v, r, "WorkingDir", out.WorkingDir));
  RETURN_IF_ERROR(Field(v, r, "Entrypoint", out.Entrypoint));
  RETURN_IF_ERROR(Field(v, r, "NetworkDisabled", out.NetworkDisabled));
  RETURN_IF_ERROR(Field(v, r, "MacAddress", out.MacAddress));
  RETURN_IF_ERROR(Field(v, r, "OnBuild", out.OnBuild));
  RETURN_IF_ERROR(Field(v, r, "Labels", out.Labels));
  RETURN_IF_ERROR(Field(v, r, "StopSignal", out.StopSignal));
  RETURN_IF_ERROR(Field(v, r, "StopTimeout", out.StopTimeout));
  RETURN_IF_ERROR(Field(v, r, "Shell", out.Shell));
  return Ok();
}

namespace {

// The members of Schema2V1Image; parent is left to the caller because a
// schema 2 configuration gives the name to another member.
Result<> decodeV1Members(const Value& v, std::string_view r, Schema2V1Image& out) {
  // Both Schema2V1Image and Schema2Image are read through here, the latter by its base class, so r
  // is passed in to name the record actually being decoded.
  RETURN_IF_ERROR(Field(v, r, "id", out.ID));
  RETURN_IF_ERROR(Field(v, r, "comment", out.Comment));
  RETURN_IF_ERROR(Field(v, r, "created", out.Created));
  RETURN_IF_ERROR(Field(v, r, "container", out.Container));
  RETURN_IF_ERROR(Field(v, r, "container_config", out.ContainerConfig));
  RETURN_IF_ERROR(Field(v, r, "docker_version", out.DockerVersion));
  RETURN_IF_ERROR(Field(v, r, "author", out.Author));
  RETURN_IF_ERROR(Field(v, r, "config", out.Config));
  RETURN_IF_ERROR(Field(v, r, "architecture", out.Architecture));
  RETURN_IF_ERROR(Field(v, r, "variant", out.Variant));
  RETURN_IF_ERROR(Field(v, r, "os", out.OS));
  // Unlike its neighbours, this key has a capital letter; encodeV1Members uses the same spelling,
  // and the two must stay in step.
  RETURN_IF_ERROR(Field(v, r, "Size", out.Size));
  return Ok();
}

// An empty text and a missing member become the same thing on output: the key is not written at
// all.
void putIfNotEmpty(Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// The counterpart of decodeV1Members. withParent is false for Schema2Image, whose "parent" comes
// from ParentDigest and is added by the caller. Encoding the creation time is the only step that
// can fail, and the callers then return the error and drop the partly filled object.
Result<> encodeV1Members(Value& o, const Schema2V1Image& i, bool withParent) {
  putIfNotEmpty(o, "id", i.ID);
  if (withParent) putIfNotEmpty(o, "parent", i.Parent);
  putIfNotEmpty(o, "comment", i.Comment);
  ASSIGN_OR_RETURN(o["created"], im::ToJSON(i.Created));
  putIfNotEmpty(o, "container", i.Container);
  // Written even when every member has its default value, whereas "config" below appears only if
  // it is set.
  o["container_config"] = ToJSON(i.ContainerConfig);
  putIfNotEmpty(o, "docker_version", i.DockerVersion);
  putIfNotEmpty(o, "author", i.Author);
  if (i.Config) o["config"] = ToJSON(*i.Config);
  putIfNotEmpty(o, "architecture", i.Architecture);
  putIfNotEmpty(o, "variant", i.Variant);
  putIfNotEmpty(o, "os", i.OS);
  if (i.Size != 0) o["Size"] = i.Size;
  return Ok();
}

// Gives ConfigInfo and LayerInfos the same view of a descriptor. Members of BlobInfo other than
// these four keep their defaults.
types::BlobInfo blobInfoOf(const Schema2Descriptor& d) {
  types::BlobInfo info;
  // Digests come from the document; consumers validate them before use.
  info.Digest = internal::digest::Digest::FromValidated(d.Digest);
  info.Size = d.Size;
  info.URLs = d.URLs;
  info.MediaType = d.MediaType;
  return info;
}

}  // namespace

Result<> DecodeJSON(const Value& v, Schema2V1Image& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2V1Image"));
  if (!present) return Ok();
  RETURN_IF_ERROR(decodeV1Members(v, "Schema2V1Image", out));
  RETURN_IF_ERROR(Field(v, "Schema2V1Image", "parent", out.Parent));
  return Ok();
}

Result<> DecodeJSON(const Value& v, Schema2RootFS& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2RootFS"));
  if (!present) return Ok();
  RETURN_IF_ERROR(Field(v, "Schema2RootFS", "type", out.Type));
  RETURN_IF_ERROR(Field(v, "Schema2RootFS", "diff_ids", out.DiffIDs));
  return Ok();
}

Result<> DecodeJSON(const Value& v, Schema2History& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2History"));
  if (!present) return Ok();
  constexpr std::string_view r = "Schema2History";
  RETURN_IF_ERROR(Field(v, r, "created", out.Created));
  RETURN_IF_ERROR(Field(v, r, "author", out.Author));
  RETURN_IF_ERROR(Field(v, r, "created_by", out.CreatedBy));
  RETURN_IF_ERROR(Field(v, r, "comment", out.Comment));
  RETURN_IF_ERROR(Field(v, r, "empty_layer", out.EmptyLayer));
  return Ok();
}

// The shared members land in the base part of out, but "parent" is stored in ParentDigest. The
// inherited Parent is not touched, which is why decodeV1Members leaves that key alone.
Result<> DecodeJSON(const Value& v, Schema2Image& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema2Image"));
  if (!present) return Ok();
  constexpr std::string_view r = "Schema2Image";
  RETURN_IF_ERROR(decodeV1Members(v, r, out));
  RETURN_IF_ERROR(Field(v, r, "parent", out.ParentDigest));
  RETURN_IF_ERROR(Field(v, r, "rootfs", out.RootFS));
  RETURN_IF_ERROR(Field(v, r, "history", out.History));
  RETURN_IF_ERROR(Field(v, r, "os.version", out.OSVersion));
  RETURN_IF_ERROR(Field(v, r, "os.features", out.OSFeatures));
  return Ok();
}

// Zero and empty count as unset and are left out. With Interval 30000000000 (30 seconds) and
// Retries 0, the result has "Interval" but no "Retries".
Value ToJSON(const Schema2HealthConfig& h) {
  Value o = Value::object();
  if (!h.Test.empty()) o["Test"] = codec::StringList(h.Test);
  if (h.StartPeriod != 0) o["StartPeriod"] = h.StartPeriod;
  if (h.Interval != 0) o["Interval"] = h.Interval;
  if (h.Timeout != 0) o["Timeout"] = h.Timeout;
  if (h.Retries != 0) o["Retries"] = h.Retries;
  return o;
}

// Members follow one of three rules: some are always written, even when empty or false; some
// optional ones are written as null when unset; the rest are left out when unset, empty or false.
// An unset Cmd gives null, while a set but empty one gives an empty list. Moving a member to
// another rule changes the written bytes, and with them the digest of the configuration.
Value ToJSON(const Schema2Config& c) {
  Value o = Value::object();
  o["Hostname"] = c.Hostname;
  o["Domainname"] = c.Domainname;
  o["User"] = c.User;
  o["AttachStdin"] = c.AttachStdin;
  o["AttachStdout"] = c.AttachStdout;
  o["AttachStderr"] = c.AttachStderr;
  if (!c.ExposedPorts.empty()) o["ExposedPorts"] = codec::StringSet(c.ExposedPorts);
  o["Tty"] = c.Tty;
  o["OpenStdin"] = c.OpenStdin;
  o["StdinOnce"] = c.StdinOnce;
  o["Env"] = codec::OptionalStringList(c.Env);
  o["Cmd"] = c.Cmd ? codec::StringList(*c.Cmd) : Value(nullptr);
  if (c.Healthcheck) o["Healthcheck"] = ToJSON(*c.Healthcheck);
  if (c.ArgsEscaped) o["ArgsEscaped"] = true;
  o["Image"] = c.Image;
  o["Volumes"] = c.Volumes ? codec::StringSet(*c.Volumes) : Value(nullptr);
  o["WorkingDir"] = c.WorkingDir;
  o["Entrypoint"] = c.Entrypoint ? codec::StringList(*c.Entrypoint) : Value(nullptr);
  if (c.NetworkDisabled) o["NetworkDisabled"] = true;
  if (!c.MacAddress.empty()) o["MacAddress"] = c.MacAddress;
  o["OnBuild"] = codec::OptionalStringList(c.OnBuild);
  o["Labels"] = c.Labels ? codec::StringMap(*c.Labels) : Value(nullptr);
  if (!c.StopSignal.empty()) o["StopSignal"] = c.StopSignal;
  // The optional is tested, not the number, so a timeout explicitly set to 0 is still written.
  if (c.StopTimeout) o["StopTimeout"] = *c.StopTimeout;
  if (!c.Shell.empty()) o["Shell"] = codec::StringList(c.Shell);
  return o;
}

Result<Value> ToJSON(const Schema2V1Image& i) {
  Value o = Value::object();
  RETURN_IF_ERROR(encodeV1Members(o, i, true));
  return o;
}

Value ToJSON(const Schema2RootFS& r) {
  Value o = Value::object();
  o["type"] = r.Type;
  if (!r.DiffIDs.empty()) o["diff_ids"] = codec::StringList(r.DiffIDs);
  return o;
}

Result<Value> ToJSON(const Schema2History& h) {
  Value o = Value::object();
  ASSIGN_OR_RETURN(o["created"], im::ToJSON(h.Created));
  putIfNotEmpty(o, "author", h.Author);
  putIfNotEmpty(o, "created_by", h.CreatedBy);
  putIfNotEmpty(o, "comment", h.Comment);
  if (h.EmptyLayer) o["empty_layer"] = true;
  return o;
}

// The inherited Parent is not written here even if it holds a value; ParentDigest alone supplies
// "parent".
Result<Value> ToJSON(const Schema2Image& i) {
  Value o = Value::object();
  RETURN_IF_ERROR(encodeV1Members(o, i, false));
  putIfNotEmpty(o, "parent", i.ParentDigest);
  if (i.RootFS) o["rootfs"] = ToJSON(*i.RootFS);
  if (!i.History.empty()) {
    Value list = Value::array();
    for (const auto& h : i.History) {
      // An entry can fail on its creation time, and one failing entry fails the whole
      // configuration.
      ASSIGN_OR_RETURN(Value item, ToJSON(h));
      list.push_back(std::move(item));
    }
    o["history"] = std::move(list);
  }
  putIfNotEmpty(o, "os.version", i.OSVersion);
  if (!i.OSFeatures.empty()) o["os.features"] = codec::StringList(i.OSFeatures);
  return o;
}

Result<Schema2V1Image> Schema2V1ImageFromJSON(std::string_view bytes) {
  return codec::DecodeDocument<Schema2V1Image>(bytes);
}

Result<Schema2Image> Schema2ImageFromJSON(std::string_view bytes) { return codec::DecodeDocument<Schema2Image>(bytes); }

// --- Schema2 ---

types::BlobInfo Schema2::ConfigInfo() const { return blobInfoOf(ConfigDescriptor); }

std::vector<LayerInfo> Schema2::LayerInfos() const {
  std::vector<LayerInfo> out;
  out.reserve(LayersDescriptors.size());
  for (const auto& l : LayersDescriptors) {
    LayerInfo info;
    // Assigns only the BlobInfo part of the LayerInfo; the members that LayerInfo itself adds keep
    // their defaults. The order is that of the manifest.
    static_cast<types::BlobInfo&>(info) = blobInfoOf(l);
    out.push_back(std::move(info));
  }
  return out;
}

// Layers are matched by position: layers[i] replaces descriptor i, so a caller must pass one entry
// per existing layer in manifest order. Passing 2 entries for 3 layers fails with "layer count
// changed from 3 to 2" before anything is altered.
Result<> Schema2::UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) {
  if (layers.size() != LayersDescriptors.size())
    return Errorf("Error preparing updated manifest: layer count changed from %d to %d", LayersDescriptors.size(),
                  layers.size())
        .WithKind(ErrorKind::InvalidArgument);
  // The loop overwrites LayersDescriptors, while mimeType is a reference that must keep showing
  // the type from before the edit. It therefore points into this copy.
  std::vector<Schema2Descriptor> original = LayersDescriptors;
  for (size_t i = 0; i < layers.size(); i++) {
    const types::BlobInfo& info = layers[i];
    const std::string& mimeType = original[i].MediaType;
    if (!im::IsSupportedSchema2MediaType(mimeType))
      return Errorf("Error preparing updated manifest: unknown media type of original layer %q: %q",
                    info.Digest.String(), mimeType)
          .WithKind(ErrorKind::Unsupported);
    // The new type is worked out from the layer's original type and the requested info, rather
    // than copied from info.MediaType.
    auto updated = updatedMIMEType(schema2CompressionMIMETypeSets(), mimeType, info);
    if (!updated) return Errorf("preparing updated manifest, layer %q: %w", info.Digest.String(), updated.error());
    Schema2Descriptor& d = LayersDescriptors[i];
    d.MediaType = *updated;
    d.Digest = info.Digest.String();
    d.Size = info.Size;
    d.URLs = info.URLs;
    if (info.CryptoOperation != types::KeepCrypto)
      return Errorf("encryption change (for layer %q) is not supported in schema2 manifests", info.Digest.String())
          .WithKind(ErrorKind::Unsupported);
  }
  return Ok();
}

// Creation data and the like come from the fetched configuration, the layer list from the
// manifest. Failures to fetch or to parse are passed on to the caller.
Result<types::ImageInspectInfo> Schema2::Inspect(const ConfigGetter& configGetter) const {
  ASSIGN_OR_RETURN(std::string config, configGetter(ConfigInfo()));
  ASSIGN_OR_RETURN(Schema2Image s2, Schema2ImageFromJSON(config));
  return inspectInfoFromV1Image(s2, LayerInfos());
}

// The image ID is the hex part of the configuration's digest, so the diff IDs are not needed and
// the parameter has no name. For "sha256:ab12..." the result is "ab12...".
Result<std::string> Schema2::ImageID(const std::vector<internal::digest::Digest>&) const {
  // Must come before FromValidated, which takes the text as already checked; an object built by
  // Schema2FromComponents may hold any text here.
  RETURN_IF_ERROR(internal::digest::Validate(ConfigDescriptor.Digest));
  return std::string(internal::digest::Digest::FromValidated(ConfigDescriptor.Digest).Encoded());
}

Value Schema2::ToJSON() const {
  Value o = Value::object();
  o["schemaVersion"] = SchemaVersion;
  o["mediaType"] = MediaType;
  o["config"] = im::ToJSON(ConfigDescriptor);
  // Starting from an explicit array makes a manifest without layers write an empty list.
  Value layers = Value::array();
  for (const auto& l : LayersDescriptors) layers.push_back(im::ToJSON(l));
  o["layers"] = std::move(layers);
  return o;
}

Result<std::string> Schema2::Serialize() const { return internal::json::Marshal(ToJSON()); }

bool Schema2::CanChangeLayerCompression(std::string_view mimeType) const {
  return compressionVariantsRecognizeMIMEType(schema2CompressionMIMETypeSets(), mimeType);
}

// Neither media types nor digests are checked here, unlike in Schema2FromManifest, so the caller
// answers for the descriptors it passes.
Schema2 Schema2FromComponents(const Schema2Descriptor& config, const std::vector<Schema2Descriptor>& layers) {
  Schema2 s;
  s.SchemaVersion = 2;
  s.MediaType = std::string(DockerV2Schema2MediaType);
  s.ConfigDescriptor = config;
  s.LayersDescriptors = layers;
  return s;
}

Result<Schema2> Schema2FromManifest(std::string_view manifest) {
  ASSIGN_OR_RETURN(Value doc, codec::ParseDocument(manifest));
  Schema2 s;
  // If no object is present, s keeps its defaults and still goes through the checks below, with an
  // empty media type.
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(doc, "", "Schema2"));
  if (present) {
    RETURN_IF_ERROR(Field(doc, "Schema2", "schemaVersion", s.SchemaVersion));
    RETURN_IF_ERROR(Field(doc, "Schema2", "mediaType", s.MediaType));
    RETURN_IF_ERROR(Field(doc, "Schema2", "config", s.ConfigDescriptor));
    RETURN_IF_ERROR(Field(doc, "Schema2", "layers", s.LayersDescriptors));
  }
  // Works on the raw text because s holds only the four members read above and no longer shows
  // what else the document contained. The flags name "config" and "layers" as the members this
  // format may have besides the common ones.
  RETURN_IF_ERROR(im::ValidateUnambiguousManifestFormat(manifest, DockerV2Schema2MediaType,
                                                        im::AllowedFieldConfig | im::AllowedFieldLayers));
  // The config descriptor's media type is not checked here; only the layer
  // types decide how the manifest can be read and edited.
  if (!im::IsSupportedSchema2MediaType(s.MediaType))
    return Errorf("unsupported docker v2s2 media type: %q", s.MediaType).WithKind(ErrorKind::Unsupported);
  // A single layer of an unsupported type rejects the whole manifest.
  for (const auto& l : s.LayersDescriptors)
    if (!im::IsSupportedSchema2MediaType(l.MediaType))
      return Errorf("unsupported docker v2s2 media type: %q", l.MediaType).WithKind(ErrorKind::Unsupported);
  // blobInfoOf later wraps these digests without checking them, so a parsed manifest must not be
  // returned before the configuration's and every layer's digest has passed.
  RETURN_IF_ERROR(im::ValidateManifestDigest(s.ConfigDescriptor.Digest, "config descriptor"));
  for (const auto& l : s.LayersDescriptors) RETURN_IF_ERROR(im::ValidateManifestDigest(l.Digest, "layer descriptor"));
  return s;
}

}  // namespace imgferry::manifest
