/*
 * Builds the metadata of a Docker archive while its tar stream is being written. Legacy per-layer
 * directories go out at once, whereas manifest items and name-to-tag tables collect in memory,
 * because their entries can be written only when all images are known. Close turns that state into
 * the two index entries and then ends the stream. The *Locked methods share this state and expect
 * the caller to hold the lock; Close takes the lock itself, so calling it with the lock held would
 * deadlock.
 */
#include "docker/internal/tarfile/writer.h"

#include <algorithm>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/log/log.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace json = ::imgferry::internal::json;
namespace log = ::imgferry::internal::log;
namespace manifestlib = ::imgferry::internal::manifest;
using ::imgferry::internal::digest::Digest;

// Members of the image configuration that the legacy top layer repeats.
constexpr const char* kLegacyTopLayerMembers[] = {
    "architecture", "config", "container", "container_config", "created", "docker_version", "os",
};

// The object with its members sorted by key (nlohmann's ordered form keeps
// insertion order), as the legacy IDs are computed over sorted JSON.
json::Value sortedObject(const std::map<std::string, json::Value>& members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

// The digest is validated before its encoded part becomes an entry name. The algorithm prefix is
// dropped, so "sha256:ab..." gives "ab....json"; layerPath differs only in the suffix.
Result<std::string> Writer::configPath(const Digest& d) {
  RETURN_IF_ERROR(::imgferry::internal::digest::Validate(d.String()));
  return std::string(d.Encoded()) + ".json";
}

Result<std::string> Writer::layerPath(const Digest& d) {
  RETURN_IF_ERROR(::imgferry::internal::digest::Validate(d.String()));
  return std::string(d.Encoded()) + ".tar";
}

// The send and metadata methods do not call this themselves, so a caller should check it after
// taking the lock and before writing.
Result<> Writer::ensureUsableLocked() const {
  if (closed_)
    return Error("Internal error: trying to use an already closed tarfile.Writer", ErrorKind::Internal);
  return Ok();
}

std::optional<int64_t> Writer::blobSizeLocked(const Digest& d) const {
  auto it = blobs_.find(d);
  // An empty optional means the blob is unknown, which keeps it distinct from a recorded size of
  // 0.
  if (it == blobs_.end()) return std::nullopt;
  return it->second;
}

void Writer::recordBlobLocked(const Digest& d, int64_t size) { blobs_[d] = size; }

Result<> Writer::sendFileLocked(const Context& ctx, const std::string& path, int64_t size,
                                io::Reader& stream) {
  log::Debugf("Sending as tar file %s", path);
  return tar_.WriteFile(ctx, path, size, stream);
}

Result<> Writer::sendBytesLocked(const std::string& path, std::string_view bytes) {
  log::Debugf("Sending as tar file %s", path);
  return tar_.WriteBytes(path, bytes);
}

Result<> Writer::sendSymlinkLocked(const std::string& path, const std::string& target) {
  log::Debugf("Sending as tar link %s -> %s", path, target);
  return tar_.WriteSymlink(path, target);
}

Result<> Writer::ensureSingleLegacyLayerLocked(const std::string& layerID, const Digest& layerDigest,
                                               const std::string& configBytes) {
  // Images with the same lower layers arrive at the same IDs, so a directory already in the
  // archive is not written twice.
  if (legacyLayers_.contains(layerID)) return Ok();
  // Old readers find the layer through the legacy directory; the data itself
  // is only in the digest-named entry.
  ASSIGN_OR_RETURN(std::string target, layerPath(layerDigest));
  // The link sits one directory down, hence the "../": "<layerID>/layer.tar" points to
  // "../<hex>.tar" at the archive root.
  if (auto r = sendSymlinkLocked(layerID + "/" + std::string(kLegacyLayerFileName), "../" + target); !r)
    return Errorf("creating layer symbolic link: %w", r.error());
  if (auto r = sendBytesLocked(layerID + "/" + std::string(kLegacyVersionFileName), "1.0"); !r)
    return Errorf("writing VERSION file: %w", r.error());
  if (auto r = sendBytesLocked(layerID + "/" + std::string(kLegacyConfigFileName), configBytes); !r)
    return Errorf("writing config json file: %w", r.error());
  // Recorded only after all three entries were written, so an ID in the set stands for a complete
  // directory.
  legacyLayers_.insert(layerID);
  return Ok();
}

Result<> Writer::writeLegacyMetadataLocked(
    const std::vector<manifestlib::Schema2Descriptor>& layers, std::string_view configBytes,
    const std::vector<std::shared_ptr<const reference::NamedTagged>>& repoTags) {
  auto config = json::Parse(configBytes);
  if (!config) return Errorf("unmarshaling config: %w", config.error());
  if (!config->is_object())
    return Errorf("unmarshaling config: %w",
                  Error("the configuration is not a JSON object", ErrorKind::Syntax));

  std::string lastLayerID;
  std::string chainID;
  for (size_t i = 0; i < layers.size(); ++i) {
    ASSIGN_OR_RETURN(Digest layerDigest, Digest::Parse(layers[i].Digest));
    // Each chain value covers every layer beneath it. For layers A, B, C the values are A, then
    // H("A B"), then H("<second value> C"), so the same layer on a different base gets a different
    // value.
    chainID =
        i == 0 ? layerDigest.String() : Digest::FromBytes(chainID + " " + layerDigest.String()).String();

    std::map<std::string, json::Value> members;
    if (!lastLayerID.empty()) members["parent"] = lastLayerID;
    // Only the top layer carries the image's settings, so two images with equal layers but
    // different settings differ in their last ID alone. Members the configuration lacks are stored
    // as null, which keeps all seven keys in the hashed JSON.
    if (i == layers.size() - 1) {
      for (const char* key : kLegacyTopLayerMembers) {
        auto it = config->find(key);
        members[key] = it == config->end() ? json::Value(nullptr) : *it;
      }
    }
    // The ID is a hash of this JSON, so the JSON cannot contain the ID yet. The chain value stands
    // in as "layer_id" for hashing, then is swapped for "id" before the text is written. Changing
    // the members or their order changes the IDs.
    members["layer_id"] = chainID;
    std::string layerID(Digest::FromBytes(json::Marshal(sortedObject(members))).Encoded());
    members.erase("layer_id");
    members["id"] = layerID;
    std::string layerConfig = json::Marshal(sortedObject(members));

    RETURN_IF_ERROR(ensureSingleLegacyLayerLocked(layerID, layerDigest, layerConfig));
    lastLayerID = layerID;
  }
  // Tags point to the top layer's ID and are set only after every directory was written. A later
  // image with the same name and tag replaces the earlier entry.
  for (const auto& tag : repoTags) repositories_[tag->Name()][tag->Tag()] = lastLayerID;
  return Ok();
}

Result<> Writer::ensureManifestItemLocked(
    const std::vector<manifestlib::Schema2Descriptor>& layers, const Digest& configDigest,
    const std::vector<std::shared_ptr<const reference::NamedTagged>>& repoTags) {
  // The wanted item is completed before manifest_ is touched, so a bad digest leaves the collected
  // items unchanged.
  ManifestItem want;
  ASSIGN_OR_RETURN(want.Config, configPath(configDigest));
  for (const auto& l : layers) {
    ASSIGN_OR_RETURN(Digest d, Digest::Parse(l.Digest));
    ASSIGN_OR_RETURN(std::string p, layerPath(d));
    want.Layers.push_back(std::move(p));
  }
  ManifestItem* item = nullptr;
  // The same configuration may be added again, for instance under another tag. It then reuses the
  // existing item, provided that the config path and the layer list in order are identical.
  if (auto it = manifestByConfig_.find(configDigest); it != manifestByConfig_.end()) {
    item = &manifest_[it->second];
    if (item->Config != want.Config)
      return Errorf("Internal error: Trying to reuse ManifestItem values with configs %#v vs. %#v",
                    item->Config, want.Config)
          .WithKind(ErrorKind::Internal);
    if (item->Layers != want.Layers)
      return Errorf("Internal error: Trying to reuse ManifestItem values with layers %#v vs. %#v",
                    item->Layers, want.Layers)
          .WithKind(ErrorKind::Internal);
  } else {
    manifest_.push_back(std::move(want));
    // An index is kept rather than a pointer because a growing vector moves its items; the first
    // image gets 0. The local pointer below is fine, as nothing is appended after it is taken.
    manifestByConfig_[configDigest] = manifest_.size() - 1;
    item = &manifest_.back();
  }
  for (const auto& tag : repoTags) {
    // The full name with its domain: that is what readers compare.
    std::string text = tag->String();
    // Skips tags already listed while keeping the order in which they were first added.
    if (std::find(item->RepoTags.begin(), item->RepoTags.end(), text) == item->RepoTags.end())
      item->RepoTags.push_back(std::move(text));
  }
  return Ok();
}

Result<> Writer::Close() {
  auto l = lock();
  RETURN_IF_ERROR(ensureUsableLocked());
  // Closed from here on, even when a write below fails: a second attempt
  // would only append to a broken stream.
  closed_ = true;
  RETURN_IF_ERROR(sendBytesLocked(std::string(kManifestFileName), MarshalManifest(manifest_)));
  std::string repositories;
  // JSON exceptions are turned into an ordinary error result here, so they do not escape to the
  // caller.
  try {
    json::Value repos = json::Value::object();
    for (const auto& [name, tags] : repositories_) {
      json::Value t = json::Value::object();
      for (const auto& [tag, id] : tags) t[tag] = id;
      repos[name] = std::move(t);
    }
    repositories = json::Marshal(repos);
  } catch (const std::exception& e) {
    return Errorf("marshaling repositories: %w", Error(e.what(), ErrorKind::Internal));
  }
  if (auto r = sendBytesLocked(std::string(kLegacyRepositoriesFileName), repositories); !r)
    return Errorf("writing config json file: %w", r.error());
  // The stream is ended only after both index entries succeeded; an earlier failure returns
  // without reaching this call.
  return tar_.Close();
}

}  // namespace imgferry::docker::internal::tarfile
