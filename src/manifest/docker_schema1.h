// The Docker schema 1 image manifest. It embeds its image's name and tag,
// lists layers newest first, and carries the image configuration as a JSON
// text per history entry. It is always written signed (with a throw-away
// key), because registries that accept schema 1 want the signed form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/json/json_fwd.h"
#include "internal/manifest/time.h"
#include "manifest/manifest.h"

namespace imgferry::manifest {

struct Schema1FSLayers {
  std::string BlobSum;
  friend bool operator==(const Schema1FSLayers&, const Schema1FSLayers&) = default;
};

struct Schema1History {
  std::string V1Compatibility;
  friend bool operator==(const Schema1History&, const Schema1History&) = default;
};

// What the system reads of a history entry's v1Compatibility text.
struct Schema1V1Compatibility {
  std::string ID;
  std::string Parent;
  std::string Comment;
  internal::manifest::Time Created;
  struct {
    std::optional<std::vector<std::string>> Cmd;
  } ContainerConfig;
  std::string Author;
  bool ThrowAway = false;
};

Result<> DecodeJSON(const internal::json::Value& v, Schema1FSLayers& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema1History& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema1V1Compatibility& out, std::string_view where);
// The compact form written into history entries: "id", "parent" (if any),
// "comment" (if any), "created", "container_config" {"Cmd"}, "author" (if
// any), "throwaway" (if true).
Result<internal::json::Value> ToJSON(const Schema1V1Compatibility& c);

class Schema1 final : public Manifest {
 public:
  std::string Name;
  std::string Tag;
  std::string Architecture;
  std::vector<Schema1FSLayers> FSLayers;  // newest first
  std::vector<Schema1History> History;    // parallel to FSLayers
  int SchemaVersion = 0;
  // The parsed History texts (not serialised).
  std::vector<Schema1V1Compatibility> ExtractedV1Compatibility;

  Schema1() = default;
  Schema1(const Schema1&) = default;
  Schema1& operator=(const Schema1&) = default;

  // Empty: schema 1 has no configuration blob.
  types::BlobInfo ConfigInfo() const override;
  // Oldest first; sizes unknown (-1); EmptyLayer from "throwaway".
  std::vector<LayerInfo> LayerInfos() const override;
  // Errors: "Error preparing updated manifest: layer count changed from %d
  // to %d", "encryption change (for layer %q) is not supported in schema1
  // manifests".
  Result<> UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) override;
  Result<types::ImageInspectInfo> Inspect(const ConfigGetter& configGetter) const override;
  // Hex of the SHA-256 of ToSchema2Config(diffIDs).
  Result<std::string> ImageID(const std::vector<internal::digest::Digest>& diffIDs) const override;
  // Compact JSON, signed with a throw-away key.
  Result<std::string> Serialize() const override;
  bool CanChangeLayerCompression(std::string_view) const override { return true; }

  // A schema 2 configuration built from the history, with the given layer
  // diff IDs.
  Result<std::string> ToSchema2Config(const std::vector<internal::digest::Digest>& diffIDs) const;

  // The unsigned JSON form.
  internal::json::Value ToJSON() const;

  // Parses every history text into ExtractedV1Compatibility, after checking
  // that there are layers and one history entry per layer.
  Result<> parseHistory();
  // Checks the layer IDs and drops directly repeated entries.
  Result<> fixManifestLayers();
};

// Parses a schema 1 manifest, signed or not; see the format's checks above.
Result<Schema1> Schema1FromManifest(std::string_view manifest);

// A manifest for ref (its repository path and tag; both empty when ref is
// null) with the given layers, history and architecture.
Result<Schema1> Schema1FromComponents(const docker::reference::Named* ref, const std::vector<Schema1FSLayers>& fsLayers,
                                      const std::vector<Schema1History>& history, std::string_view architecture);

}  // namespace imgferry::manifest
