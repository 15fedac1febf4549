#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "copy/copy_testing.h"
#include "internal/manifest/manifest.h"
#include "internal/private/private.h"
#include "oci/internal/oci_testing.h"
#include "oci/layout/oci_transport.h"
#include "pkg/blobinfocache/none/none.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry::oci::layout {
namespace {

namespace fs = std::filesystem;
using ::imgferry::oci::testing::Bg;
namespace im = ::imgferry::internal::manifest;
namespace private_ = ::imgferry::internal::private_;
using ::imgferry::internal::digest::Digest;
using copy::testing::BuildImage;
using copy::testing::BuiltImage;
using copy::testing::ValidateImage;
using json = nlohmann::ordered_json;
using testing::Ref;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::ReadFile;
using testutil::WriteFile;

std::string tarOf(const std::string& name, const std::string& content) {
  return copy::testing::TarArchive({{name, content}});
}

BuiltImage ociImage(std::vector<std::string> layers, std::string arch = "amd64") {
  return BuildImage({.format = copy::testing::Format::OCI,
                     .layers = std::move(layers),
                     .compression = &pkg::compression::Gzip,
                     .architecture = std::move(arch)});
}

std::string hexOf(const Digest& d) { return std::string(d.Encoded()); }

// Writes img's blobs and manifest into the layout at dir (without touching
// index.json) and returns its index entry.
json putBlobs(const fs::path& dir, const BuiltImage& img) {
  for (const auto& [d, bytes] : img.blobs) WriteFile(dir / "blobs" / "sha256" / hexOf(d), bytes);
  WriteFile(dir / "blobs" / "sha256" / hexOf(img.manifestDigest), img.manifest);
  return {{"mediaType", img.mimeType}, {"digest", img.manifestDigest.String()}, {"size", img.manifest.size()}};
}

json named(json entry, const std::string& name) {
  entry["annotations"] = {{"org.opencontainers.image.ref.name", name}};
  return entry;
}

void writeIndex(const fs::path& dir, const json& entries) {
  WriteFile(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  WriteFile(dir / "index.json", json{{"schemaVersion", 2}, {"manifests", entries}}.dump());
}

json readIndex(const fs::path& dir) { return json::parse(ReadFile(dir / "index.json")); }

std::vector<std::string> refNames(const json& index) {
  std::vector<std::string> out;
  for (const auto& m : index["manifests"])
    out.push_back(m.contains("annotations") ? m["annotations"].value("org.opencontainers.image.ref.name", "") : "");
  return out;
}

std::set<std::string> blobNames(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir / "blobs" / "sha256")) return out;
  for (const auto& e : fs::directory_iterator(dir / "blobs" / "sha256")) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> blobsOf(const BuiltImage& img) {
  std::set<std::string> out{hexOf(img.manifestDigest)};
  for (const auto& [d, bytes] : img.blobs) out.insert(hexOf(d));
  return out;
}

// oci-image-tool checks the whole layout: index, manifests, configs, blob
// digests and sizes.
void expectValidLayout(const fs::path& dir) {
  if (!testutil::HaveProgram("oci-image-tool")) return;
  auto r = testutil::Run({"oci-image-tool", "validate", "--type", "image", dir.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

class OCILayoutTest : public ::testing::Test {
 protected:
  Result<std::string> copyTo(const std::string& dest, const std::string& src, copy::Options o = {},
                             const types::SystemContext* destSys = nullptr) {
    return testing::Copy(*Ref(dest), *Ref(src), tmp.path() / "cache", std::move(o), destSys);
  }
  // A dir image of img, as "dir:" name.
  std::string dirImage(const std::string& name, const BuiltImage& img) {
    copy::testing::WriteDirImage(tmp.path() / name, img);
    return "dir:" + (tmp.path() / name).string();
  }
  fs::path path(const std::string& name) const { return tmp.path() / name; }
  std::string oci(const std::string& layout, const std::string& image = "") const {
    return "oci:" + path(layout).string() + ":" + image;
  }

  testutil::TempDir tmp;
};

TEST_F(OCILayoutTest, ReferencesAndScopes) {
  const auto& t = Transport();
  EXPECT_EQ(t.Name(), "oci");
  auto a = Transport().ParseReference(path("l").string());
  auto b = Transport().ParseReference(path("l").string() + ":");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // With and without the trailing colon: one reference, whose text ends in
  // the colon.
  EXPECT_EQ((*a)->StringWithinTransport(), path("l").string() + ":");
  EXPECT_EQ((*a)->StringWithinTransport(), (*b)->StringWithinTransport());
  auto named = Transport().ParseReference(path("l").string() + ":repo/name:tag");
  ASSERT_OK(named);
  EXPECT_EQ((*named)->StringWithinTransport(), path("l").string() + ":repo/name:tag");
  const std::string real = fs::canonical(tmp.path()).string() + "/l";
  EXPECT_EQ((*named)->PolicyConfigurationIdentity(), real);
  auto ns = (*named)->PolicyConfigurationNamespaces();
  ASSERT_GE(ns.size(), 2u);
  EXPECT_EQ(ns[0], real);
  EXPECT_EQ(ns[1], fs::canonical(tmp.path()).string());
  EXPECT_EQ((*named)->DockerReference(), nullptr);

  EXPECT_THAT(Transport().ParseReference(path("l").string() + ":with blank"), ErrorText("Invalid image with blank"));
  EXPECT_THAT(NewReference(path("a:b").string(), ""),
              ErrorText("Invalid OCI reference: path " + path("a:b").string() + " contains a colon"));
  EXPECT_THAT(Transport().ParseReference(path("missing/l").string()), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("/a/../b"),
              ErrorText("Invalid scope /a/../b: Uses non-canonical path format, perhaps try with path /b"));
}

TEST_F(OCILayoutTest, ChoosingTheImageToRead) {
  auto a = ociImage({tarOf("a", "a")});
  auto b = ociImage({tarOf("b", "b")});
  const fs::path dir = path("l");
  json ea = putBlobs(dir, a), eb = putBlobs(dir, b);
  json docker = named(ea, "docker");
  docker["mediaType"] = im::DockerV2Schema2MediaType;

  struct Case {
    std::string name;
    json entries;
    std::string image;
    std::string wantError;  // empty: reads a
  };
  const std::vector<Case> cases = {
      {"one unnamed entry", json::array({ea}), "", ""},
      {"the named one", json::array({named(eb, "b"), named(ea, "a")}), "a", ""},
      {"the first of a name", json::array({eb, named(ea, "x"), named(eb, "x")}), "x", ""},
      {"two entries, no name", json::array({ea, eb}), "", "more than one image in oci, choose an image"},
      {"no entries, no name", json::array(), "", "more than one image in oci, choose an image"},
      {"unknown name", json::array({named(ea, "a")}), "nope", "no descriptor found for reference \"nope\""},
      {"unsupported type", json::array({docker}), "docker",
       "reference \"docker\" matches unsupported manifest MIME types "
       "[\"application/vnd.docker.distribution.manifest.v2+json\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeIndex(dir, c.entries);
    auto src = Ref(oci("l", c.image))->NewImageSource(Bg(), nullptr);
    if (!c.wantError.empty()) {
      EXPECT_THAT(src, ErrorText(c.wantError));
      continue;
    }
    ASSERT_OK(src);
    auto m = (*src)->GetManifest(Bg(), std::nullopt);
    ASSERT_OK(m);
    EXPECT_EQ(m->Bytes, a.manifest);
    EXPECT_EQ(m->MIMEType, im::MediaTypeImageManifest);
    EXPECT_TRUE((*src)->HasThreadSafeGetBlob());
    EXPECT_OK((*src)->Close());
  }
  writeIndex(dir, json::array({named(ea, "a")}));
  EXPECT_THAT(Ref(oci("l", "b"))->NewImageSource(Bg(), nullptr), ErrorIs(ErrorKind::ImageNotFound));
  fs::remove(dir / "index.json");
  EXPECT_THAT(Ref(oci("l"))->NewImageSource(Bg(), nullptr), ErrorIs(ErrorKind::NotFound));
}

TEST_F(OCILayoutTest, WritingAddsOrMovesNames) {
  auto a = ociImage({tarOf("base", "base"), tarOf("a", "a")});
  auto b = ociImage({tarOf("base", "base"), tarOf("b", "b")});
  const std::string srcA = dirImage("a", a), srcB = dirImage("b", b);

  ASSERT_OK(copyTo(oci("l", "latest"), srcA));
  EXPECT_EQ(ReadFile(path("l") / "oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  // Compact, and no newline after it.
  EXPECT_EQ(ReadFile(path("l") / "index.json"),
            R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                a.manifestDigest.String() + R"(","size":)" + std::to_string(a.manifest.size()) +
                R"(,"annotations":{"org.opencontainers.image.ref.name":"latest"}}]})");
  for (const char* f : {"oci-layout", "index.json"})
    EXPECT_EQ(fs::status(path("l") / f).permissions(), fs::perms(0644)) << f;
  EXPECT_EQ(fs::status(path("l") / "blobs").permissions(), fs::perms(0755));

  // The name moves to B; A stays, unnamed.
  ASSERT_OK(copyTo(oci("l", "latest"), srcB));
  json index = readIndex(path("l"));
  ASSERT_EQ(index["manifests"].size(), 2u);
  EXPECT_EQ(index["manifests"][0]["digest"], a.manifestDigest.String());
  EXPECT_EQ(refNames(index), (std::vector<std::string>{"", "latest"}));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "latest"))));
  expectValidLayout(path("l"));

  // The same content under another name is another entry; written again
  // without a name, it replaces the unnamed entry of the same digest.
  ASSERT_OK(copyTo(oci("l", "other"), srcB));
  EXPECT_EQ(refNames(readIndex(path("l"))), (std::vector<std::string>{"", "latest", "other"}));
  ASSERT_OK(copyTo(oci("l"), srcA));
  EXPECT_EQ(readIndex(path("l"))["manifests"].size(), 3u);
  ASSERT_OK(copyTo(oci("u"), srcA));
  ASSERT_OK(copyTo(oci("u"), srcA));
  EXPECT_EQ(readIndex(path("u"))["manifests"].size(), 1u);
  EXPECT_OK(ValidateImage(*Ref(oci("u"))));

  for (const auto& e : fs::directory_iterator(path("l")))
    EXPECT_EQ(e.path().filename().string().find("oci-put-blob"), std::string::npos) << e.path();

  // Copying within one layout takes nothing away from the source.
  EXPECT_EQ(*Ref(oci("l", "copy"))->OverwritesSource(*Ref(oci("l", "latest"))), false);
  ASSERT_OK(copyTo(oci("l", "copy"), oci("l", "latest")));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "copy"))));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "latest"))));
}

