// The copy command as users meet it: the built binary copying images between
// directories, checked with independent tools (sha256sum, gzip, zstd, tar,
// oci-image-tool) rather than with our own readers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/bind_mount.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunImgferry;
using testutil::RunResult;

// Two families of media types, schema 2 and OCI. checkImage requires the layers and the config of
// an image to be of the same family as its manifest.
constexpr const char* kV2s2 = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kV2s2List = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr const char* kV2s2Config = "application/vnd.docker.container.image.v1+json";
constexpr const char* kV2s2Gzip = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr const char* kV2s2Tar = "application/vnd.docker.image.rootfs.diff.tar";
constexpr const char* kOCI = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";
constexpr const char* kOCIGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr const char* kOCIZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
constexpr const char* kOCITar = "application/vnd.oci.image.layer.v1.tar";

// Runs a shell command line; fails the test (and returns "") unless it exits 0.
std::string sh(const std::string& cmd) {
  // Without pipefail a pipeline reports the status of its last command alone, so a failing gzip in
  // "gzip -dc ... | sha256sum" would pass unnoticed and yield the hash of truncated data.
  RunResult r = testutil::Run({"bash", "-c", "set -o pipefail; " + cmd});
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.status == 0 ? r.out : std::string();
}

// Single quotes keep spaces and $ in the path from being interpreted by the shell. The path itself
// must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The SHA-256 of a file, from sha256sum, as "sha256:<hex>".
std::string fileDigest(const fs::path& p) {
  // Reading from standard input keeps the file name out of the output, which then starts with the
  // 64 hex digits. If the command failed, sh has recorded the failure and returned "", and the
  // result is just "sha256:".
  std::string out = sh("sha256sum < " + quoted(p));
  return "sha256:" + out.substr(0, 64);
}

// Without a colon, find gives npos, and npos + 1 wraps to 0, so a bare hex string comes back
// unchanged.
std::string hexOf(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// Digest names are lower-case hex of exactly 64 characters; "manifest.json" and "version" fail on
// length alone, as does "<hex>.manifest.json".
bool isHexName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every file in dir, name -> content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Looks at the top level of the directory and not below it. deepSnapshot is the variant for
  // trees that may have subdirectories.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = testutil::ReadFile(e.path());
  return files;
}

