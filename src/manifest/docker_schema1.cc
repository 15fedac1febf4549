/*
 * Reads, checks, edits and writes Docker schema 1 manifests, and derives a schema 2 configuration
 * from them. FSLayers, History and ExtractedV1Compatibility are parallel lists, newest layer
 * first, and must keep the same length and order; LayerInfos and UpdateLayerInfos speak to callers
 * in the opposite order, oldest first. Schema1FromManifest decodes the document, then runs
 * parseHistory to fill ExtractedV1Compatibility and fixManifestLayers to check and collapse the
 * chain of IDs. Schema1FromComponents stops after parseHistory. Image ID and configuration both
 * come from ToSchema2Config.
 */
#include "manifest/docker_schema1.h"

#include <map>
#include <set>

#include "internal/manifest/json_codec.h"
#include "internal/manifest/jws.h"
#include "manifest/docker_schema2.h"

namespace imgferry::manifest {

namespace codec = internal::manifest::codec;
namespace gofmt = internal::gofmt;
namespace im = internal::manifest;
using codec::Field;
using internal::json::Value;

Result<> DecodeJSON(const Value& v, Schema1FSLayers& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema1FSLayers"));
  if (!present) return Ok();
  return Field(v, "Schema1FSLayers", "blobSum", out.BlobSum);
}

Result<> DecodeJSON(const Value& v, Schema1History& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema1History"));
  if (!present) return Ok();
  return Field(v, "Schema1History", "v1Compatibility", out.V1Compatibility);
}

// Takes only the members named here; others in the v1 text are not kept in the record. When no
// object is present, out stays as it was and the call succeeds.
Result<> DecodeJSON(const Value& v, Schema1V1Compatibility& out, std::string_view where) {
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(v, where, "Schema1V1Compatibility"));
  if (!present) return Ok();
  constexpr std::string_view r = "Schema1V1Compatibility";
  RETURN_IF_ERROR(Field(v, r, "id", out.ID));
  RETURN_IF_ERROR(Field(v, r, "parent", out.Parent));
  RETURN_IF_ERROR(Field(v, r, "comment", out.Comment));
  RETURN_IF_ERROR(Field(v, r, "created", out.Created));
  // Only Cmd is wanted from container_config, so it is read in place without a decoder of its own.
  if (const Value* cc = codec::Member(v, "container_config"); cc != nullptr) {
    ASSIGN_OR_RETURN(bool ccPresent, codec::ExpectObject(*cc, "Schema1V1Compatibility.container_config", "object"));
    if (ccPresent) RETURN_IF_ERROR(Field(*cc, "Schema1V1Compatibility.container_config", "Cmd", out.ContainerConfig.Cmd));
  }
  RETURN_IF_ERROR(Field(v, r, "author", out.Author));
  RETURN_IF_ERROR(Field(v, r, "throwaway", out.ThrowAway));
  return Ok();
}

// id, created and container_config are written in every case, the other members only when they are
// not empty or false.
Result<Value> ToJSON(const Schema1V1Compatibility& c) {
  Value o = Value::object();
  o["id"] = c.ID;
  if (!c.Parent.empty()) o["parent"] = c.Parent;
  if (!c.Comment.empty()) o["comment"] = c.Comment;
  ASSIGN_OR_RETURN(o["created"], im::ToJSON(c.Created));
  Value cc = Value::object();
  cc["Cmd"] = codec::OptionalStringList(c.ContainerConfig.Cmd);
  o["container_config"] = std::move(cc);
  if (!c.Author.empty()) o["author"] = c.Author;
  if (c.ThrowAway) o["throwaway"] = true;
  return o;
}