TEST_F(OCILayoutTest, DestinationProperties) {
  auto dest = Ref(oci("l", "x"))->NewImageDestination(Bg(), nullptr);
  ASSERT_OK(dest);
  auto& d = **dest;
  EXPECT_EQ(d.SupportedManifestMIMETypes(),
            (std::vector<std::string>{std::string(im::MediaTypeImageManifest), std::string(im::MediaTypeImageIndex)}));
  EXPECT_EQ(d.DesiredLayerCompression(), types::CompressLayer);
  EXPECT_TRUE(d.AcceptsForeignLayerURLs());
  EXPECT_FALSE(d.MustMatchRuntimeOS());
  EXPECT_TRUE(d.HasThreadSafePutBlob());
  EXPECT_FALSE(d.SupportsPutBlobPartial());
  EXPECT_THAT(d.SupportsSignatures(Bg()), ErrorText("Pushing signatures for OCI images is not supported"));
  EXPECT_OK(d.PutSignaturesWithFormat(Bg(), {}, std::nullopt));

  auto& cache = pkg::blobinfocache::none::NoCache();
  {
    ::imgferry::internal::io::StringReader in("blob");
    EXPECT_THAT(d.PutBlobWithOptions(Bg(), in, types::BlobInfo{.Size = 9}, private_::PutBlobOptions{.Cache = &cache}),
                ErrorText(::testing::HasSubstr("Size mismatch when copying sha256:")));
    private_::TryReusingBlobOptions ro{.Cache = &cache};
    EXPECT_THAT(d.TryReusingBlobWithOptions(Bg(), types::BlobInfo{}, ro),
                ErrorText("Can not check for a blob with unknown digest"));
    auto missing = d.TryReusingBlobWithOptions(Bg(), types::BlobInfo{.Digest = Digest::FromBytes("x")}, ro);
    ASSERT_OK(missing);
    EXPECT_FALSE(missing->has_value());
  }
  ASSERT_OK(d.Close());
  // Closed without a commit: no index.
  EXPECT_FALSE(fs::exists(path("l") / "index.json"));

  types::SystemContext keep;
  keep.OCIAcceptUncompressedLayers = true;
  auto d2 = Ref(oci("l", "x"))->NewImageDestination(Bg(), &keep);
  ASSERT_OK(d2);
  EXPECT_EQ((*d2)->DesiredLayerCompression(), types::KeepCompression);
  EXPECT_OK((*d2)->Close());
}