// The log line quotes its message; undo the escapes so that messages can be
// matched as they were produced.
std::string unescapeLog(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs `imgferry --insecure-policy copy ARGS...`; err has the log escapes undone.
RunResult copy(std::vector<std::string> args) {
  // The vector is a copy, so the caller's arguments stay as they were. Everything the caller
  // passes lands after the command name; a test that needs an option before "copy", such as
  // --override-arch, has to build its own argument list.
  args.insert(args.begin(), {"--insecure-policy", "copy"});
  RunResult r = RunImgferry(args);
  r.err = unescapeLog(r.err);
  return r;
}

// Copies and expects success.
void mustCopy(const std::vector<std::string>& args) {
  // ASSERT needs a function returning void, and its failure leaves this helper alone. The calling
  // test goes on, so its later checks may fail as well for the same cause.
  RunResult r = copy(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// --- building source images ----------------------------------------------

struct layerFile {
  std::string digest;
  int64_t size = 0;
  // Digest of the layer's uncompressed tar. makeLayer fills it in; a file stored through putBlob
  // alone, such as a config, leaves it empty.
  std::string diffID;
};

// Stores the file as a blob of the image in dir (named by its digest's hex).
layerFile putBlob(const fs::path& dir, const fs::path& file) {
  layerFile b;
  b.digest = fileDigest(file);
  b.size = static_cast<int64_t>(fs::file_size(file));
  // Overwriting lets the same blob be stored twice, which would otherwise throw. It changes
  // nothing, since the name is the hash of the content.
  fs::copy_file(file, dir / hexOf(b.digest), fs::copy_options::overwrite_existing);
  return b;
}

// A reproducible gzip'd tar holding one file with the content, stored in dir.
layerFile makeLayer(const fs::path& dir, const fs::path& work, const std::string& name, const std::string& content) {
  // The name serves for the tree directory, the file in it and the archive in work, so two layers
  // with different content need different names when they share a work directory. makeImage builds
  // them from the architecture and the index, as in "arm64-1.txt".
  const fs::path tree = work / ("tree-" + name);
  fs::create_directories(tree);
  testutil::WriteFile(tree / name, content);
  const fs::path tgz = work / (name + ".tar.gz");
  // Member order, owner and time are fixed, and gzip -n leaves the name and time out of its
  // header. The bytes, and so the digest, then depend on the name and content and not on when or
  // by whom the test is run.
  sh("tar --create --format=ustar --sort=name --numeric-owner --owner=0 --group=0 --mtime='2024-01-01 00:00Z' -C " +
     quoted(tree) + " . | gzip -n > " + quoted(tgz));
  layerFile l = putBlob(dir, tgz);
  // The DiffID is the hash of what gzip unpacks, while putBlob took its digest from the compressed
  // file; a gzip'd layer therefore has two different digests.
  l.diffID = "sha256:" + sh("gzip -dc " + quoted(tgz) + " | sha256sum").substr(0, 64);
  return l;
}

// Keeps the exact manifest bytes beside the digests, so that tests can compare a copied manifest
// byte for byte and look for a particular instance's blobs.
struct builtImage {
  std::string manifest;  // bytes
  std::string digest;
  std::vector<layerFile> layers;
  std::string configDigest;
};

// Writes a schema 2 image of the given layer contents into dir. As a list
// instance, its manifest goes to "<hex>.manifest.json", else manifest.json.
builtImage makeImage(const fs::path& dir, const fs::path& work, const std::string& arch,
                     const std::vector<std::string>& contents, bool asInstance = false) {
  fs::create_directories(dir);
  testutil::WriteFile(dir / "version", "Directory Transport Version: 1.1\n");
  builtImage img;
  json diffIDs = json::array();
  // The order of building follows the references: the config lists the DiffIDs of the layers, and
  // the manifest needs the size and digest of the config and of each layer. None of them may
  // change after it was hashed.
  for (size_t i = 0; i < contents.size(); i++) {
    img.layers.push_back(makeLayer(dir, work, arch + "-" + std::to_string(i) + ".txt", contents[i]));
    diffIDs.push_back(img.layers.back().diffID);
  }
  json config = {{"architecture", arch},
                 {"config", {{"Cmd", {"/bin/true"}}}},
                 {"created", "2024-01-01T00:00:00Z"},
                 {"os", "linux"},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
  const fs::path configFile = work / (arch + "-config.json");
  testutil::WriteFile(configFile, config.dump());
  layerFile c = putBlob(dir, configFile);
  img.configDigest = c.digest;
  json layers = json::array();
  for (const auto& l : img.layers) layers.push_back({{"mediaType", kV2s2Gzip}, {"size", l.size}, {"digest", l.digest}});
  // The ordered JSON type writes keys as they are listed here, so moving an entry changes the
  // manifest's bytes and with them its digest.
  json m = {{"schemaVersion", 2},
            {"mediaType", kV2s2},
            {"config", {{"mediaType", kV2s2Config}, {"size", c.size}, {"digest", c.digest}}},
            {"layers", layers}};
  img.manifest = m.dump();
  // The digest is part of an instance's file name, so the manifest is first written to the work
  // directory, hashed there, and then stored under its final name.
  const fs::path tmp = work / "manifest.tmp";
  testutil::WriteFile(tmp, img.manifest);
  img.digest = fileDigest(tmp);
  testutil::WriteFile(dir / (asInstance ? hexOf(img.digest) + ".manifest.json" : "manifest.json"), img.manifest);
  return img;
}

// The digest covers the list's own bytes. The two instances carry their own digests, under which
// the list refers to them.
struct builtList {
  std::string manifest;
  std::string digest;
  builtImage amd64, arm64;
};

// A schema 2 manifest list with an amd64 and an arm64 instance in one directory.
builtList makeList(const fs::path& dir, const fs::path& work) {
  builtList l;
  // The instances differ in every layer and in the number of layers, one against two, so a blob
  // found in a destination shows which instance it belongs to. Both write the same version file
  // into the shared directory.
  l.amd64 = makeImage(dir, work, "amd64", {"amd64 layer\n"}, true);
  l.arm64 = makeImage(dir, work, "arm64", {"arm64 layer\n", "second arm64 layer\n"}, true);
  json manifests = json::array();
  // Pointers are paired with the architecture names to avoid copying the images. Size and digest
  // describe the instance's manifest bytes, the same ones stored in "<hex>.manifest.json".
  for (const auto& [img, arch] : {std::pair<const builtImage*, const char*>{&l.amd64, "amd64"},
                                  std::pair<const builtImage*, const char*>{&l.arm64, "arm64"}}) {
    manifests.push_back({{"mediaType", kV2s2},
                         {"size", img->manifest.size()},
                         {"digest", img->digest},
                         {"platform", {{"architecture", arch}, {"os", "linux"}}}});
  }
  json list = {{"schemaVersion", 2}, {"mediaType", kV2s2List}, {"manifests", manifests}};
  l.manifest = list.dump();
  testutil::WriteFile(dir / "manifest.json", l.manifest);
  l.digest = fileDigest(dir / "manifest.json");
  return l;
}

// A private copy of the example image of the repository.
fs::path exampleImage(const fs::path& where) {
  // Tests damage files, add subdirectories and use the image as a destination, so they must work
  // on a copy and leave the repository's example alone.
  const fs::path dst = where / "hello";
  fs::copy(testutil::SourceDir() / "examples" / "hello", dst, fs::copy_options::recursive);
  return dst;
}

// --- checking results ----------------------------------------------------

json readJSON(const fs::path& p) { return json::parse(testutil::ReadFile(p)); }

// What decompresses a layer of this media type, as a shell command reading
// standard input; "cat" for plain tar.
std::string decompressorFor(const std::string& mediaType) {
  if (mediaType == kV2s2Gzip || mediaType == kOCIGzip) return "gzip -dc";
  if (mediaType == kOCIZstd) return "zstd -dc";
  if (mediaType == kV2s2Tar || mediaType == kOCITar) return "cat";
  ADD_FAILURE() << "unexpected layer media type " << mediaType;
  // The shell command "false" fails, and pipefail carries its failure through the pipelines in
  // checkImage, so an unknown media type can't be checked as if it were plain tar.
  return "false";
}

// Checks the single image in dir (its manifest in manifestFile) with
// independent tools: every blob hashes to its digest and has its size, each
// layer decompresses (with the tool its media type names) to the config's
// DiffID, OCI documents pass oci-image-tool, and `imgferry inspect` reads it.
// Returns the manifest.
json checkImage(const fs::path& dir, const std::string& manifestFile = "manifest.json", bool inspect = true) {
  SCOPED_TRACE("image " + (dir / manifestFile).string());
  const fs::path mf = dir / manifestFile;
  json m = readJSON(mf);
  // A manifest without mediaType gives "" here, which the next check reports as a failure instead
  // of the lookup ending the test with an exception.
  const std::string type = m.value("mediaType", "");
  EXPECT_TRUE(type == kV2s2 || type == kOCI) << type;
  const std::string configDigest = m["config"]["digest"];
  const fs::path configPath = dir / hexOf(configDigest);
  EXPECT_EQ(fileDigest(configPath), configDigest);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(configPath)), m["config"]["size"].get<int64_t>());
  json config = readJSON(configPath);
  const json& diffIDs = config["rootfs"]["diff_ids"];
  EXPECT_EQ(diffIDs.size(), m["layers"].size());
  // The loop stops at the shorter of the two lists. Differing lengths have already been reported
  // above, and indexing past the end of a constant JSON array is undefined.
  for (size_t i = 0; i < m["layers"].size() && i < diffIDs.size(); i++) {
    const json& l = m["layers"][i];
    const std::string digest = l["digest"];
    const std::string mediaType = l["mediaType"];
    SCOPED_TRACE("layer " + digest + " " + mediaType);
    const fs::path p = dir / hexOf(digest);
    EXPECT_EQ(fileDigest(p), digest);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), l["size"].get<int64_t>());
    if (type == kOCI) {
      EXPECT_THAT(mediaType, testing::StartsWith("application/vnd.oci.image.layer.v1.tar"));
    } else {
      EXPECT_THAT(mediaType, testing::StartsWith("application/vnd.docker.image.rootfs.diff.tar"));
    }
    const std::string unpack = decompressorFor(mediaType);
    // The tools' own test modes check the compressed stream by itself, so a damaged frame is
    // reported apart from a wrong DiffID.
    if (unpack == "gzip -dc") sh("gzip -t < " + quoted(p));
    if (unpack == "zstd -dc") sh("zstd -q -t < " + quoted(p));
    // What comes out must be a tar archive, and it must be the DiffID.
    sh(unpack + " < " + quoted(p) + " | tar -t > /dev/null");
    // This ties the layer to the config by position: layer i must unpack to DiffID i. Swapped
    // layers would pass the digest and size checks above and fail here.
    EXPECT_EQ("sha256:" + sh(unpack + " < " + quoted(p) + " | sha256sum").substr(0, 64), diffIDs[i].get<std::string>());
  }
  if (type == kOCI) {
    RunResult v = testutil::Run({"oci-image-tool", "validate", "--type", "manifest", mf.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    v = testutil::Run({"oci-image-tool", "validate", "--type", "config", configPath.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(m["config"]["mediaType"], kOCIConfig);
  } else {
    EXPECT_EQ(m["config"]["mediaType"], kV2s2Config);
  }
  // Inspect is given the directory and not the manifest file, so it reads manifest.json. For an
  // instance of a list that file is the list itself and its digest would not match mf, which is
  // why such callers pass false.
  if (inspect) {
    RunResult r = RunImgferry({"inspect", "dir:" + dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status == 0) {
      json info = json::parse(r.out);
      EXPECT_EQ(info["Digest"], fileDigest(mf));
      json layers = json::array();
      for (const auto& l : m["layers"]) layers.push_back(l["digest"]);
      EXPECT_EQ(info["Layers"], layers);
    }
  }
  return m;
}

// Keeps the manifest's order, so comparing two results also catches layers that were reordered.
std::vector<std::string> layerDigests(const json& m) {
  std::vector<std::string> out;
  for (const auto& l : m["layers"]) out.push_back(l["digest"]);
  return out;
}

// As a set, the result equals a set of one type exactly when the image has layers and all of them
// have that type, whatever their number.
std::set<std::string> layerTypes(const json& m) {
  std::set<std::string> out;
  for (const auto& l : m["layers"]) out.insert(l["mediaType"]);
  return out;
}

// --- the copies ----------------------------------------------------------

TEST(E2ECopy, ExampleImageIsValid) {
  // The fixture itself must pass the checks the copies are measured with.
  json m = checkImage(testutil::SourceDir() / "examples" / "hello");
  EXPECT_EQ(m["mediaType"], kV2s2);
  EXPECT_EQ(m["layers"].size(), 2u);
}

TEST(E2ECopy, ConvertsSchema2ToOCIAndBack) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const json orig = readJSON(src / "manifest.json");
  mustCopy({"--format", "oci", "dir:" + src.string(), "dir:" + (tmp.path() / "oci").string()});
  json oci = checkImage(tmp.path() / "oci");
  EXPECT_EQ(oci["mediaType"], kOCI);
  EXPECT_EQ(layerTypes(oci), std::set<std::string>{kOCIGzip});
  // A format change alone leaves the layers as they are.
  EXPECT_EQ(layerDigests(oci), layerDigests(orig));

  // The way back starts from the OCI copy, not from the example, so both conversions have to keep
  // the layers for the last comparison to hold.
  mustCopy({"--format", "v2s2", "dir:" + (tmp.path() / "oci").string(), "dir:" + (tmp.path() / "v2s2").string()});
  json back = checkImage(tmp.path() / "v2s2");
  EXPECT_EQ(back["mediaType"], kV2s2);
  EXPECT_EQ(layerTypes(back), std::set<std::string>{kV2s2Gzip});
  EXPECT_EQ(layerDigests(back), layerDigests(orig));
}

TEST(E2ECopy, PlainCopyKeepsTheManifest) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  mustCopy({"dir:" + src.string(), "dir:" + (tmp.path() / "b").string()});
  checkImage(tmp.path() / "b");
  // The files are compared as bytes: JSON that means the same but is spaced or ordered differently
  // would have another digest.
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "b" / "manifest.json"), testutil::ReadFile(src / "manifest.json"));
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "b" / "version"), "Directory Transport Version: 1.1\n");
}

