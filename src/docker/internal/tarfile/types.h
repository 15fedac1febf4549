// The records of the Docker archive format shared by its reader and writer:
// one ManifestItem per image in "manifest.json", and the names of the
// well-known entries.
//
// Plain values; safe to share once built.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/json/json.h"
#include "internal/manifest/docker_schema2_list.h"

namespace imgferry::docker::internal::tarfile {

// The module works with the program-wide internal modules a lot; inside
// docker::internal the bare name "internal" means this namespace's parent.
namespace io = ::imgferry::internal::io;

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kLegacyLayerFileName = "layer.tar";
inline constexpr std::string_view kLegacyConfigFileName = "json";
inline constexpr std::string_view kLegacyVersionFileName = "VERSION";
inline constexpr std::string_view kLegacyRepositoriesFileName = "repositories";

// The most "manifest.json" may hold.
inline constexpr size_t kMaxManifestFileSize = 1 << 20;

// One image of an archive.
struct ManifestItem {
  std::string Config;                 // path of the configuration entry
  std::vector<std::string> RepoTags;  // full names with ":" and the tag
  std::vector<std::string> Layers;    // paths of the layer entries, base first
  std::string Parent;                 // omitted from JSON when empty
  std::map<std::string, ::imgferry::internal::manifest::Schema2Descriptor>
      LayerSources;  // omitted when empty

  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

// "manifest.json" as written: compact, members in the order above.
std::string MarshalManifest(const std::vector<ManifestItem>& items);

// Parses "manifest.json". Unknown members are ignored, as other writers may
// add their own.
Result<std::vector<ManifestItem>> ParseManifest(std::string_view bytes);

}  // namespace imgferry::docker::internal::tarfile