TEST_F(OCILayoutTest, ManifestListsSurviveWithAllInstances) {
  auto list = copy::testing::BuildList(
      im::MediaTypeImageIndex,
      {{.format = copy::testing::Format::OCI, .layers = {tarOf("x", "amd64")}, .compression = &pkg::compression::Gzip},
       {.format = copy::testing::Format::OCI,
        .layers = {tarOf("x", "arm64")},
        .compression = &pkg::compression::Gzip,
        .architecture = "arm64"}});
  copy::testing::WriteDirList(path("src"), list);
  copy::Options o;
  o.ImageListSelection = copy::CopyAllImages;
  ASSERT_OK(copyTo(oci("l", "multi"), "dir:" + path("src").string(), o));
  json index = readIndex(path("l"));
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["mediaType"], im::MediaTypeImageIndex);
  EXPECT_EQ(ReadFile(path("l") / "blobs" / "sha256" / hexOf(Digest::FromBytes(list.manifest))), list.manifest);
  expectValidLayout(path("l"));

  // Instances read back with their media types.
  auto src = Ref(oci("l", "multi"))->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src);
  auto inst = (*src)->GetManifest(Bg(), list.instances[1].manifestDigest);
  ASSERT_OK(inst);
  EXPECT_EQ(inst->Bytes, list.instances[1].manifest);
  EXPECT_EQ(inst->MIMEType, im::MediaTypeImageManifest);
  EXPECT_OK((*src)->Close());

  ASSERT_OK(copyTo("dir:" + path("back").string(), oci("l", "multi"), o));
  EXPECT_EQ(ReadFile(path("back") / "manifest.json"), list.manifest);
  EXPECT_OK(ValidateImage(*Ref("dir:" + path("back").string())));
}