TEST(E2ECopy, RecompressesGzipToZstdAndBack) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const json orig = readJSON(src / "manifest.json");
  const std::string a = (tmp.path() / "oci").string(), z = (tmp.path() / "zstd").string(),
                    g = (tmp.path() / "gzip").string();
  mustCopy({"--format", "oci", "dir:" + src.string(), "dir:" + a});
  // The converted image is the baseline for the config digest, so the comparisons below show the
  // effect of recompression alone and not that of the change of format.
  const json ociManifest = readJSON(fs::path(a) / "manifest.json");
  mustCopy({"--dest-compress", "--dest-compress-format", "zstd", "dir:" + a, "dir:" + z});
  json zm = checkImage(z);
  EXPECT_EQ(zm["mediaType"], kOCI);
  EXPECT_EQ(layerTypes(zm), std::set<std::string>{kOCIZstd});

  // Starting from the zstd copy forces a real change of algorithm; the layers must be unpacked and
  // compressed again to become gzip.
  mustCopy({"--dest-compress", "--dest-compress-format", "gzip", "--dest-compress-level", "9", "dir:" + z, "dir:" + g});
  json gm = checkImage(g);
  EXPECT_EQ(layerTypes(gm), std::set<std::string>{kOCIGzip});
  // Recompression changes no DiffID, so the config stays as it is.
  EXPECT_EQ(zm["config"]["digest"], ociManifest["config"]["digest"]);
  EXPECT_EQ(gm["config"]["digest"], ociManifest["config"]["digest"]);
  EXPECT_EQ(gm["layers"].size(), orig["layers"].size());
}

TEST(E2ECopy, Decompresses) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const json config = readJSON(src / hexOf(readJSON(src / "manifest.json")["config"]["digest"]));
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string manifestType, layerType;
  };
  // Without --format the manifest type of the source is kept and only the layer type changes; with
  // it both change.
  const std::vector<Case> cases = {
      {"v2s2", {}, kV2s2, kV2s2Tar},
      {"oci", {"--format", "oci"}, kOCI, kOCITar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--dest-decompress", "dir:" + src.string(), "dir:" + (tmp.path() / c.name).string()});
    mustCopy(args);
    json m = checkImage(tmp.path() / c.name);
    EXPECT_EQ(m["mediaType"], c.manifestType);
    EXPECT_EQ(layerTypes(m), std::set<std::string>{c.layerType});
    // An uncompressed layer is its own DiffID.
    json want = json::array();
    // The digests are put into a JSON array so that they compare directly, and in order, with the
    // diff_ids of the source's config.
    for (const auto& d : layerDigests(m)) want.push_back(d);
    EXPECT_EQ(config["rootfs"]["diff_ids"], want);
  }
}

