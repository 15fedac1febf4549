/*
 * Builds image directories whose files are named by the hex part of their SHA-256 digest, beside a
 * manifest.json that refers to them by digest and size. Both builders work from the bottom up:
 * layers are settled first, then the configuration is serialized, and the manifest is written last
 * because it carries the digest and size of those exact configuration bytes.
 */
#include "testutil/images.h"

#include "internal/digest/digest.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "testutil/testutil.h"

namespace imgferry::testutil {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// "sha256:ab12" gives "ab12". Without a colon, npos + 1 wraps to 0 and the whole string comes
// back.
std::string hexOf(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

std::string compact(const json& j) { return internal::json::Marshal(j); }

}  // namespace

fs::path ExampleImage() { return SourceDir() / "examples" / "hello"; }

// Hashes in a stream, so a large layer is never held in memory whole. A file that cannot be opened
// gives an empty string.
std::string FileDigest(const fs::path& p) {
  auto f = internal::io::OpenFile(p.string());
  if (!f) return "";
  internal::digest::DigestingReader d(**f);
  std::vector<std::byte> buf(internal::io::kCopyBufferSize);
  // The digest covers what passes through Read, so the loop drains the file and ignores the
  // buffer's content.
  for (;;) {
    auto n = d.Read(buf);
    if (!n || *n == 0) break;
  }
  return d.Finish().String();
}

fs::path EditedExampleImage(const fs::path& dst, const std::function<void(json& config)>& edit) {
  // Without an overwrite option the copy throws when a file of the same name is already in dst.
  fs::copy(ExampleImage(), dst, fs::copy_options::recursive);
  json m = json::parse(ReadFile(dst / "manifest.json"));
  const std::string oldDigest = m["config"]["digest"];
  json config = json::parse(ReadFile(dst / hexOf(oldDigest)));
  edit(config);
  // Serialized once: the digest, the size and the stored file must all come from the same bytes.
  const std::string bytes = compact(config);
  const std::string newDigest = internal::digest::Digest::FromBytes(bytes).String();
  // Removing comes before writing: if the edit leaves the digest unchanged, both names are the
  // same file, and the other order would delete the new configuration.
  fs::remove(dst / hexOf(oldDigest));
  WriteFile(dst / hexOf(newDigest), bytes);
  m["config"]["digest"] = newDigest;
  m["config"]["size"] = bytes.size();
  WriteFile(dst / "manifest.json", compact(m));
  return dst;
}

std::string MakeDirImage(const fs::path& dst, const std::vector<fs::path>& layerTars) {
  fs::create_directories(dst);
  WriteFile(dst / "version", "Directory Transport Version: 1.1\n");
  json layers = json::array(), diffIDs = json::array(), history = json::array();
  for (const auto& tar : layerTars) {
    const std::string d = FileDigest(tar);
    const auto size = fs::file_size(tar);
    // The digest and size are taken before this, since the old path is gone afterwards. A rename
    // works only within one filesystem.
    fs::rename(tar, dst / hexOf(d));
    layers.push_back(
        {{"mediaType", "application/vnd.docker.image.rootfs.diff.tar"}, {"size", size}, {"digest", d}});
    // The layers are uncompressed, so a layer's diff ID equals its blob digest.
    diffIDs.push_back(d);
    history.push_back({{"created", "2024-01-01T00:00:00Z"}, {"created_by", "test layer"}});
  }
  json config = {{"architecture", "amd64"},
                 {"config", {{"Cmd", json::array({"/bin/true"})}}},
                 {"created", "2024-01-01T00:00:00Z"},
                 {"history", history},
                 {"os", "linux"},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
  const std::string cfg = compact(config);
  const std::string cfgDigest = internal::digest::Digest::FromBytes(cfg).String();
  WriteFile(dst / hexOf(cfgDigest), cfg);
  json m = {{"schemaVersion", 2},
            {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
            {"config",
             {{"mediaType", "application/vnd.docker.container.image.v1+json"},
              {"size", cfg.size()},
              {"digest", cfgDigest}}},
            {"layers", layers}};
  WriteFile(dst / "manifest.json", compact(m));
  return cfgDigest;
}

}  // namespace imgferry::testutil