TEST_F(OCILayoutTest, DeleteRemovesOnlyBlobsNoOtherImageUses) {
  auto a = ociImage({tarOf("base", "base"), tarOf("a", "a")});
  auto b = ociImage({tarOf("base", "base"), tarOf("b", "b")});
  ASSERT_OK(copyTo(oci("l", "a"), dirImage("a", a)));
  ASSERT_OK(copyTo(oci("l", "b"), dirImage("b", b)));
  // The two share their base layer.
  ASSERT_EQ(a.layerDigests[0], b.layerDigests[0]);
  ::chmod((path("l") / "index.json").c_str(), 0640);

  ASSERT_OK(Ref(oci("l", "a"))->DeleteImage(Bg(), nullptr));
  EXPECT_EQ(blobNames(path("l")), blobsOf(b));
  json index = readIndex(path("l"));
  EXPECT_EQ(refNames(index), (std::vector<std::string>{"b"}));
  const std::string text = ReadFile(path("l") / "index.json");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(fs::status(path("l") / "index.json").permissions(), fs::perms(0640));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "b"))));
  expectValidLayout(path("l"));

  EXPECT_THAT(Ref(oci("l", "a"))->DeleteImage(Bg(), nullptr), ErrorIs(ErrorKind::ImageNotFound));
  ASSERT_OK(Ref(oci("l", "b"))->DeleteImage(Bg(), nullptr));
  EXPECT_TRUE(blobNames(path("l")).empty());
  EXPECT_TRUE(readIndex(path("l"))["manifests"].empty());
}