TEST(E2ECopy, CompressAndDecompressTogetherFail) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  RunResult r = copy({"--dest-compress", "--dest-decompress", "dir:" + src.string(), "dir:" + (tmp.path() / "b").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Cannot compress and decompress at the same time"));
}

TEST(E2ECopy, ManifestListAll) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "list", dst = tmp.path() / "all";
  builtList list = makeList(src, tmp.path());
  mustCopy({"--all", "dir:" + src.string(), "dir:" + dst.string()});
  // The list is copied as it is, with every instance beside it.
  EXPECT_EQ(fileDigest(dst / "manifest.json"), list.digest);
  // Each instance must arrive under the name its digest gives it, with unchanged bytes, or the
  // references in the copied list would lead nowhere.
  for (const builtImage* img : {&list.amd64, &list.arm64}) {
    const std::string mf = hexOf(img->digest) + ".manifest.json";
    ASSERT_TRUE(fs::exists(dst / mf)) << mf;
    EXPECT_EQ(testutil::ReadFile(dst / mf), img->manifest);
    checkImage(dst, mf, /*inspect=*/false);
  }
  // `--multi-arch all` is the same selection.
  mustCopy({"--multi-arch", "all", "dir:" + src.string(), "dir:" + (tmp.path() / "all2").string()});
  // Names and contents of every file must agree between the two spellings of the option.
  EXPECT_EQ(snapshot(tmp.path() / "all2"), snapshot(dst));
  // inspect picks the instance of the running system; the list must be readable.
  RunResult r = RunImgferry({"--override-arch", "arm64", "inspect", "dir:" + dst.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status == 0) {
    // The digest reported is that of the list, even though the arm64 instance was selected for
    // reading.
    EXPECT_EQ(json::parse(r.out)["Digest"], list.digest);
  }
}

TEST(E2ECopy, ManifestListSystemInstance) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "list";
  builtList list = makeList(src, tmp.path());
  struct Case {
    std::string arch;
    const builtImage* want;
    const builtImage* other;
    std::vector<std::string> extra;
  };
  // The third row repeats the first with the option spelled out, so "system" must act the same as
  // leaving --multi-arch off.
  const std::vector<Case> cases = {
      {"arm64", &list.arm64, &list.amd64, {}},
      {"amd64", &list.amd64, &list.arm64, {}},
      {"arm64", &list.arm64, &list.amd64, {"--multi-arch", "system"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // When extra holds anything, it holds the flag and its value, and element 1 is the value: the
    // trace reads "arm64 system".
    SCOPED_TRACE(c.arch + (c.extra.empty() ? "" : " " + c.extra[1]));
    const fs::path dst = tmp.path() / ("sys" + std::to_string(n++));
    // The argument list is built here because --override-arch goes before the command name, where
    // the copy helper can't put it.
    std::vector<std::string> args = {"--insecure-policy", "--override-arch", c.arch, "copy"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"dir:" + src.string(), "dir:" + dst.string()});
    RunResult r = RunImgferry(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the chosen instance, stored as a single image.
    EXPECT_EQ(testutil::ReadFile(dst / "manifest.json"), c.want->manifest);
    checkImage(dst);
    // The two instances share no layer, so one of these files in the destination would mean that
    // the other instance had been copied too.
    for (const auto& l : c.other->layers) EXPECT_FALSE(fs::exists(dst / hexOf(l.digest))) << l.digest;
    EXPECT_FALSE(fs::exists(dst / (hexOf(c.other->digest) + ".manifest.json")));
    // Even the chosen manifest may not appear under its digest name, because the result is a
    // single image and not a list with one entry left.
    EXPECT_FALSE(fs::exists(dst / (hexOf(c.want->digest) + ".manifest.json")));
  }
}

TEST(E2ECopy, ManifestListIndexOnly) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "list", dst = tmp.path() / "index";
  builtList list = makeList(src, tmp.path());
  mustCopy({"--multi-arch", "index-only", "dir:" + src.string(), "dir:" + dst.string()});
  EXPECT_EQ(fileDigest(dst / "manifest.json"), list.digest);
  // Any blob or instance manifest would show up here as an unexpected name; the list is copied
  // with its references left unresolved.
  for (const auto& [name, content] : snapshot(dst)) {
    EXPECT_TRUE(name == "manifest.json" || name == "version") << "unexpected file " << name;
  }
}

TEST(E2ECopy, CorruptedSourceBlobFails) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path()), dst = tmp.path() / "dst";
  const json m = readJSON(src / "manifest.json");
  const std::string bad = m["layers"][1]["digest"];
  // Same size, one byte changed: only the digest check can notice.
  std::string content = testutil::ReadFile(src / hexOf(bad));
  // XOR with a value other than zero always changes the byte, whatever it was, and leaves the
  // length alone, so the size check can't catch the damage first.
  content[content.size() / 2] ^= 0x5a;
  // The copied example files may be read-only, and then rewriting one in place needs the owner's
  // write permission first.
  fs::permissions(src / hexOf(bad), fs::perms::owner_write, fs::perm_options::add);
  testutil::WriteFile(src / hexOf(bad), content);

  // Retries are asked for on purpose: without them the absence of "retrying" in the log would
  // prove nothing.
  RunResult r = copy({"--retry-times", "3", "dir:" + src.string(), "dir:" + dst.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Digest did not match, expected " + bad + ", got sha256:"));
  // A digest mismatch is no transient failure: no retry.
  EXPECT_THAT(r.err, Not(HasSubstr("retrying")));
  // The copy created the directory; failing, it leaves nothing behind.
  EXPECT_FALSE(fs::exists(dst));
}

TEST(E2ECopy, KilledCopyLeavesNoWrongBlob) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "big", dst = tmp.path() / "dst", work = tmp.path() / "work";
  fs::create_directories(src);
  fs::create_directories(work);
  testutil::WriteFile(src / "version", "Directory Transport Version: 1.1\n");
  // 200 MiB of random data as an uncompressed layer, compressed on the way,
  // so that the blob is still being written when the copy is killed. (The
  // copy never looks inside a layer, so it need not be a real tar.)
  sh("head -c 200M /dev/urandom > " + quoted(work / "layer"));
  layerFile layer = putBlob(src, work / "layer");
  fs::remove(work / "layer");
  // The layer is stored uncompressed, so its blob digest serves as its DiffID too.
  json config = {{"architecture", "amd64"}, {"os", "linux"},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", {layer.digest}}}}};
  testutil::WriteFile(work / "config.json", config.dump());
  layerFile c = putBlob(src, work / "config.json");
  json m = {{"schemaVersion", 2},
            {"mediaType", kOCI},
            {"config", {{"mediaType", kOCIConfig}, {"size", c.size}, {"digest", c.digest}}},
            {"layers", {{{"mediaType", kOCITar}, {"size", layer.size}, {"digest", layer.digest}}}}};
  testutil::WriteFile(src / "manifest.json", m.dump());

  bool killedMidway = false;
  // Catching the copy in the middle is a race that it may win by finishing first, so there are up
  // to three tries, each from an empty destination.
  for (int attempt = 0; attempt < 3 && !killedMidway; attempt++) {
    fs::remove_all(dst);
    pid_t pid = testutil::SpawnImgferry({"--insecure-policy", "copy", "--dest-compress", "dir:" + src.string(),
                               "dir:" + dst.string()});
    ASSERT_GT(pid, 0);
    // Kill as soon as the layer is being written: a temporary blob file that
    // has some data in it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool writing = false;
      std::error_code ec;
      if (fs::exists(dst, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(dst, ec)) {
          if (e.path().filename().string().rfind("dir-put-blob", 0) == 0 && fs::file_size(e.path(), ec) > (1 << 20))
            writing = true;
        }
      }
      int status = 0;
      if (writing) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // The copy may end by itself between the look at the directory and the kill. It then
        // counts as exited and not as signalled, and the next attempt begins.
        killedMidway = WIFSIGNALED(status);
        break;
      }
      // With WNOHANG the call returns 0 while the copy runs and its pid once it has ended. In that
      // case the child has also been reaped, so no further wait is needed.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // finished before we caught it
      // A copy that neither writes nor ends is killed and reaped before the test fails, so no
      // process outlives the test.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the copy neither wrote the layer nor ended within 60 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(killedMidway) << "the copy always ended before it could be killed";
  // Whatever stands under a final blob name is complete and correct; only
  // temporary files may hold partial data. Nothing is in place yet: the
  // killed copy never committed.
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    const std::string name = e.path().filename().string();
    // A name of 64 hex digits claims finished content, so it is checked by hashing the file.
    // Temporary names make no such claim and are passed over.
    if (isHexName(name)) {
      EXPECT_EQ(fileDigest(e.path()), "sha256:" + name);
    }
  }
  EXPECT_FALSE(fs::exists(dst / "manifest.json"));
  EXPECT_FALSE(fs::exists(dst / "version"));

  // What the killed copy left (only temporary files of ours, no version
  // file yet) does not stop the next copy, which cleans it up.
  mustCopy({"dir:" + src.string(), "dir:" + dst.string()});
  // The four names are the complete expected content. Comparing whole sets also proves that the
  // killed copy's temporary files are gone.
  std::set<std::string> want = {"version", "manifest.json", hexOf(layer.digest), hexOf(c.digest)};
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dst)) got.insert(e.path().filename().string());
  EXPECT_EQ(got, want);
  EXPECT_EQ(testutil::ReadFile(dst / "manifest.json"), testutil::ReadFile(src / "manifest.json"));
  // This second copy runs without --dest-compress, so the layer must arrive under its original
  // digest and at its original size.
  EXPECT_EQ(fs::file_size(dst / hexOf(layer.digest)), fs::file_size(src / hexOf(layer.digest)));
}