namespace {

// Accepts exactly 64 lowercase hexadecimal digits, the form of a SHA-256 value; uppercase digits
// are refused.
bool isV1ID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Dotted version texts compared as numbers; parts that are missing or not
// numbers count as 0.
int compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long long> out;
    size_t pos = 0;
    while (true) {
      size_t dot = v.find('.', pos);
      std::string_view part = v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      long long n = 0;
      bool numeric = !part.empty();
      for (char c : part) {
        // The limit is tested before the multiplication, so n stays far below the range of long
        // long. A part with more digits to come after passing the limit counts as 0.
        if (c < '0' || c > '9' || n > 1000000000000LL) {
          numeric = false;
          break;
        }
        n = n * 10 + (c - '0');
      }
      // The whole part becomes 0 when any character is not a digit: "1.8.3-rc1" is read as 1, 8, 0
      // and so sorts before "1.8.3".
      out.push_back(numeric ? n : 0);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  std::vector<long long> pa = parts(a), pb = parts(b);
  // The shorter version is padded with zeros, so "1.8" equals "1.8.0". Comparing numbers puts
  // "1.13.1" after "1.8.3", where a text comparison would put it before.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    long long x = i < pa.size() ? pa[i] : 0;
    long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A missing command and an empty one both give "". Arguments are not quoted, so their boundaries
// are lost in the result.
std::string joinBlanks(const std::optional<std::vector<std::string>>& cmd) {
  std::string out;
  if (!cmd) return out;
  for (size_t i = 0; i < cmd->size(); i++) {
    if (i) out += " ";
    out += (*cmd)[i];
  }
  return out;
}

}  // namespace

// Schema 1 has no separate configuration blob to point to; the configuration is embedded in the
// history.
types::BlobInfo Schema1::ConfigInfo() const { return types::BlobInfo{}; }

std::vector<LayerInfo> Schema1::LayerInfos() const {
  std::vector<LayerInfo> out;
  out.reserve(FSLayers.size());
  // The test comes before the decrement, so with three layers i takes the values 2, 1, 0 and the
  // unsigned index is not used after wrapping. Walking backwards gives the oldest layer first.
  for (size_t i = FSLayers.size(); i-- > 0;) {
    LayerInfo info;
    // Digests come from the document; consumers validate them before use.
    info.Digest = internal::digest::Digest::FromValidated(FSLayers[i].BlobSum);
    // fsLayers entries record no size, so -1 is given in its place.
    info.Size = -1;
    // The bounds check covers an object whose history has not been parsed yet; its layers count as
    // not empty.
    info.EmptyLayer = i < ExtractedV1Compatibility.size() && ExtractedV1Compatibility[i].ThrowAway;
    out.push_back(std::move(info));
  }
  return out;
}

// Takes over only the digests. The history describes one layer per entry, so the number of layers
// must stay the same.
Result<> Schema1::UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) {
  if (layers.size() != FSLayers.size())
    return Errorf("Error preparing updated manifest: layer count changed from %d to %d", FSLayers.size(), layers.size())
        .WithKind(ErrorKind::InvalidArgument);
  // layers is oldest first; FSLayers newest first.
  for (size_t i = 0; i < layers.size(); i++) {
    // With three layers, layers[0] goes to FSLayers[2], the base layer at the end.
    FSLayers[layers.size() - 1 - i].BlobSum = layers[i].Digest.String();
    if (layers[i].CryptoOperation != types::KeepCrypto)
      return Errorf("encryption change (for layer %q) is not supported in schema1 manifests",
                    layers[i].Digest.String())
          .WithKind(ErrorKind::Unsupported);
  }
  return Ok();
}