TEST_F(OCILayoutTest, DeleteCountsNestedIndexes) {
  auto list = copy::testing::BuildList(
      im::MediaTypeImageIndex,
      {{.format = copy::testing::Format::OCI, .layers = {tarOf("x", "1")}, .compression = &pkg::compression::Gzip},
       {.format = copy::testing::Format::OCI, .layers = {tarOf("x", "2")}, .compression = &pkg::compression::Gzip}});
  const fs::path dir = path("l");
  json entries = json::array();
  for (const auto& inst : list.instances) putBlobs(dir, inst);
  WriteFile(dir / "blobs" / "sha256" / hexOf(Digest::FromBytes(list.manifest)), list.manifest);
  json listEntry = {{"mediaType", list.mimeType},
                    {"digest", Digest::FromBytes(list.manifest).String()},
                    {"size", list.manifest.size()}};
  // The second instance is also an image of its own.
  writeIndex(dir, json::array({named(listEntry, "list"), named(putBlobs(dir, list.instances[1]), "single")}));
  ASSERT_OK(Ref(oci("l", "list"))->DeleteImage(Bg(), nullptr));
  EXPECT_EQ(blobNames(dir), blobsOf(list.instances[1]));

  // A type the count does not know fails before anything changes.
  json odd = named(putBlobs(dir, list.instances[0]), "odd");
  odd["mediaType"] = im::DockerV2Schema2MediaType;
  writeIndex(dir, json::array({named(putBlobs(dir, list.instances[1]), "single"), odd}));
  const std::string before = ReadFile(dir / "index.json");
  EXPECT_THAT(Ref(oci("l", "single"))->DeleteImage(Bg(), nullptr),
              ErrorText("unsupported mediaType in index: \"application/vnd.docker.distribution.manifest.v2+json\""));
  EXPECT_EQ(ReadFile(dir / "index.json"), before);
}

TEST_F(OCILayoutTest, FailedDeleteNeverLeavesTheIndexPointingAtRemovedBlobs) {
  auto a = ociImage({tarOf("a1", "a1"), tarOf("a2", "a2")});
  auto b = ociImage({tarOf("b", "b")});
  ASSERT_OK(copyTo(oci("l", "a"), dirImage("a", a)));
  ASSERT_OK(copyTo(oci("l", "b"), dirImage("b", b)));
  // A layer that cannot be removed (a non-empty directory in its place)
  // makes the deletion fail part-way.
  const fs::path stuck = path("l") / "blobs" / "sha256" / hexOf(a.layerDigests[1]);
  fs::remove(stuck);
  WriteFile(stuck / "inside", "x");
  EXPECT_THAT(Ref(oci("l", "a"))->DeleteImage(Bg(), nullptr), ErrorIs(ErrorKind::IO));
  // The index no longer names the image, and everything it names is there.
  EXPECT_EQ(refNames(readIndex(path("l"))), (std::vector<std::string>{"b"}));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "b"))));
  EXPECT_FALSE(fs::exists(path("l") / "blobs" / "sha256" / hexOf(a.layerDigests[0])));
}

TEST_F(OCILayoutTest, SharedBlobDirectory) {
  auto a = ociImage({tarOf("a", "a")});
  fs::create_directories(path("shared"));
  types::SystemContext sys;
  sys.OCISharedBlobDirPath = path("shared").string();
  copy::Options o;
  o.SourceCtx = nullptr;
  ASSERT_OK(copyTo(oci("l", "a"), dirImage("a", a), o, &sys));
  EXPECT_TRUE(blobNames(path("l")).empty());
  EXPECT_TRUE(fs::is_directory(path("l") / "blobs"));
  std::set<std::string> shared;
  for (const auto& e : fs::directory_iterator(path("shared") / "sha256")) shared.insert(e.path().filename().string());
  EXPECT_EQ(shared, blobsOf(a));
  EXPECT_OK(ValidateImage(*Ref(oci("l", "a")), &sys));
  // Without the shared directory the layout lacks its blobs.
  EXPECT_FALSE(ValidateImage(*Ref(oci("l", "a"))).has_value());

  // Deleting never touches the shared directory.
  ASSERT_OK(Ref(oci("l", "a"))->DeleteImage(Bg(), &sys));
  EXPECT_TRUE(readIndex(path("l"))["manifests"].empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(path("shared") / "sha256"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(blobsOf(a).size()));
}

TEST_F(OCILayoutTest, WritersAndDeletesTakeTurns) {
  auto a = ociImage({tarOf("a", "a")});
  ASSERT_OK(copyTo(oci("l", "a"), dirImage("a", a)));
  auto first = Ref(oci("l", "b"))->NewImageDestination(Bg(), nullptr);
  ASSERT_OK(first);
  {
    auto [ctx, cancel] = ::imgferry::internal::context::WithTimeout(Bg(), std::chrono::milliseconds(50));
    EXPECT_THAT(Ref(oci("l", "c"))->NewImageDestination(ctx, nullptr), ErrorIs(ErrorKind::DeadlineExceeded));
    EXPECT_THAT(Ref(oci("l", "a"))->DeleteImage(ctx, nullptr), ErrorIs(ErrorKind::DeadlineExceeded));
    cancel();
  }
  // Reading does not wait.
  auto src = Ref(oci("l", "a"))->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src);
  EXPECT_OK((*src)->Close());
  ASSERT_OK((*first)->Close());
  EXPECT_OK(Ref(oci("l", "a"))->DeleteImage(Bg(), nullptr));
}