TEST(E2ECopy, RejectPolicyStopsBeforeAnyBlob) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path()), dst = tmp.path() / "dst";
  testutil::WriteFile(tmp.path() / "policy.json", R"({"default":[{"type":"reject"}]})");
  RunResult r = RunImgferry({"--policy", (tmp.path() / "policy.json").string(), "copy", "dir:" + src.string(),
                             "dir:" + dst.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Source image rejected: Running image dir:" + src.string() + " is rejected by policy."));
  // The report prints "Copying blob" and "Copying config" as it starts on them, so neither may
  // appear after a rejection.
  EXPECT_EQ(r.out.find("Copying"), std::string::npos) << r.out;
  // The destination may be absent or may hold a version file; both are accepted. Anything more
  // would have been written before the policy was applied.
  if (fs::exists(dst)) {
    for (const auto& [name, content] : snapshot(dst)) EXPECT_EQ(name, "version") << "written before the policy check";
  }
}

TEST(E2ECopy, PolicyFileErrors) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const std::string missing = (tmp.path() / "missing.json").string();
  RunResult r = RunImgferry({"--policy", missing, "copy", "dir:" + src.string(), "dir:" + (tmp.path() / "a").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error loading trust policy: "));
  // The message must name the path, so a user can see which policy file was looked for.
  EXPECT_THAT(r.err, HasSubstr(missing));
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
}

TEST(E2ECopy, InsecurePolicyReadsNoPolicyFile) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const std::string garbage = (tmp.path() / "garbage.json").string();
  testutil::WriteFile(garbage, "not a policy at all");
  const std::string unreadable = (tmp.path() / "unreadable.json").string();
  testutil::WriteFile(unreadable, "not a policy either");
  // Permission bits don't stop root from reading, so the content is made no valid policy either.
  // Reading the file would then fail the copy under any user.
  fs::permissions(unreadable, fs::perms::none);
  int n = 0;
  for (const std::string& policy : {(tmp.path() / "missing.json").string(), garbage, unreadable}) {
    SCOPED_TRACE(policy);
    const std::string dst = (tmp.path() / ("d" + std::to_string(n++))).string();
    // Before and after the command name alike.
    RunResult r = RunImgferry({"--policy", policy, "--insecure-policy", "copy", "dir:" + src.string(), "dir:" + dst});
    EXPECT_EQ(r.status, 0) << r.err;
    // This goes to the same destination as the run before it, so it also replaces an image that is
    // already there.
    r = RunImgferry({"copy", "--policy", policy, "--insecure-policy", "dir:" + src.string(), "dir:" + dst});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Without --insecure-policy the broken file is read and refused.
  RunResult r = RunImgferry({"--policy", garbage, "copy", "dir:" + src.string(), "dir:" + (tmp.path() / "x").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error loading trust policy: "));
}

TEST(E2ECopy, DigestFile) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {{"same", {}}, {"converted", {"--format", "oci"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dst = tmp.path() / c.name, df = tmp.path() / (c.name + ".digest");
    // An existing, longer file is truncated.
    testutil::WriteFile(df, std::string(200, 'x'));
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--digestfile", df.string(), "dir:" + src.string(), "dir:" + dst.string()});
    mustCopy(args);
    // The 200 bytes of filler must give way to exactly 71: 7 for "sha256:" and 64 hex digits, with
    // no newline after them. Expecting the digest of the written manifest matters for the
    // "converted" case, where it differs from the source's.
    EXPECT_EQ(testutil::ReadFile(df), fileDigest(dst / "manifest.json"));
    // The second run has to create the digest file, where the first one had to truncate it. The
    // mode checked below is that of a newly created file.
    fs::remove(df);
    mustCopy(args);
    EXPECT_EQ(testutil::ReadFile(df), fileDigest(dst / "manifest.json"));
    struct stat st;
    ASSERT_EQ(::stat(df.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits along with setuid,
    // setgid and sticky, none of which may be set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  RunResult r = copy({"--digestfile", (tmp.path() / "no" / "such" / "dir").string(), "dir:" + src.string(),
                      "dir:" + (tmp.path() / "z").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to write digest to file \"" + (tmp.path() / "no" / "such" / "dir").string() + "\": "));
}

TEST(E2ECopy, RefusesToCopyADirectoryOntoItself) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  fs::create_directory_symlink(src, tmp.path() / "link");
  const auto before = snapshot(src);
  // Goes up and down again: the example is copied to a directory called "hello", so
  // "<tmp>/hello/../hello" is the source itself.
  const std::string cwdRelative = "dir:" + src.string() + "/../hello";
  // Five spellings of one directory. Comparing the texts of the names would recognise only the
  // first; the others need the paths resolved, the link among them.
  for (const std::string& dst : {"dir:" + src.string(), "dir:" + src.string() + "/.", "dir:" + src.string() + "/",
                                 "dir:" + (tmp.path() / "link").string(), cwdRelative}) {
    SCOPED_TRACE(dst);
    RunResult r = copy({"dir:" + src.string(), dst});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    // A refusal is not enough: the source must also be untouched, which a check made after
    // clearing the destination could not achieve.
    EXPECT_EQ(snapshot(src), before);
  }
  // And the other way round.
  RunResult r = copy({"dir:" + (tmp.path() / "link").string(), "dir:" + src.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot(src), before);
}

TEST(E2ECopy, RefusesADestinationThatHoldsTheSource) {
  // Writing into an image directory erases all of it, including an image
  // stored in a subdirectory.
  testutil::TempDir tmp;
  const fs::path outer = exampleImage(tmp.path());
  // This makes one image directory contain another, each complete in itself.
  fs::copy(testutil::SourceDir() / "examples" / "hello", outer / "inner", fs::copy_options::recursive);
  const auto before = snapshot(outer / "inner");
  RunResult r = copy({"dir:" + (outer / "inner").string(), "dir:" + outer.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("would erase the source"));
  // The assertion stops the test if the directory is gone, because listing a missing directory in
  // snapshot would throw.
  ASSERT_TRUE(fs::exists(outer / "inner"));
  EXPECT_EQ(snapshot(outer / "inner"), before);
  // A destination inside the source erases nothing of it, and is allowed.
  mustCopy({"dir:" + outer.string(), "dir:" + (outer / "inner").string()});
  checkImage(outer / "inner");
}

// Every file below dir, recursively (relative name -> content), so that a
// staging directory left behind shows up too.
std::map<std::string, std::string> deepSnapshot(const fs::path& dir) {
  // Names are relative to dir, so trees under different roots can be compared. Directories are
  // entered as "<dir>", which makes an empty one left behind count as a difference as well.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? testutil::ReadFile(e.path()) : "<dir>";
  return files;
}

TEST(E2ECopy, FailedCopiesKeepTheEarlierImage) {
  testutil::TempDir tmp;
  const fs::path example = exampleImage(tmp.path()), dst = tmp.path() / "dst";
  // The destination's image shares no blob with the sources, so that every
  // copy would have to write.
  fs::create_directories(tmp.path() / "work");
  makeImage(tmp.path() / "earlier", tmp.path() / "work", "arm64", {"the earlier image\n"});
  mustCopy({"dir:" + (tmp.path() / "earlier").string(), "dir:" + dst.string()});
  // Each failing copy below is measured against this one state, and no case restores it, so the
  // destination must survive all of them in turn.
  const auto before = deepSnapshot(dst);

  // A source whose layer is corrupt, and one that does not exist.
  const fs::path corrupt = tmp.path() / "corrupt";
  fs::copy(example, corrupt, fs::copy_options::recursive);
  const std::string bad = readJSON(corrupt / "manifest.json")["layers"][1]["digest"];
  std::string content = testutil::ReadFile(corrupt / hexOf(bad));
  // The same damage as in CorruptedSourceBlobFails: one byte flipped, length kept, so the failure
  // comes from the digest after the layer has been read.
  content[content.size() / 2] ^= 0x5a;
  fs::permissions(corrupt / hexOf(bad), fs::perms::owner_write, fs::perm_options::add);
  testutil::WriteFile(corrupt / hexOf(bad), content);
  testutil::WriteFile(tmp.path() / "reject.json", R"({"default":[{"type":"reject"}]})");
  fs::create_directory_symlink(dst, tmp.path() / "link");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // The failures happen at different stages: before the source is opened fully, at the policy
  // check, while blobs are being copied, and when source and destination prove to be the same
  // directory. Each message confirms that the copy stopped for the intended reason.
  std::vector<Case> cases = {
      {"missing source", {"--insecure-policy", "copy", "dir:" + (tmp.path() / "missing").string(), "dir:" + dst.string()},
       "missing/manifest.json: No such file or directory"},
      {"rejected by policy", {"--policy", (tmp.path() / "reject.json").string(), "copy", "dir:" + example.string(), "dir:" + dst.string()},
       "Source image rejected"},
      {"corrupt blob", {"--insecure-policy", "copy", "dir:" + corrupt.string(), "dir:" + dst.string()},
       "Digest did not match, expected " + bad},
      {"onto itself through a link", {"--insecure-policy", "copy", "dir:" + (tmp.path() / "link").string(), "dir:" + dst.string()},
       "writing the destination would erase the source"},
      {"onto a link to itself", {"--insecure-policy", "copy", "dir:" + dst.string(), "dir:" + (tmp.path() / "link").string()},
       "writing the destination would erase the source"},
  };
  fs::create_directory(tmp.path() / "alias");
  testutil::BindMount mount(dst, tmp.path() / "alias");
  // A bind mount shows the same directory under a second path with no link to resolve, so the
  // paths alone don't reveal it. Where mounting isn't possible these two cases are left out and
  // the others still run.
  if (mount.ok()) {
    cases.push_back({"onto itself through a bind mount",
                     {"--insecure-policy", "copy", "dir:" + (tmp.path() / "alias").string(), "dir:" + dst.string()},
                     "writing the destination would erase the source"});
    cases.push_back({"onto a bind mount of itself",
                     {"--insecure-policy", "copy", "dir:" + dst.string(), "dir:" + (tmp.path() / "alias").string()},
                     "writing the destination would erase the source"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunImgferry(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(unescapeLog(r.err), HasSubstr(c.err));
    // The maps are compared inside EXPECT_TRUE, so a failure prints this short message and not the
    // full contents of every file.
    EXPECT_TRUE(deepSnapshot(dst) == before) << "the destination changed";
  }
  checkImage(dst);
  // The skip stands at the very end, after the other cases have been run and checked; it only
  // makes the missing bind-mount cases visible in the report.
  if (!mount.ok()) GTEST_SKIP() << "bind-mount cases not run: " << mount.why();
}

TEST(E2ECopy, ConcurrentCopiesIntoOneDirectoryLeaveOneWholeImage) {
  testutil::TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  // Two different images with layers large enough for the copies to overlap.
  const std::string noise = sh("head -c 3M /dev/urandom | base64 -w0");
  // The noise is 3 MiB of random bytes, or 3145728, which base64 turns into 4194304 characters.
  // The images have two and three layers with different content, so files of both in one directory
  // can be told apart.
  makeImage(tmp.path() / "a", work, "amd64", {"a: " + noise, "a, second layer\n"});
  makeImage(tmp.path() / "b", work, "arm64", {"b: " + noise, "b, second\n", "b, third\n"});
  // What each image looks like when copied alone.
  std::map<std::string, std::map<std::string, std::string>> alone;
  // The reference copies use the same flags as the concurrent ones, because the comparison below
  // is of whole files.
  for (const std::string name : {"a", "b"}) {
    mustCopy({"--dest-compress-format", "zstd", "dir:" + (tmp.path() / name).string(),
              "dir:" + (tmp.path() / ("alone-" + name)).string()});
    alone[name] = deepSnapshot(tmp.path() / ("alone-" + name));
  }
  const fs::path dst = tmp.path() / "dst";
  // From the second round on, the destination already holds the result of the round before, so
  // replacing an image is tested as well as writing into a new directory.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> pids;
    for (const std::string name : {"a", "b"})
      pids.push_back(testutil::SpawnImgferry({"--insecure-policy", "copy", "--dest-compress-format", "zstd",
                                    "dir:" + (tmp.path() / name).string(), "dir:" + dst.string()}));
    // Waiting begins only after both copies have been started; waiting inside the first loop would
    // run them one after the other.
    for (pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Both must succeed. Losing the race may cost a copy its result, but must not make it fail.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Either image is a right answer, since the order of the two commits is open. The deep
    // snapshot also rules out leftover staging directories. On failure only the file names are
    // printed.
    const auto got = deepSnapshot(dst);
    EXPECT_TRUE(got == alone["a"] || got == alone["b"]) << "a mix of both images: " << testing::PrintToString([&] {
      std::vector<std::string> n;
      for (const auto& [k, v] : got) n.push_back(k);
      return n;
    }());
    checkImage(dst);
  }
}

// Removes terminal control sequences.
std::string stripEscapes(const std::string& s) {
  // Matches an escape, a bracket, parameters and a closing letter, or a carriage return. Each
  // match becomes a newline, so that two drawings of a bar don't run together into text that was
  // never on the screen.
  static const std::regex esc("\x1b\\[[0-9;?]*[A-Za-z]|\r");
  return std::regex_replace(s, esc, "\n");
}

TEST(E2ECopy, ProgressBarsUnderATerminal) {
  if (!testutil::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const json m = readJSON(src / "manifest.json");
  // script takes the command as one string and gives it to a shell, hence the quotes around the
  // binary and both names.
  const std::string cmd = "'" + testutil::ImgferryBinary() + "' --insecure-policy copy 'dir:" + src.string() +
                          "' 'dir:" + (tmp.path() / "b").string() + "'";
  // script runs the command on a pseudo-terminal. Its -e passes on the command's exit status,
  // without which the check below would say nothing about the copy, and /dev/null discards the
  // recording. The fixed width leaves the bars room for their labels.
  RunResult r = testutil::Run({"script", "-qec", cmd, "/dev/null"}, "", {"TERM=xterm", "COLUMNS=120"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Bars are redrawn in place with terminal control sequences.
  EXPECT_NE(r.out.find('\x1b'), std::string::npos) << r.out;
  const std::string text = stripEscapes(r.out);
  // Each bar ends labelled with (the start of) its digest's hex and the
  // completion word.
  for (const auto& l : m["layers"]) {
    // Twelve digits of the digest are required and more are allowed, so the exact point where the
    // label is cut off may vary.
    const std::regex label("Copying blob " + hexOf(l["digest"]).substr(0, 12) + "[0-9a-f]* done");
    EXPECT_TRUE(std::regex_search(text, label)) << r.out;
  }
  // Two digits fewer than for a blob, as the words before them are two characters longer: 14 + 10
  // and 12 + 12 both make 24.
  const std::regex config("Copying config " + hexOf(m["config"]["digest"]).substr(0, 10) + "[0-9a-f]* done");
  EXPECT_TRUE(std::regex_search(text, config)) << r.out;
  // Bars instead of report lines.
  EXPECT_THAT(text, Not(HasSubstr("Copying blob sha256:")));
  EXPECT_THAT(text, HasSubstr("Writing manifest to image destination"));
  checkImage(tmp.path() / "b");
}

TEST(E2ECopy, ReportLinesWhenPiped) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const json m = readJSON(src / "manifest.json");
  RunResult r = copy({"dir:" + src.string(), "dir:" + (tmp.path() / "b").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& l : m["layers"]) {
    // Piped output has the full digest with its "sha256:" prefix and ends the line there, unlike
    // the shortened label of a bar. The terminal test uses that prefix to show that report lines
    // are absent.
    EXPECT_THAT(r.out, HasSubstr("Copying blob " + l["digest"].get<std::string>() + "\n"));
  }
  EXPECT_THAT(r.out, HasSubstr("Copying config " + m["config"]["digest"].get<std::string>() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Writing manifest to image destination\n"));
  EXPECT_THAT(r.out, HasSubstr("Getting image source signatures\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "terminal control sequences in piped output";
  // A carriage return would mean that a line was redrawn in place, which is of no use in a file or
  // pipe.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST(E2ECopy, QuietPrintsNothing) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  for (const char* flag : {"--quiet", "-q"}) {
    SCOPED_TRACE(flag);
    // The flag is part of the directory name, giving "b--quiet" and "b-q", so the second copy
    // doesn't find the image of the first.
    const std::string dst = (tmp.path() / (std::string("b") + flag)).string();
    RunResult r = copy({flag, "dir:" + src.string(), "dir:" + dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    checkImage(dst);
  }
  // Errors are still reported.
  RunResult r = copy({"--quiet", "dir:" + (tmp.path() / "missing").string(), "dir:" + (tmp.path() / "c").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("level=fatal"));
}

TEST(E2ECopy, WrongArgumentCountShowsHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"dir:/a"}, {"dir:/a", "dir:/b", "dir:/c"}}) {
    SCOPED_TRACE(args.size());
    std::vector<std::string> full = {"copy"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = RunImgferry(full);
    // A wrong number of names counts as a request for help: the text goes to stdout, the status is
    // 0 and nothing is logged, unlike a wrong flag.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("copy [command options] SOURCE-IMAGE DESTINATION-IMAGE"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(E2ECopy, Help) {
  RunResult r = RunImgferry({"copy", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Container \"IMAGE-NAME\" uses a \"transport\":\"details\" format.\n\nSupported transports:\n"));
  EXPECT_THAT(r.out, HasSubstr("See imgferry(1) section \"IMAGE NAMES\" for the expected format"));
  for (const char* f :
       {"--authfile", "--src-creds USERNAME[:PASSWORD]", "--dest-compress-format FORMAT", "--retry-times",
        "--additional-tag", "-q, --quiet", "-a, --all", "--multi-arch", "--preserve-digests", "--remove-signatures",
        "--sign-by FINGERPRINT", "--sign-by-sigstore PATH", "--sign-by-sigstore-private-key PATH",
        "--sign-passphrase-file PATH", "--sign-identity", "--digestfile", "-f, --format", "--encryption-key",
        "--encrypt-layer", "--decryption-key", "Suppress output information when copying images",
        "Copy all images if SOURCE-IMAGE is a list",
        "MANIFEST TYPE (oci, v2s1, or v2s2) to use in the destination (default is manifest type of source, with "
        "fallbacks)"}) {
    EXPECT_THAT(r.out, HasSubstr(f));
  }
  // Matching on the leading dashes keeps these apart from the listed flags: "--src-creds" does not
  // contain "--screds".
  for (const char* hidden : {"--screds", "--dcreds", "--tls-verify "}) EXPECT_THAT(r.out, Not(HasSubstr(hidden)));
  // Source flags come before destination flags, and the command's own last.
  const size_t srcPos = r.out.find("--src-creds"), destPos = r.out.find("--dest-creds"),
               retryPos = r.out.find("--retry-times"), tagPos = r.out.find("--additional-tag");
  // A flag that isn't found has position npos, the largest value. A missing --src-creds fails
  // here, --dest-creds and --retry-times fail in the comparison after theirs, and --additional-tag
  // is already required by the loop above.
  EXPECT_LT(srcPos, destPos);
  EXPECT_LT(destPos, retryPos);
  EXPECT_LT(retryPos, tagPos);
}

TEST(E2ECopy, OptionErrors) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  const std::string s = "dir:" + src.string(), d = "dir:" + (tmp.path() / "dst").string();
  testutil::WriteFile(tmp.path() / "pass", "secret\n");
  const std::string pass = (tmp.path() / "pass").string();
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Format names are matched by case, so "OCI" is refused like "docker". The second passphrase
  // case expects only "missing", the name of the file that isn't there. The prompt case relies on
  // standard input not being a terminal.
  const std::vector<Case> cases = {
      {{"--all", "--multi-arch", "all"}, "Cannot use --all and --multi-arch flags together"},
      {{"--all", "--multi-arch", "index-only"}, "Cannot use --all and --multi-arch flags together"},
      {{"--multi-arch", "some"},
       "unknown multi-arch option \"some\". Choose one of the supported options: 'system', 'all', or 'index-only'"},
      {{"--format", "docker"}, "unknown format \"docker\". Choose one of the supported formats: 'oci', 'v2s1', or 'v2s2'"},
      {{"--format", "OCI"}, "unknown format \"OCI\". Choose one of the supported formats: 'oci', 'v2s1', or 'v2s2'"},
      {{"--additional-tag", "example.com/repo"}, "additional-tag 'example.com/repo' must be a tagged reference"},
      {{"--additional-tag", "UPPER/case:tag"}, "error parsing additional-tag 'UPPER/case:tag': "},
      {{"--encryption-key", "jwe:/k.pem", "--decryption-key", "/k.pem"},
       "--encryption-key and --decryption-key cannot be specified together"},
      {{"--encrypt-layer", "0"}, "--encrypt-layer can only be used with --encryption-key"},
      {{"--sign-passphrase-file", pass, "--sign-by", "ABCD", "--sign-by-sigstore-private-key", "/k"},
       "Only one of --sign-by and sign-by-sigstore-private-key can be used with sign-passphrase-file"},
      {{"--sign-passphrase-file", (tmp.path() / "missing").string(), "--sign-by", "ABCD"}, "missing"},
      {{"--sign-by-sigstore-private-key", "/k"},
       "Cannot prompt for a passphrase for key /k, standard input is not a TTY"},
      {{"--sign-identity", "busybox:latest", "--sign-by", "ABCD"}, "Could not parse --sign-identity: "},
      {{"--dest-compress", "--dest-compress-format", "lz4"}, "cannot find compressor for \"lz4\""},
      {{"--src-creds", ""}, "credentials can't be empty"},
      {{"--dest-username", "u"}, "password must be specified when username is specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = c.flags;
    // The source is a valid image and the destination is free, so the option under test is the one
    // thing that can make the copy fail.
    args.insert(args.end(), {s, d});
    RunResult r = copy(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Every option check happens before any image is opened.
    EXPECT_FALSE(fs::exists(tmp.path() / "dst"));
  }
}

TEST(E2ECopy, NameErrors) {
  testutil::TempDir tmp;
  struct Case {
    std::string src, dst, message;
  };
  // The source of the last two rows is an existing directory, so the complaint must be about the
  // destination. A missing parent directory is already refused with the name, before anything is
  // copied.
  const std::vector<Case> cases = {
      {"nosuch:x", "dir:" + tmp.str() + "/d", "Invalid source name nosuch:x: "},
      {"dir:" + tmp.str(), "nosuch:x", "Invalid destination name nosuch:x: "},
      {"dir:" + tmp.str(), "dir:/no/such/parent/d", "Invalid destination name dir:/no/such/parent/d: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = copy({c.src, c.dst});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST(E2ECopy, AcceptedOptionsStillCopy) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  struct Case {
    std::string name;
    std::vector<std::string> flags;
  };
  // For a copy between directories these options have little or nothing to act on; they must be
  // accepted all the same and leave a complete image.
  const std::vector<Case> cases = {
      {"retry", {"--retry-times", "2"}},
      {"tag", {"--additional-tag", "example.com/repo:extra", "--additional-tag", "other:v1"}},
      {"preserve", {"--preserve-digests", "--remove-signatures"}},
      {"deprecated-tls", {"--tls-verify=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = (tmp.path() / c.name).string();
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"dir:" + src.string(), "dir:" + dst});
    RunResult r = copy(args);
    EXPECT_EQ(r.status, 0) << r.err;
    checkImage(dst, "manifest.json", /*inspect=*/false);
    // The old flag still works and adds a warning that names its replacements, so stderr is
    // checked for this case alone.
    if (c.name == "deprecated-tls") {
      EXPECT_THAT(r.err, HasSubstr("'--tls-verify' is deprecated, instead use: --src-tls-verify, --dest-tls-verify"));
    }
  }
}

TEST(E2ECopy, SigstoreSigningAndEncryptionAreNotBuiltYet) {
  testutil::TempDir tmp;
  const fs::path src = exampleImage(tmp.path());
  testutil::WriteFile(tmp.path() / "pass", "secret\n");
  struct Case {
    std::vector<std::string> flags;
  };
  // Only the passphrase file exists. The keys and the parameter file are never created, so the
  // refusal has to come before any complaint about a missing file.
  const std::vector<Case> cases = {
      {{"--sign-by-sigstore-private-key", (tmp.path() / "key").string(), "--sign-passphrase-file",
        (tmp.path() / "pass").string()}},
      {{"--encryption-key", "jwe:" + (tmp.path() / "key.pem").string()}},
      {{"--decryption-key", (tmp.path() / "key.pem").string()}},
      {{"--sign-by-sigstore", (tmp.path() / "params.yaml").string()}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"dir:" + src.string(), "dir:" + (tmp.path() / ("d" + std::to_string(n++))).string()});
    RunResult r = copy(args);
    EXPECT_EQ(r.status, 1);
    // Two wordings are accepted, "not built yet" and "not supported yet", because the cases need
    // not share one message.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("not (built|supported) yet"))) << r.err;
  }
}

}  // namespace
}  // namespace imgferry