// The getter goes unused because the newest history entry, History[0], already holds the image's
// configuration as JSON.
Result<types::ImageInspectInfo> Schema1::Inspect(const ConfigGetter&) const {
  if (History.empty()) return Error("image has no layers", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(Schema2V1Image v1, Schema2V1ImageFromJSON(History[0].V1Compatibility));
  types::ImageInspectInfo info = inspectInfoFromV1Image(v1, LayerInfos());
  info.Tag = Tag;
  return info;
}

// The ID is the hexadecimal digest of the derived configuration, without the algorithm prefix, so
// it depends on diffIDs as well as on the history.
Result<std::string> Schema1::ImageID(const std::vector<internal::digest::Digest>& diffIDs) const {
  ASSIGN_OR_RETURN(std::string config, ToSchema2Config(diffIDs));
  return std::string(internal::digest::Digest::FromBytes(config).Encoded());
}

// The history goes out as its original v1Compatibility strings. ExtractedV1Compatibility is not
// written, so a change made only there would not reach the document.
Value Schema1::ToJSON() const {
  Value o = Value::object();
  o["name"] = Name;
  o["tag"] = Tag;
  o["architecture"] = Architecture;
  Value layers = Value::array();
  for (const auto& l : FSLayers) {
    Value e = Value::object();
    e["blobSum"] = l.BlobSum;
    layers.push_back(std::move(e));
  }
  o["fsLayers"] = std::move(layers);
  Value history = Value::array();
  for (const auto& h : History) {
    Value e = Value::object();
    e["v1Compatibility"] = h.V1Compatibility;
    history.push_back(std::move(e));
  }
  o["history"] = std::move(history);
  o["schemaVersion"] = SchemaVersion;
  return o;
}

Result<std::string> Schema1::Serialize() const { return AddDummyV2S1Signature(internal::json::Marshal(ToJSON())); }

// Starts from the newest history entry, removes what belongs to a single v1 layer and adds rootfs
// and history for the whole image. diffIDs go into rootfs in the order given.
Result<std::string> Schema1::ToSchema2Config(const std::vector<internal::digest::Digest>& diffIDs) const {
  if (History.empty()) return Error("image has no layers", ErrorKind::InvalidArgument);
  std::string config = History[0].V1Compatibility;
  auto s1 = Schema2V1ImageFromJSON(config);
  if (!s1) return Errorf("decoding configuration: %w", s1.error());
  // "1.8.2" is rewritten, "1.10.0" is not, and a configuration without a version is left alone.
  // Rewriting keeps only what Schema2V1Image and its encoder carry.
  if (!s1->DockerVersion.empty() && compareVersions(s1->DockerVersion, "1.8.3") < 0) {
    // Engines before 1.8.3 wrote configurations that later ones misread;
    // writing the parsed record back gives the form they all understand.
    auto rewritten = manifest::ToJSON(*s1);
    if (!rewritten) return Errorf("re-encoding compat image config %s: %w", gofmt::Quote(config), rewritten.error());
    config = internal::json::Marshal(*rewritten);
  }

  std::vector<Schema2History> history;
  history.reserve(ExtractedV1Compatibility.size());
  // The entries run from newest to oldest, and inserting each at the front turns them round:
  // schema 2 histories start with the oldest step.
  for (const auto& c : ExtractedV1Compatibility) {
    history.insert(history.begin(), Schema2History{
                                        .Created = c.Created,
                                        .Author = c.Author,
                                        .CreatedBy = joinBlanks(c.ContainerConfig.Cmd),
                                        .Comment = c.Comment,
                                        .EmptyLayer = c.ThrowAway,
                                    });
  }

  // Editing the raw object keeps members that no struct here models. Its values are JSON texts,
  // which is why the new members are marshalled before they are stored.
  auto raw = codec::ParseRawObject(config);
  if (!raw) return Errorf("re-decoding compat image config %s: %w", gofmt::Quote(config), raw.error());
  for (const char* member : {"id", "parent", "parent_id", "layer_id", "throwaway", "Size"}) raw->erase(member);

  Schema2RootFS rootfs{.Type = "layers"};
  for (const auto& d : diffIDs) rootfs.DiffIDs.push_back(d.String());
  (*raw)["rootfs"] = internal::json::Marshal(manifest::ToJSON(rootfs));
  Value historyJSON = Value::array();
  for (const auto& h : history) {
    auto item = manifest::ToJSON(h);
    if (!item) return Errorf("error encoding history information %s: %v", gofmt::Quote(config), item.error());
    historyJSON.push_back(std::move(*item));
  }
  (*raw)["history"] = internal::json::Marshal(historyJSON);
  return codec::MarshalRawObject(*raw);
}

// Decodes each v1Compatibility string into the parallel list that the other methods use. The
// results are collected in a local vector, so a bad entry leaves ExtractedV1Compatibility
// unchanged.
Result<> Schema1::parseHistory() {
  if (History.size() != FSLayers.size())
    return Error("length of history not equal to number of layers", ErrorKind::InvalidArgument);
  // Reached with an empty history only if FSLayers is empty too, since the lengths are equal by
  // now.
  if (History.empty()) return Error("no FSLayers in manifest", ErrorKind::InvalidArgument);
  std::vector<Schema1V1Compatibility> extracted(History.size());
  for (size_t i = 0; i < History.size(); i++) {
    auto parsed = codec::DecodeDocument<Schema1V1Compatibility>(History[i].V1Compatibility);
    if (!parsed) return Errorf("parsing v2s1 history entry %d: %w", i, parsed.error());
    extracted[i] = std::move(*parsed);
  }
  ExtractedV1Compatibility = std::move(extracted);
  return Ok();
}

// Checks that the entries form one chain from newest to base and merges neighbours with the same
// ID. It needs the lists from parseHistory, and may shorten all three.
Result<> Schema1::fixManifestLayers() {
  std::vector<Schema1V1Compatibility>& e = ExtractedV1Compatibility;
  if (e.empty() || e.size() != FSLayers.size() || e.size() != History.size())
    return Error("length of history not equal to number of layers", ErrorKind::InvalidArgument);
  for (const auto& c : e)
    if (!isV1ID(c.ID)) return Errorf("image ID %q is invalid", c.ID).WithKind(ErrorKind::InvalidArgument);
  // The last entry is the base layer, so nothing may come before it.
  if (!e.back().Parent.empty())
    return Error("Invalid parent ID in the base layer of the image", ErrorKind::InvalidArgument);
  // IDs in the order A, A, B pass, since the repeat is adjacent; A, B, A is refused. last points
  // into e, which this loop must therefore not modify.
  std::set<std::string> seen;
  const std::string* last = nullptr;
  for (const auto& c : e) {
    // Directly repeated IDs are collapsed below; any other repeat is invalid.
    if ((last == nullptr || *last != c.ID) && seen.contains(c.ID))
      return Errorf("ID %+v appears multiple times in manifest", c.ID).WithKind(ErrorKind::InvalidArgument);
    last = &c.ID;
    seen.insert(c.ID);
  }
  // Runs from the second oldest entry to the newest. For IDs C, B, B, A: i = 2 requires parent A,
  // i = 1 finds the repeat and erases it, and i = 0 compares C's parent with the remaining B.
  // Erasing at i shifts only entries already visited, so i + 1 is still the next older one.
  for (size_t i = e.size() - 1; i-- > 0;) {
    if (e[i].ID == e[i + 1].ID) {
      // All three lists lose the same index to stay parallel. The newer of the two entries goes
      // and the older stays.
      FSLayers.erase(FSLayers.begin() + static_cast<std::ptrdiff_t>(i));
      History.erase(History.begin() + static_cast<std::ptrdiff_t>(i));
      e.erase(e.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (e[i].Parent != e[i + 1].ID) {
      return Errorf("Invalid parent ID. Expected %v, got %v", e[i + 1].ID, e[i].Parent)
          .WithKind(ErrorKind::InvalidArgument);
    }
  }
  return Ok();
}

// The steps depend on each other: the version is checked before the history is interpreted, and
// parseHistory must fill the extracted records before fixManifestLayers can compare their IDs.
Result<Schema1> Schema1FromManifest(std::string_view manifest) {
  ASSIGN_OR_RETURN(Value doc, codec::ParseDocument(manifest));
  Schema1 s;
  ASSIGN_OR_RETURN(bool present, codec::ExpectObject(doc, "", "Schema1"));
  if (present) {
    constexpr std::string_view r = "Schema1";
    RETURN_IF_ERROR(Field(doc, r, "name", s.Name));
    RETURN_IF_ERROR(Field(doc, r, "tag", s.Tag));
    RETURN_IF_ERROR(Field(doc, r, "architecture", s.Architecture));
    RETURN_IF_ERROR(Field(doc, r, "fsLayers", s.FSLayers));
    RETURN_IF_ERROR(Field(doc, r, "history", s.History));
    RETURN_IF_ERROR(Field(doc, r, "schemaVersion", s.SchemaVersion));
  }
  if (s.SchemaVersion != 1)
    return Errorf("unsupported schema version %d", s.SchemaVersion).WithKind(ErrorKind::Unsupported);
  // fsLayers and history are the format-specific members that a schema 1 document may have.
  RETURN_IF_ERROR(im::ValidateUnambiguousManifestFormat(manifest, DockerV2Schema1SignedMediaType,
                                                        im::AllowedFieldFSLayers | im::AllowedFieldHistory));
  RETURN_IF_ERROR(s.parseHistory());
  RETURN_IF_ERROR(s.fixManifestLayers());
  // Runs after the collapse, so only the digests of layers that remain are checked.
  for (const auto& l : s.FSLayers) RETURN_IF_ERROR(im::ValidateManifestDigest(l.BlobSum, "fsLayers"));
  return s;
}

// Checks only that both lists are non-empty, equally long and decodable; IDs and parents are not
// examined and repeats are not merged. A null ref leaves Name and Tag unset.
Result<Schema1> Schema1FromComponents(const docker::reference::Named* ref, const std::vector<Schema1FSLayers>& fsLayers,
                                      const std::vector<Schema1History>& history, std::string_view architecture) {
  Schema1 s;
  if (ref != nullptr) {
    s.Name = docker::reference::Path(*ref);
    // The cast gives null for a reference without a tag, and Tag then stays as it was.
    if (const auto* tagged = dynamic_cast<const docker::reference::Tagged*>(ref)) s.Tag = tagged->Tag();
  }
  s.Architecture = std::string(architecture);
  s.FSLayers = fsLayers;
  s.History = history;
  s.SchemaVersion = 1;
  RETURN_IF_ERROR(s.parseHistory());
  return s;
}

}  // namespace imgferry::manifest
