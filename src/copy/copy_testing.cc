/*
 * Builds container images in memory from uncompressed layer tars and checks finished images by
 * reading them back. Data flows from TarArchive through Compress into BuildImage, which derives
 * digests, DiffIDs and the manifest from the actual bytes. BuildList wraps several such images,
 * and the Write and Put helpers store the results. ValidateImage goes the other way: it opens a
 * source, walks a list down to its instances and recomputes digests and sizes instead of relying
 * on what BuildImage recorded. The builders report failures through gtest expectations, while
 * validation returns an error.
 */
#include "copy/copy_testing.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "directory/directory_transport.h"
#include "internal/image/image.h"
#include "internal/manifest/list.h"
#include "internal/manifest/manifest.h"
#include "internal/signature/signature.h"
#include "manifest/manifest.h"
#include "pkg/blobinfocache/none/none.h"
#include "pkg/compression/compression.h"
#include "tests/testutil/testutil.h"

namespace imgferry::copy::testing {

namespace {

namespace im = internal::manifest;
namespace io = internal::io;
using internal::digest::Digest;
using json = nlohmann::ordered_json;

// Gives width - 1 digits padded with zeros, leaving the last byte of a tar field to the NUL
// already in the header: octal(0644, 8) is "0000644". The width must be at least 1, and a value
// too large for the field loses its high digits.
std::string octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v > 0; v >>= 3) s[i] = char('0' + (v & 7));
  return s;
}

// The algorithm is recognised by its address, so callers must pass the compression package's own
// object, not a copy. Docker has a single type here for compressed layers, whichever algorithm is
// given.
std::string layerMediaType(Format f, const pkg::compression::types::Algorithm* a) {
  if (f == Format::OCI) {
    if (a == nullptr) return std::string(im::MediaTypeImageLayer);
    if (a == &pkg::compression::Zstd) return std::string(im::MediaTypeImageLayerZstd);
    return std::string(im::MediaTypeImageLayerGzip);
  }
  if (a == nullptr) return std::string(im::DockerV2SchemaLayerMediaTypeUncompressed);
  return std::string(im::DockerV2Schema2LayerMediaType);
}

// Drops the "sha256:"-style prefix, because schema 1 IDs are bare hex. The result depends on n
// alone, so a layer's "parent" matches the "id" computed separately for the layer below it.
std::string hexID(int n) {
  std::string d = Digest::FromBytes("layer-id-" + std::to_string(n)).String();
  return d.substr(d.find(':') + 1);
}

