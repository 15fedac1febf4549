// Parses arbitrary bytes as every manifest and list format (manifests come
// from registries and archives) and drives what the copy and inspect paths
// do with a parsed one: layer and config queries, inspection, image IDs,
// layer edits, serialisation (which must parse again), list instance
// choice and list conversion.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manifest/list.h"
#include "manifest/manifest.h"

namespace manifest = imgferry::manifest;
namespace imanifest = imgferry::internal::manifest;
namespace digest = imgferry::internal::digest;
namespace types = imgferry::types;
using imgferry::Result;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "manifest_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

const std::string_view kSingleTypes[] = {
    manifest::DockerV2Schema1MediaType, manifest::DockerV2Schema1SignedMediaType,
    manifest::DockerV2Schema2MediaType, manifest::MediaTypeImageManifest, ""};
const std::string_view kListTypes[] = {manifest::DockerV2ListMediaType, manifest::MediaTypeImageIndex};

constexpr std::string_view kConfig =
    R"({"architecture":"amd64","os":"linux","created":"2023-01-02T03:04:05Z","config":{"Labels":{"a":"b"},)"
    R"("Env":["A=1"]},"rootfs":{"type":"layers","diff_ids":[]},"history":[{"created_by":"x"}]})";

void single(std::string_view input, std::string_view mediaType) {
  auto m = manifest::FromBlob(input, mediaType);
  if (!m.ok()) return;
  check(*m != nullptr, "null manifest without an error", input);
  types::BlobInfo config = (*m)->ConfigInfo();
  std::vector<manifest::LayerInfo> layers = (*m)->LayerInfos();
  (void)(*m)->Inspect([](const types::BlobInfo&) -> Result<std::string> { return std::string(kConfig); });
  (void)(*m)->Inspect([](const types::BlobInfo&) -> Result<std::string> { return imgferry::Error("no config"); });
  std::vector<digest::Digest> diffIDs;
  for (size_t i = 0; i < layers.size() && i < 64; ++i) diffIDs.push_back(digest::Digest::FromBytes(std::to_string(i)));
  (void)(*m)->ImageID(diffIDs);
  for (const auto& l : layers) (void)(*m)->CanChangeLayerCompression(l.MediaType);

  auto bytes = (*m)->Serialize();
  if (bytes.ok()) {
    auto again = manifest::FromBlob(*bytes, mediaType);
    check(again.ok(), "a serialised manifest does not parse", input);
    check((*again)->LayerInfos().size() == layers.size(), "serialising changed the layer count", input);
  }

  // Layer edits as the copy engine makes them: the same layers, then the
  // same layers recompressed.
  std::vector<types::BlobInfo> infos(layers.begin(), layers.end());
  if (auto r = (*m)->UpdateLayerInfos(infos); r.ok()) (void)(*m)->Serialize();
  for (auto& i : infos) i.CompressionOperation = types::DecompressLayer;
  if (auto r = (*m)->UpdateLayerInfos(infos); r.ok()) (void)(*m)->Serialize();
  // A count mismatch must fail cleanly.
  if (infos.empty())
    infos.emplace_back();
  else
    infos.pop_back();
  (void)(*m)->UpdateLayerInfos(infos);
  (void)config;
}

void list(std::string_view input, std::string_view mediaType) {
  auto l = imanifest::ListFromBlob(input, mediaType);
  if (!l.ok()) return;
  check(*l != nullptr, "null list without an error", input);
  std::vector<digest::Digest> instances = (*l)->Instances();
  for (size_t i = 0; i < instances.size() && i < 16; ++i) (void)(*l)->Instance(instances[i]);
  (void)(*l)->ChooseInstance(nullptr);
  types::SystemContext sys;
  sys.ArchitectureChoice = "arm64";
  sys.OSChoice = "linux";
  sys.VariantChoice = "v8";
  (void)(*l)->ChooseInstance(&sys);
  (void)(*l)->ChooseInstanceByCompression(&sys, types::OptionalBoolNo);
  (void)(*l)->ChooseInstanceByCompression(nullptr, types::OptionalBoolYes);
  auto bytes = (*l)->Serialize();
  if (bytes.ok()) {
    auto again = imanifest::ListFromBlob(*bytes, mediaType);
    check(again.ok(), "a serialised list does not parse", input);
    check((*again)->Instances() == instances, "serialising changed the instances", input);
  }
  for (auto t : kListTypes) {
    auto c = (*l)->ConvertToMIMEType(t);
    if (c.ok()) (void)(*c)->Serialize();
  }
  auto clone = (*l)->Clone();
  std::vector<imanifest::ListUpdate> updates;
  for (const auto& d : instances) {
    imanifest::ListUpdate u;
    u.Digest = d;
    u.Size = 1;
    u.MediaType = std::string(manifest::MediaTypeImageManifest);
    updates.push_back(u);
  }
  (void)clone->UpdateInstances(updates);
  (void)clone->Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string guessed = manifest::GuessMIMEType(input);
  (void)manifest::Digest(input);
  single(input, guessed);
  list(input, guessed);
  // The first byte picks one more type to try, so every parser sees every
  // input shape without running all of them each time.
  if (size > 0) {
    uint8_t pick = data[0] % 7;
    if (pick < 5)
      single(input, kSingleTypes[pick]);
    else
      list(input, kListTypes[pick - 5]);
  }
  return 0;
}
