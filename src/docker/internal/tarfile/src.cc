/*
 * Serves one image from a Docker archive as if it came from a registry, with a schema 2 manifest
 * built on request. The first GetManifest or GetBlob call runs load, which picks the manifest
 * item, reads the configuration, pairs layer paths with diff IDs and finds the layer sizes.
 * GetManifest describes those blobs, and GetBlob looks up a digest in the same data and streams
 * the entry, decompressed if necessary. Mutex mu_ guards the loaded state and the generated
 * manifest.
 */
#include "docker/internal/tarfile/src.h"

#include "internal/manifest/manifest.h"
#include "manifest/docker_schema2.h"
#include "pkg/compression/compression.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace compression = ::imgferry::pkg::compression;
namespace manifestlib = ::imgferry::internal::manifest;
using ::imgferry::internal::digest::Digest;

// The current entry of a scan, borrowed.
class scannerData final : public io::Reader {
 public:
  // Holds only a reference, so the scanner must outlive this object and must not move to another
  // entry while it is being read.
  explicit scannerData(tarScanner& s) : s_(s) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return s_.Read(buf); }

 private:
  tarScanner& s_;
};

// The size the blob will have when served: the entry's own size, or, for
// an entry stored compressed, the size of its decompressed content.
Result<int64_t> servedSize(tarScanner& s, const tarHeader& h) {
  scannerData data(s);
  auto detected = compression::DetectCompressionFormat(data);
  if (!detected) return Errorf("auto-decompressing %s to determine its size: %w", h.name, detected.error());
  if (detected->Format == nullptr) return h.size;
  auto unpacked = detected->Decompressor(std::move(detected->Stream));
  if (!unpacked) return Errorf("auto-decompressing %s to determine its size: %w", h.name, unpacked.error());
  // The tar header gives only the compressed size, so the content is unpacked through one fixed
  // buffer and counted. An entry of 3,000 bytes that unpacks to 10,240 yields 10,240.
  std::vector<std::byte> buf(io::kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    auto n = (*unpacked)->Read(buf);
    if (!n) return Errorf("reading %s to find its size: %w", h.name, n.error());
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace

// The base NoGetBlobAt is initialised before the members, so it can still use *imageRef; the
// pointer is moved into imageRef_ only afterwards.
Source::Source(std::shared_ptr<const types::ImageReference> imageRef, std::shared_ptr<Reader> archive,
               bool closeArchive, std::shared_ptr<const reference::NamedTagged> ref, int sourceIndex)
    : PropertyMethods({.HasThreadSafeGetBlob = true}),
      NoGetBlobAt(*imageRef),
      imageRef_(std::move(imageRef)),
      archive_(std::move(archive)),
      closeArchive_(closeArchive),
      ref_(std::move(ref)),
      sourceIndex_(sourceIndex) {}

Result<> Source::Close() {
  // A reader shared with other sources is left open; closeArchive_ says whether closing it falls
  // to this source.
  if (closeArchive_ && archive_) return archive_->Close();
  return Ok();
}

Result<const Source::loaded*> Source::ensureLoaded() {
  std::lock_guard lock(mu_);
  // The result is kept whether it is a success or an error, so a failed load is not tried again
  // and later calls return the same error. The pointer returned on success refers into loaded_ and
  // stays valid after the lock is released.
  if (!loaded_) loaded_ = load();
  if (!loaded_->has_value()) return loaded_->error();
  return &loaded_->value();
}

Result<Source::loaded> Source::load() {
  ASSIGN_OR_RETURN(auto chosen, archive_->ChooseManifestItem(ref_.get(), sourceIndex_));
  const ManifestItem& item = *chosen.first;
  loaded l;
  ASSIGN_OR_RETURN(l.configBytes, archive_->readTarComponent(item.Config, manifestlib::MaxConfigBodySize));
  auto parsed = manifest::Schema2ImageFromJSON(l.configBytes);
  if (!parsed) return Errorf("decoding tar config %s: %w", item.Config, parsed.error());
  if (!parsed->RootFS) return Errorf("Invalid image config (rootFS is not set): %s", item.Config);
  const auto& diffIDs = parsed->RootFS->DiffIDs;
  // Layers and diff IDs are paired by position below, so differing counts would leave some without
  // a partner.
  if (item.Layers.size() != diffIDs.size())
    return Errorf("Inconsistent layer count: %d in manifest, %d in config", item.Layers.size(),
                  diffIDs.size());

  std::map<std::string, Digest> pathToDiffID;
  for (size_t i = 0; i < diffIDs.size(); ++i) {
    // Diff IDs name the blobs this source serves; they must be digests.
    auto d = Digest::Parse(diffIDs[i]);
    if (!d)
      return Errorf("decoding tar config %s: invalid diff ID %q: %w", item.Config, diffIDs[i], d.error());
    l.diffIDs.push_back(*d);
    const std::string path = CleanArchivePath(item.Layers[i]);
    // A repeated path is fine as long as its diff ID is the same. Layers [a, b, a] with diff IDs
    // [X, Y, X] give three entries in diffIDs but two in pathToDiffID and knownLayers; [X, Y, Z]
    // fails, as one file cannot have two contents.
    if (auto it = pathToDiffID.find(path); it != pathToDiffID.end() && it->second != *d)
      return Errorf("Layer tarfile %s used for two different DiffID values", path);
    pathToDiffID.emplace(path, *d);
    // If two paths carry the same diff ID, the first one stays and is the one served.
    l.knownLayers.try_emplace(*d, layerInfo{path, -1});
  }

  std::map<std::string, int64_t> sizes;
  // The value -1 marks a size not yet found; 0 would not do, since an entry can really be empty.
  for (const auto& [path, d] : pathToDiffID) sizes.emplace(path, -1);
  RETURN_IF_ERROR(findLayerSizes(sizes));
  for (auto& [d, info] : l.knownLayers) info.size = sizes[info.path];

  // Computed from the bytes as read, so the digest in the manifest always matches the
  // configuration GetBlob serves, whatever the entry is called.
  l.configDigest = Digest::FromBytes(l.configBytes);
  return l;
}

// Fills sizes (keyed by layer path) in one scan of the archive, plus one
// more for layer paths that are symbolic links to entries seen before them.
Result<> Source::findLayerSizes(std::map<std::string, int64_t>& sizes) {
  std::map<std::string, std::vector<std::string>> viaLink;  // target -> layer paths
  {
    ASSIGN_OR_RETURN(auto s, tarScanner::Open(archive_->path()));
    for (;;) {
      ASSIGN_OR_RETURN(auto h, s->Next());
      if (!h) break;
      auto links = viaLink.find(h->name);
      auto it = sizes.find(h->name);
      // An entry matters if it is a layer path or the target of a layer link seen earlier. The
      // others are passed over without reading their data, which matters because sizing a
      // compressed entry means unpacking it.
      if (it == sizes.end() && links == viaLink.end()) continue;
      if (h->type == EntryType::Symlink) {
        // If layer "a/layer.tar" links to "b.tar", this stores viaLink["b.tar"] = ["a/layer.tar"],
        // and a later "b.tar" entry supplies the size. Only layer paths are stored, so a link
        // reached through another link is not followed.
        if (it != sizes.end()) viaLink[h->linkPath].push_back(h->name);
        continue;
      }
      if (h->type != EntryType::Regular) {
        if (it != sizes.end())
          return Errorf("Error reading tar archive component %s: not a regular file", h->name)
              .WithKind(ErrorKind::CorruptData);
        // A link target that is no regular file is passed over here; the layer keeps its -1 and
        // fails the final check.
        continue;
      }
      ASSIGN_OR_RETURN(int64_t size, servedSize(*s, *h));
      if (it != sizes.end()) it->second = size;
      if (links != viaLink.end()) {
        for (const auto& p : links->second) sizes[p] = size;
        // Erasing the resolved target leaves in viaLink only those whose entry was not met after
        // the link.
        viaLink.erase(links);
      }
    }
  }
  // Links whose targets came first in the archive.
  bool pending = false;
  for (const auto& [target, paths] : viaLink)
    for (const auto& p : paths)
      if (sizes[p] < 0) pending = true;
  // The second scan costs another pass over the file, so it runs only if some link is still
  // without a size.
  if (pending) {
    ASSIGN_OR_RETURN(auto s, tarScanner::Open(archive_->path()));
    for (;;) {
      ASSIGN_OR_RETURN(auto h, s->Next());
      if (!h) break;
      auto links = viaLink.find(h->name);
      if (links == viaLink.end() || h->type != EntryType::Regular) continue;
      ASSIGN_OR_RETURN(int64_t size, servedSize(*s, *h));
      for (const auto& p : links->second) sizes[p] = size;
    }
  }
  // Catches whatever neither scan could resolve: absent layer entries, links to nothing and links
  // to other links.
  for (const auto& [path, size] : sizes)
    if (size < 0) return Error("Some layer tarfiles are missing in the tarball", ErrorKind::CorruptData);
  return Ok();
}

Result<types::RawManifest> Source::GetManifest(const Context&, const std::optional<Digest>& instance) {
  if (instance)
    return Error("Manifest lists are not supported by \"docker-daemon:\"", ErrorKind::Unsupported);
  // ensureLoaded takes mu_ itself, so it has to return before the lock is taken below.
  ASSIGN_OR_RETURN(const loaded* l, ensureLoaded());
  std::lock_guard lock(mu_);
  if (!generatedManifest_) {
    manifestlib::Schema2Descriptor config{
        .MediaType = std::string(manifestlib::DockerV2Schema2ConfigMediaType),
        .Size = static_cast<int64_t>(l->configBytes.size()),
        .Digest = l->configDigest.String(),
    };
    std::vector<manifestlib::Schema2Descriptor> layers;
    // Goes through diffIDs, not knownLayers, to keep the layer order and the repeats: [X, Y, X]
    // produces three descriptors, two of them equal.
    for (const auto& d : l->diffIDs) {
      auto it = l->knownLayers.find(d);
      if (it == l->knownLayers.end())
        return Errorf("Internal inconsistency: Information about layer %s missing", d.String())
            .WithKind(ErrorKind::Internal);
      // The gzip type, although the blobs are served uncompressed: this is
      // the manifest that images read from these archives have always had.
      layers.push_back(manifestlib::Schema2Descriptor{
          .MediaType = std::string(manifestlib::DockerV2Schema2LayerMediaType),
          .Size = it->second.size,
          .Digest = d.String(),
      });
    }
    ASSIGN_OR_RETURN(std::string bytes, manifest::Schema2FromComponents(config, layers).Serialize());
    // Kept so that later calls return the same bytes, and with them the same manifest digest.
    generatedManifest_ = std::move(bytes);
  }
  return types::RawManifest{*generatedManifest_, std::string(manifestlib::DockerV2Schema2MediaType)};
}

Result<types::BlobStream> Source::GetBlob(const Context& ctx, const types::BlobInfo& info,
                                          types::BlobInfoCache&) {
  ASSIGN_OR_RETURN(const loaded* l, ensureLoaded());
  // The configuration is served from memory and has no entry in knownLayers, so it is compared
  // first.
  if (info.Digest == l->configDigest)
    return types::BlobStream{std::make_unique<io::StringReader>(l->configBytes),
                             static_cast<int64_t>(l->configBytes.size())};
  auto it = l->knownLayers.find(info.Digest);
  if (it == l->knownLayers.end())
    return Errorf("Unknown blob %s", info.Digest.String()).WithKind(ErrorKind::NotFound);
  // mu_ is not held here: the loaded data is only read, and each call opens the archive for
  // itself, so several blobs can be streamed at once.
  ASSIGN_OR_RETURN(tarComponent c, archive_->openTarComponent(ctx, it->second.path));
  std::unique_ptr<io::Reader> stream = std::move(c.Stream);
  auto detected = compression::DetectCompressionFormat(std::move(stream));
  if (!detected) return Errorf("auto-decompressing blob %s: %w", info.Digest.String(), detected.error());
  if (detected->Format == nullptr) return types::BlobStream{std::move(detected->Stream), it->second.size};
  // A diff ID is the digest of the uncompressed layer, so a compressed entry has to be unpacked
  // for its bytes to fit the digest asked for. The size found by servedSize already counts the
  // unpacked bytes.
  auto unpacked = detected->Decompressor(std::move(detected->Stream));
  if (!unpacked) return Errorf("auto-decompressing blob %s: %w", info.Digest.String(), unpacked.error());
  return types::BlobStream{std::move(*unpacked), it->second.size};
}

}  // namespace imgferry::docker::internal::tarfile
