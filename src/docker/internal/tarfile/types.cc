/*
 * Converts between ManifestItem values and the JSON text of "manifest.json". Writing builds an
 * ordered JSON tree and serializes it; reading parses the text, then checks the type of each known
 * member before copying it out. The two directions treat absence alike: a missing or null member
 * reads as an empty value, and the optional members are left out again when empty. The first
 * malformed item fails the whole parse, so a caller gets no partial list.
 */
#include "docker/internal/tarfile/types.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace json = ::imgferry::internal::json;
namespace manifest = ::imgferry::internal::manifest;

Result<std::string> stringMember(const json::Value& o, const char* key, std::string_view where) {
  auto it = o.find(key);
  // A missing member and an explicit null both become "", so callers cannot tell them from a
  // member that is really empty.
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Errorf("%s: member %q is not a string", where, key).WithKind(ErrorKind::Syntax);
  return it->get<std::string>();
}

Result<std::vector<std::string>> stringListMember(const json::Value& o, const char* key,
                                                  std::string_view where) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) return Errorf("%s: member %q is not a list", where, key).WithKind(ErrorKind::Syntax);
  for (const auto& e : *it) {
    // One wrong element rejects the list: ["a", 1] is a Syntax error, not a list holding just "a".
    if (!e.is_string())
      return Errorf("%s: member %q holds a non-string", where, key).WithKind(ErrorKind::Syntax);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string MarshalManifest(const std::vector<ManifestItem>& items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) {
    json::Value o = json::Value::object();
    o["Config"] = item.Config;
    json::Value tags = json::Value::array();
    for (const auto& t : item.RepoTags) tags.push_back(t);
    // Written even without tags, as [], unlike Parent and LayerSources, which vanish when empty.
    o["RepoTags"] = std::move(tags);
    json::Value layers = json::Value::array();
    for (const auto& l : item.Layers) layers.push_back(l);
    o["Layers"] = std::move(layers);
    if (!item.Parent.empty()) o["Parent"] = item.Parent;
    if (!item.LayerSources.empty()) {
      json::Value sources = json::Value::object();
      for (const auto& [d, desc] : item.LayerSources) sources[d] = manifest::ToJSON(desc);
      o["LayerSources"] = std::move(sources);
    }
    list.push_back(std::move(o));
  }
  return json::Marshal(list);
}

Result<std::vector<ManifestItem>> ParseManifest(std::string_view bytes) {
  ASSIGN_OR_RETURN(json::Value v, json::Parse(bytes));
  std::vector<ManifestItem> items;
  // The JSON text null means no images and gives an empty list; any other non-array is an error.
  if (v.is_null()) return items;
  if (!v.is_array()) return Error("manifest.json is not a list", ErrorKind::Syntax);
  for (size_t i = 0; i < v.size(); ++i) {
    const json::Value& o = v[i];
    // Zero-based position used in error texts, so a fault in the second image is reported as "item
    // 1".
    std::string where = "item " + std::to_string(i);
    if (!o.is_object()) return Error(where + " is not an object", ErrorKind::Syntax);
    ManifestItem item;
    ASSIGN_OR_RETURN(item.Config, stringMember(o, "Config", where));
    ASSIGN_OR_RETURN(item.RepoTags, stringListMember(o, "RepoTags", where));
    ASSIGN_OR_RETURN(item.Layers, stringListMember(o, "Layers", where));
    ASSIGN_OR_RETURN(item.Parent, stringMember(o, "Parent", where));
    if (auto it = o.find("LayerSources"); it != o.end() && !it->is_null()) {
      if (!it->is_object())
        return Error(where + ": member \"LayerSources\" is not an object", ErrorKind::Syntax);
      for (auto s = it->begin(); s != it->end(); ++s) {
        // A fresh descriptor for each entry keeps fields of one source from carrying over into the
        // next.
        manifest::Schema2Descriptor d;
        RETURN_IF_ERROR(manifest::DecodeJSON(s.value(), d, where + " LayerSources"));
        item.LayerSources[s.key()] = std::move(d);
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace imgferry::docker::internal::tarfile