// The digest and size of everything a stream yields.
Result<std::pair<Digest, int64_t>> digestStream(io::Reader& r) {
  internal::digest::Digester d;
  std::vector<std::byte> buf(64 * 1024);
  int64_t total = 0;
  while (true) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    // A read of zero bytes marks the end of the stream; a failed read has already returned its
    // error above.
    if (n == 0) break;
    d.Update(std::span<const std::byte>(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
  return std::make_pair(d.Finish(), total);
}

// Checks one manifest with its config and layers. Without an instance it takes the source's
// top-level manifest, otherwise the list member with that digest.
Result<> validateSingle(const Context& ctx, internal::private_::ImageSource& src, const types::SystemContext* sys,
                        const std::optional<Digest>& instance) {
  ASSIGN_OR_RETURN(types::RawManifest raw, src.GetManifest(ctx, instance));
  std::string mime = raw.MIMEType.empty() ? im::GuessMIMEType(raw.Bytes) : raw.MIMEType;
  ASSIGN_OR_RETURN(auto man, manifest::FromBlob(raw.Bytes, mime), "parsing manifest");
  auto unparsed = internal::image::UnparsedInstance(src, instance);
  ASSIGN_OR_RETURN(auto view, internal::image::FromUnparsedImage(ctx, sys, *unparsed), "parsing image");
  auto& cache = pkg::blobinfocache::none::NoCache();

  auto checkBlob = [&](const types::BlobInfo& info, std::string_view what) -> Result<> {
    ASSIGN_OR_RETURN(types::BlobStream s, src.GetBlob(ctx, info, cache), std::string("reading ") + std::string(what));
    ASSIGN_OR_RETURN(auto got, digestStream(*s.Stream));
    if (got.first != info.Digest)
      return Error(std::string(what) + " " + info.Digest.String() + " has digest " + got.first.String());
    if (info.Size != got.second)
      return Error(std::string(what) + " " + info.Digest.String() + " has size " + std::to_string(got.second) +
                   ", the manifest says " + std::to_string(info.Size));
    return Ok();
  };

  types::BlobInfo config = man->ConfigInfo();
  // Schema 1 has no config blob and so no digest to check; OCIConfig below is still asked for a
  // configuration.
  if (!config.Digest.empty()) RETURN_IF_ERROR(checkBlob(config, "config"));
  ASSIGN_OR_RETURN(im::ocispec::Image oci, view->OCIConfig(ctx), "parsing config");
  std::vector<std::string> diffIDs = oci.RootFS.DiffIDs.value_or(std::vector<std::string>{});

  std::vector<types::BlobInfo> layers;
  // Layers marked empty have no entry among the DiffIDs, so they must go before the two lists are
  // paired by index.
  for (const auto& l : man->LayerInfos())
    if (!l.EmptyLayer) layers.push_back(l);
  // Must come before the loop, which indexes diffIDs by layer position: two layers with one DiffID
  // would otherwise read past the end.
  if (layers.size() != diffIDs.size())
    return Error("the config names " + std::to_string(diffIDs.size()) + " DiffIDs for " +
                 std::to_string(layers.size()) + " layers");
  for (size_t i = 0; i < layers.size(); ++i) {
    RETURN_IF_ERROR(checkBlob(layers[i], "layer"));
    // checkBlob has consumed its stream, so the layer is fetched again, this time to hash the
    // decompressed bytes. The first pass proves the stored blob, the second the DiffID.
    ASSIGN_OR_RETURN(types::BlobStream s, src.GetBlob(ctx, layers[i], cache));
    ASSIGN_OR_RETURN(auto plain, pkg::compression::AutoDecompress(std::move(s.Stream)));
    ASSIGN_OR_RETURN(auto got, digestStream(*plain.Stream), "decompressing layer " + layers[i].Digest.String());
    if (got.first.String() != diffIDs[i])
      return Error("layer " + layers[i].Digest.String() + " decompresses to " + got.first.String() +
                   ", the config says " + diffIDs[i]);
  }
  return Ok();
}

}  // namespace

// Each file becomes a 512-byte ustar header, its content and zero padding. The map yields names in
// sorted order, so equal input gives equal bytes and therefore equal digests.
std::string TarArchive(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    std::string h(512, '\0');
    // Copies at most 99 of the field's 100 bytes so that a NUL ends the name; longer names are cut
    // without an error.
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
    auto put = [&](size_t off, std::string_view v) { std::memcpy(h.data() + off, v.data(), v.size()); };
    put(100, octal(0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(content.size(), 12));
    // A constant modification time keeps the archive's digest the same from run to run.
    put(136, octal(1577836800, 12));
    // The checksum is defined over a header whose own checksum field holds eight spaces, so they
    // must be in place before the sum is taken.
    put(148, std::string(8, ' '));
    h[156] = '0';
    // The literal is split so that the NUL escape does not swallow the following zeros as octal
    // digits; the explicit length keeps the bytes after the NUL.
    put(257, std::string_view("ustar\0" "00", 8));
    unsigned sum = 0;
    // Summing as unsigned char matters where char is signed: name bytes above 127 would otherwise
    // subtract.
    for (unsigned char ch : h) sum += ch;
    // Six digits, then NUL and a space. The largest possible sum, 512 * 255 = 130560, is below 8^6
    // = 262144 and so fits.
    put(148, octal(sum, 7));
    h[154] = '\0';
    h[155] = ' ';
    out += h;
    out += content;
    // Pads to the next 512-byte boundary: 5 bytes of content get 507 zeros. The outer modulo makes
    // it 0 rather than 512 when the content already ends on a boundary.
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

std::string Compress(std::string_view data, const pkg::compression::types::Algorithm& algorithm) {
  io::StringWriter w;
  auto c = pkg::compression::CompressStreamWithMetadata(w, nullptr, std::nullopt, algorithm);
  EXPECT_TRUE(c.has_value());
  if (!c) return std::string();
  EXPECT_TRUE((*c)->Write(io::AsBytes(data)).has_value());
  // Close writes out what the compressor still buffers and its trailer, so it must precede Take. A
  // failure here marks the test failed but does not stop it.
  EXPECT_TRUE((*c)->Close().has_value());
  return w.Take();
}

BuiltImage BuildImage(const ImageSpec& spec) {
  BuiltImage img;
  std::vector<std::string> diffIDs;
  std::vector<std::pair<Digest, int64_t>> layerDescs;
  for (const auto& tar : spec.layers) {
    // The DiffID is the digest of the tar before compression, while the descriptor below uses the
    // blob after it. With no compression the two are equal.
    diffIDs.push_back(Digest::FromBytes(tar).String());
    std::string blob = spec.compression ? Compress(tar, *spec.compression) : tar;
    Digest d = Digest::FromBytes(blob);
    layerDescs.emplace_back(d, int64_t(blob.size()));
    img.layerDigests.push_back(d);
    // Keyed by digest, so a repeated layer is stored once although layerDigests and the manifest
    // name it each time. The move comes last because the digest and size are taken from blob.
    img.blobs[d] = std::move(blob);
  }

  if (spec.format == Format::Schema1) {
    json m = {{"schemaVersion", 1}, {"name", "example/image"}, {"tag", "latest"}, {"architecture", spec.architecture}};
    json fsLayers = json::array(), history = json::array();
    // Schema 1 lists layers newest first, the reverse of spec.layers. With three layers the loop
    // visits 2, 1, 0, and entry 2 names layer 1 as its parent; layer 0 has none.
    for (size_t i = layerDescs.size(); i-- > 0;) {
      fsLayers.push_back({{"blobSum", layerDescs[i].first.String()}});
      json v1 = {{"id", hexID(int(i))}};
      if (i > 0) v1["parent"] = hexID(int(i - 1));
      v1["created"] = "2020-01-01T00:00:00Z";
      v1["container_config"] = {{"Cmd", {"/bin/sh", "-c", "#(nop) layer " + std::to_string(i)}}};
      // Only the newest layer's entry, first in the history, describes the image as a whole.
      if (i + 1 == layerDescs.size()) {
        v1["architecture"] = spec.architecture;
        v1["os"] = spec.os;
        v1["config"] = {{"Cmd", {"/bin/sh"}}};
      }
      // The value is JSON encoded as a string inside the outer JSON, hence the dump.
      history.push_back({{"v1Compatibility", v1.dump()}});
    }
    m["fsLayers"] = fsLayers;
    m["history"] = history;
    auto signedManifest = manifest::AddDummyV2S1Signature(m.dump(3));
    EXPECT_TRUE(signedManifest.has_value());
    img.manifest = signedManifest.value_or(std::string());
    img.mimeType = std::string(im::DockerV2Schema1SignedMediaType);
    // A schema 1 digest leaves out the signatures, so hashing the signed bytes directly would give
    // a different value.
    img.manifestDigest = manifest::Digest(img.manifest).value_or(Digest());
    return img;
  }

  // The ordered JSON type keeps keys as written here, so reordering them changes the config digest
  // and with it the manifest digest.
  json config = {{"created", "2020-01-01T00:00:00Z"},
                 {"architecture", spec.architecture},
                 {"os", spec.os},
                 {"config", {{"Env", {"PATH=/usr/bin"}}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
  std::string configBytes = config.dump();
  img.configDigest = Digest::FromBytes(configBytes);
  bool oci = spec.format == Format::OCI;
  json m = {{"schemaVersion", 2},
            {"mediaType", oci ? im::MediaTypeImageManifest : im::DockerV2Schema2MediaType},
            {"config",
             {{"mediaType", oci ? im::MediaTypeImageConfig : im::DockerV2Schema2ConfigMediaType},
              {"digest", img.configDigest.String()},
              {"size", configBytes.size()}}}};
  json layers = json::array();
  for (const auto& [d, size] : layerDescs)
    layers.push_back({{"mediaType", layerMediaType(spec.format, spec.compression)}, {"digest", d.String()}, {"size", size}});
  m["layers"] = layers;
  // Moved only now, after its digest and size have gone into the manifest.
  img.blobs[img.configDigest] = std::move(configBytes);
  img.manifest = m.dump();
  img.mimeType = oci ? std::string(im::MediaTypeImageManifest) : std::string(im::DockerV2Schema2MediaType);
  // Covers exactly the bytes in img.manifest; serialising the JSON again in another form would
  // break the match.
  img.manifestDigest = Digest::FromBytes(img.manifest);
  return img;
}

BuiltList BuildList(std::string_view mimeType, std::vector<ImageSpec> specs) {
  BuiltList list;
  list.mimeType = std::string(mimeType);
  json entries = json::array();
  for (const auto& spec : specs) {
    BuiltImage img = BuildImage(spec);
    json entry = {{"mediaType", img.mimeType},
                  {"digest", img.manifestDigest.String()},
                  {"size", img.manifest.size()},
                  {"platform", {{"architecture", spec.architecture}, {"os", spec.os}}}};
    // The annotation marks zstd instances in an OCI index; entries of a Docker list are left
    // without it.
    if (mimeType == im::MediaTypeImageIndex && spec.compression == &pkg::compression::Zstd)
      entry["annotations"] = {{im::OCI1InstanceAnnotationCompressionZSTD, im::OCI1InstanceAnnotationCompressionZSTDValue}};
    entries.push_back(std::move(entry));
    list.instances.push_back(std::move(img));
  }
  json m = {{"schemaVersion", 2}, {"mediaType", mimeType}, {"manifests", entries}};
  list.manifest = m.dump();
  return list;
}

void WriteDirImage(const std::filesystem::path& dir, const BuiltImage& img) {
  std::filesystem::create_directories(dir);
  testutil::WriteFile(dir / "version", directory::kVersionText);
  testutil::WriteFile(dir / "manifest.json", img.manifest);
  // File names are the bare encoded digest, without the algorithm prefix.
  for (const auto& [d, data] : img.blobs) testutil::WriteFile(dir / std::string(d.Encoded()), data);
}

void WriteDirList(const std::filesystem::path& dir, const BuiltList& list) {
  std::filesystem::create_directories(dir);
  testutil::WriteFile(dir / "version", directory::kVersionText);
  testutil::WriteFile(dir / "manifest.json", list.manifest);
  for (const auto& img : list.instances) {
    testutil::WriteFile(dir / (std::string(img.manifestDigest.Encoded()) + ".manifest.json"), img.manifest);
    // Instances may share blobs. Writing one twice is harmless, since an equal digest means equal
    // content.
    for (const auto& [d, data] : img.blobs) testutil::WriteFile(dir / std::string(d.Encoded()), data);
  }
}

// Replaces the manifest stored under name but only adds to its blobs, so those from an earlier
// image under the same name remain.
void PutFakeImage(internal::faketransport::Store& store, const std::string& name, const BuiltImage& img) {
  std::lock_guard lock(store.mu);
  auto& stored = store.Images[name];
  stored.Manifest = types::RawManifest{img.manifest, img.mimeType};
  for (const auto& [d, data] : img.blobs) stored.Blobs[d] = data;
}

void PutFakeList(internal::faketransport::Store& store, const std::string& name, const BuiltList& list) {
  std::lock_guard lock(store.mu);
  auto& stored = store.Images[name];
  stored.Manifest = types::RawManifest{list.manifest, list.mimeType};
  for (const auto& img : list.instances) {
    // Filed by manifest digest, the key by which a list entry refers to its instance; the blobs of
    // all instances go into one shared map.
    stored.Instances[img.manifestDigest] = types::RawManifest{img.manifest, img.mimeType};
    for (const auto& [d, data] : img.blobs) stored.Blobs[d] = data;
  }
}

void GuessFakeMIMETypes(internal::faketransport::Store& store) {
  std::lock_guard lock(store.mu);
  auto guess = [](types::RawManifest& m) {
    // A type that is already set stays as it is.
    if (m.MIMEType.empty()) m.MIMEType = im::GuessMIMEType(m.Bytes);
  };
  for (auto& [name, img] : store.Images) {
    guess(img.Manifest);
    for (auto& [d, m] : img.Instances) guess(m);
  }
}

Result<> ValidateImage(const types::ImageReference& ref, const types::SystemContext* sys) {
  Context ctx = Context::Background();
  ASSIGN_OR_RETURN(auto src, ref.NewImageSource(ctx, sys));
  // Running the checks in a lambda lets its early error returns still reach the Close below.
  auto res = [&]() -> Result<> {
    ASSIGN_OR_RETURN(types::RawManifest top, src->GetManifest(ctx, std::nullopt));
    std::string mime = top.MIMEType.empty() ? im::GuessMIMEType(top.Bytes) : top.MIMEType;
    if (!im::MIMETypeIsMultiImage(mime)) return validateSingle(ctx, *src, sys, std::nullopt);
    ASSIGN_OR_RETURN(auto list, im::ListFromBlob(top.Bytes, mime), "parsing list");
    for (const auto& d : list->Instances()) {
      ASSIGN_OR_RETURN(im::ListUpdate entry, list->Instance(d));
      ASSIGN_OR_RETURN(types::RawManifest inst, src->GetManifest(ctx, d), "reading instance " + d.String());
      ASSIGN_OR_RETURN(bool matches, im::MatchesDigest(inst.Bytes, d));
      if (!matches) return Error("instance " + d.String() + " has another digest");
      // The digest has already matched, so a difference here means that the list entry's size is
      // wrong.
      if (entry.Size != int64_t(inst.Bytes.size()))
        return Error("instance " + d.String() + " has size " + std::to_string(inst.Bytes.size()) +
                     ", the list says " + std::to_string(entry.Size));
      RETURN_IF_ERROR(validateSingle(ctx, *src, sys, d), "instance " + d.String());
    }
    return Ok();
  }();
  auto closed = src->Close();
  // A validation error takes precedence; the result of Close counts only when the checks passed.
  RETURN_IF_ERROR(res);
  return closed;
}

}  // namespace imgferry::copy::testing