TEST_F(OCILayoutTest, HostileLayoutsCannotLeadOutside) {
  auto a = ociImage({tarOf("a", "a")});
  WriteFile(path("outside") / "secret", "secret");
  const fs::path dir = path("l");
  json entry = putBlobs(dir, a);
  writeIndex(dir, json::array({entry}));

  // index.json as a link out, or to a device that never ends.
  fs::rename(dir / "index.json", path("outside") / "index.json");
  for (const fs::path& target : {path("outside") / "index.json", fs::path("../outside/index.json"),
                                 fs::path("/dev/zero")}) {
    SCOPED_TRACE(target.string());
    fs::remove(dir / "index.json");
    fs::create_symlink(target, dir / "index.json");
    EXPECT_THAT(Ref(oci("l"))->NewImageSource(Bg(), nullptr), ErrorIs(ErrorKind::PermissionDenied));
  }
  fs::remove(dir / "index.json");
  fs::rename(path("outside") / "index.json", dir / "index.json");

  // A blob that is a link to a file outside, and a blobs directory that is.
  const fs::path layer = dir / "blobs" / "sha256" / hexOf(a.layerDigests[0]);
  fs::remove(layer);
  fs::create_symlink(path("outside") / "secret", layer);
  auto src = Ref(oci("l"))->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src);
  auto& cache = pkg::blobinfocache::none::NoCache();
  EXPECT_THAT((*src)->GetBlob(Bg(), types::BlobInfo{.Digest = a.layerDigests[0]}, cache),
              ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_OK((*src)->Close());

  fs::rename(dir / "blobs", path("moved-blobs"));
  fs::create_symlink("/", dir / "blobs");
  auto src2 = Ref(oci("l"))->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src2);
  EXPECT_THAT((*src2)->GetManifest(Bg(), std::nullopt), ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_OK((*src2)->Close());
  // A destination does not write through it either.
  fs::remove(dir / "blobs");
  fs::create_symlink(path("outside"), dir / "blobs");
  EXPECT_THAT(Ref(oci("l", "x"))->NewImageDestination(Bg(), nullptr), ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_EQ(testing::Tree(path("outside")), (std::map<std::string, std::string>{{"secret", "secret"}}));
}

TEST_F(OCILayoutTest, ForeignLayersWithoutHTTPURLsComeFromTheLayout) {
  auto a = ociImage({tarOf("a", "a")});
  const fs::path dir = path("l");
  writeIndex(dir, json::array({putBlobs(dir, a)}));
  auto src = Ref(oci("l"))->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src);
  auto& cache = pkg::blobinfocache::none::NoCache();
  types::BlobInfo info{.Digest = a.layerDigests[0], .URLs = {"file:///nonexistent", "ftp://x/y", "not a url"}};
  auto b = (*src)->GetBlob(Bg(), info, cache);
  ASSERT_OK(b);
  EXPECT_EQ(*::imgferry::internal::io::ReadAll(*b->Stream, 1 << 20), a.blobs.at(a.layerDigests[0]));
  EXPECT_EQ(b->Size, static_cast<int64_t>(a.blobs.at(a.layerDigests[0]).size()));
  EXPECT_OK((*src)->Close());
}

}  // namespace
}  // namespace imgferry::oci::layout
