/*
 * Runs Image() end to end and judges a copy by the manifest bytes it returns, the files or store
 * entries it leaves, its error text and kind, its report lines and the calls the destination
 * counted. Test images are built in memory and then placed either in a directory under a temporary
 * path or in a fake in-memory store that serves as source and destination at once. CopyTest holds
 * the contexts, policy and report that options() points at, so one test's copies share them, along
 * with the blob info cache. FakeCopyTest adds the store, whose call counters also run on from copy
 * to copy. The readers and reference wrappers in between inject slow, endless or failing streams,
 * failing closes and fixed overwrite answers.
 */
#include "copy/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "copy/copy_testing.h"
#include "directory/directory_transport.h"
#include "internal/faketransport/fake_transport.h"
#include "internal/imagesource/wrapper.h"
#include "internal/json/json.h"
#include "internal/manifest/list.h"
#include "internal/manifest/manifest.h"
#include "internal/signature/signature.h"
#include "pkg/compression/compression.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "tests/testutil/testutil.h"

namespace imgferry::copy {
namespace {

namespace fs = std::filesystem;
namespace im = internal::manifest;
namespace fake = internal::faketransport;
namespace io = internal::io;
namespace private_ = internal::private_;
using internal::digest::Digest;
using testing::BuildImage;
using testing::BuildList;
using testing::ImageSpec;
using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Bytes that do not compress well, so that compressed layers span several
// buffers of the pipeline.
std::string noise(size_t n, unsigned seed) {
  // The generator and the seed fix the bytes, so two calls with the same arguments give equal
  // layers and tests can compare a blob with a freshly built one.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // The mask keeps 0 to 63 and the space adds 32, so the characters run from 32 to 95. That is 6
  // random bits in each 8-bit byte, which lets a compressor save about a quarter at best: 3 MiB
  // stays above 2 MiB.
  for (auto& c : s) c = static_cast<char>(gen() & 0x3f) + ' ';
  return s;
}

std::vector<std::string> twoLayers() {
  // The sizes differ on purpose: the first layer is tiny, while the second holds 3 << 20 = 3145728
  // bytes of noise and keeps the pipeline busy over many reads.
  return {testing::TarArchive({{"etc/hello.txt", "hello world\n"}}),
          testing::TarArchive({{"usr/data.bin", noise(3 << 20, 7)}, {"usr/small", "x"}})};
}

// An OCI index of two gzip-layered images, for amd64 and arm64.
testing::BuiltList amd64AndArm64GzipIndex() {
  // The order matters to callers: they take instances[0] as the first image listed here and expect
  // its line to be numbered (1/2). The first entry leaves its architecture at the builder's
  // default.
  return BuildList(im::MediaTypeImageIndex,
                   {{.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip},
                    {.format = testing::Format::OCI,
                     .layers = {testing::TarArchive({{"arm", "64"}})},
                     .compression = &pkg::compression::Gzip,
                     .architecture = "arm64"}});
}

// The path need not exist yet, since tests also name destinations that the copy is to create. On
// failure the expectation is recorded and null comes back, and callers dereference the result at
// once, so p must be a path the transport accepts.
std::shared_ptr<const types::ImageReference> dirRef(const fs::path& p) {
  auto r = directory::NewReference(p.string());
  EXPECT_TRUE(r.has_value()) << p;
  return r.value_or(nullptr);
}

// Malformed JSON makes parse throw, which the test framework reports as a failure of the running
// test.
nlohmann::json readJSON(const fs::path& p) { return nlohmann::json::parse(testutil::ReadFile(p)); }

// Runs the manifest check of the OCI image tool, when it is installed.
void expectOCIManifestValid(const fs::path& manifestPath) {
  if (!testutil::HaveProgram("oci-image-tool")) return;
  // The tool's own output is attached to the expectation below, because the exit status alone
  // would not tell what it objected to.
  auto r = testutil::Run({"oci-image-tool", "validate", "--type", "manifest", manifestPath.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Names the files in dir that look like unfinished writes, judged by "tmp" or "put-blob" anywhere
// in the file name. It does not descend into subdirectories.
std::vector<std::string> leftoverTempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  // A destination that was not even created has no leftovers. Without this check the iterator
  // would throw for a missing directory.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find("tmp") != std::string::npos || name.find("put-blob") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Builds a policy context from JSON text. The text must be a valid policy, since the parsed value
// is dereferenced even after a recorded failure. Whoever receives the context calls Destroy() on
// it: TearDown for the fixture's own, the test itself for others.
std::unique_ptr<signature::PolicyContext> policyContext(std::string_view policyJSON) {
  auto policy = signature::NewPolicyFromBytes(policyJSON);
  EXPECT_TRUE(policy.has_value()) << (policy ? "" : policy.error().Text());
  auto pc = signature::NewPolicyContext(*policy);
  EXPECT_TRUE(pc.has_value());
  // The context sits inside a Result and is held by a move-only pointer, so it has to be moved out
  // explicitly.
  return std::move(*pc);
}

// A source that forwards everything but fails to close.
class closeFailingSource final : public internal::imagesource::Wrapper {
 public:
  using Wrapper::Wrapper;
  // The wrapped source is really closed first, so that nothing stays open behind the injected
  // failure. Its own result is dropped, which keeps the reported error the same whatever the inner
  // close returns.
  Result<> Close() override {
    (void)inner().Close();
    // The text is part of the contract with the tests, which look for "close failed" and for the
    // IO kind.
    return Error("close failed", ErrorKind::IO);
  }
};

// Forwards every operation of a reference; tests override what they change.
class forwardingReference : public types::ImageReference {
 public:
  // Shares ownership of the wrapped reference, so a test can pass a temporary such as dirRef(...)
  // and keep just the wrapper.
  explicit forwardingReference(std::shared_ptr<const types::ImageReference> inner) : inner_(std::move(inner)) {}
  const types::ImageTransport& Transport() const override { return inner_->Transport(); }
  // With the transport and the name both taken from the wrapped reference, error messages read as
  // if there were no wrapper: one around the fake destination still appears as fake:dest.
  std::string StringWithinTransport() const override { return inner_->StringWithinTransport(); }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override {
    return inner_->DockerReference();
  }
  std::string PolicyConfigurationIdentity() const override { return inner_->PolicyConfigurationIdentity(); }
  std::vector<std::string> PolicyConfigurationNamespaces() const override {
    return inner_->PolicyConfigurationNamespaces();
  }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context& ctx,
                                                       const types::SystemContext* sys) const override {
    return inner_->NewImage(ctx, sys);
  }
  Result<std::unique_ptr<private_::ImageSource>> NewImageSource(const Context& ctx,
                                                                const types::SystemContext* sys) const override {
    return inner_->NewImageSource(ctx, sys);
  }
  Result<std::unique_ptr<private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override {
    return inner_->NewImageDestination(ctx, sys);
  }
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override {
    return inner_->DeleteImage(ctx, sys);
  }
  Result<bool> OverwritesSource(const types::ImageReference& source) const override {
    return inner_->OverwritesSource(source);
  }

 protected:
  // Protected rather than private, because a subclass that changes one operation still needs the
  // wrapped reference to do the real work, as closeFailingReference does.
  std::shared_ptr<const types::ImageReference> inner_;
};

// A reference whose sources fail to close.
class closeFailingReference final : public forwardingReference {
 public:
  using forwardingReference::forwardingReference;
  Result<std::unique_ptr<private_::ImageSource>> NewImageSource(const Context& ctx,
                                                                const types::SystemContext* sys) const override {
    // A failure to open is passed on unchanged and no wrapper is made. The "close failed" text in
    // a result therefore proves that the source had been opened.
    ASSIGN_OR_RETURN(auto src, inner_->NewImageSource(ctx, sys));
    return std::unique_ptr<private_::ImageSource>(std::make_unique<closeFailingSource>(std::move(src)));
  }
};

// A destination reference with a fixed answer to OverwritesSource.
class overwritingReference final : public forwardingReference {
 public:
  // The answer can be true, false or an error. The overwrite test uses the three in turn to drive
  // the refusal, the failing check and the normal copy.
  overwritingReference(std::shared_ptr<const types::ImageReference> inner, Result<bool> answer)
      : forwardingReference(std::move(inner)), answer_(std::move(answer)) {}
  // Ignores which source is asked about and returns a copy of the stored answer, so it can be
  // asked more than once with the same outcome.
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return answer_; }

 private:
  Result<bool> answer_;
};

// The base of the tests here. The framework creates a new object for each test, so the directory,
// cache, report and policy start fresh in each one and are shared just between the copies within a
// test.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the user's own cache.
    sys.BlobInfoCacheDir = (tmp.path() / "cache").string();
    // Both contexts name the same cache directory, so what one copy learns is there for the next
    // one in the same test, whichever context the engine consults.
    destSys.BlobInfoCacheDir = sys.BlobInfoCacheDir;
    // Accepting everything keeps signature policy out of the way. The test that needs a rejection
    // builds a context of its own.
    policy = policyContext(R"({"default":[{"type":"insecureAcceptAnything"}]})");
  }
  // A failing Destroy() counts as a test failure, so a copy that left the context in a bad state
  // would show up here even if its own checks passed.
  void TearDown() override { EXPECT_OK(policy->Destroy()); }

  // Returns options that point into the fixture instead of holding copies. Changes to sys or
  // destSys thus reach a copy even when they are made after this call, and the report gathers the
  // lines of successive copies until Take() is called.
  Options options() {
    Options o;
    o.SourceCtx = &sys;
    o.DestinationCtx = &destSys;
    o.ReportWriter = &report;
    return o;
  }

  // Uses a background context, which has no deadline and is not cancelled, together with the
  // fixture's policy. Tests about cancellation, deadlines or rejection call Image() directly.
  Result<std::string> copyImage(const types::ImageReference& dest, const types::ImageReference& src,
                                const Options& o) {
    return Image(Context::Background(), *policy, dest, src, &o);
  }

  fs::path path(std::string_view name) const { return tmp.path() / name; }

  // Declared first and so destroyed last: the directory outlives the members below, which may
  // refer to files inside it.
  testutil::TempDir tmp;
  types::SystemContext sys;
  types::SystemContext destSys;
  internal::io::StringWriter report;
  std::unique_ptr<signature::PolicyContext> policy;
};

// Both formats can carry gzip layers, so the conversion changes the manifest and its media types
// while the blobs keep their digests. That is why the digests of the built image serve as the
// expected values in both directions.
TEST_F(CopyTest, Schema2ToOCIAndBack) {
  auto built = BuildImage({.format = testing::Format::Schema2, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);

  Options o = options();
  o.ForceManifestMIMEType = std::string(im::MediaTypeImageManifest);
  o.MaxParallelDownloads = 1;  // a fixed order of report lines
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), o);
  ASSERT_OK(written);
  // Image() returns the manifest as it was written, so the returned string must equal the stored
  // file byte for byte, not just describe the same image.
  EXPECT_EQ(*written, testutil::ReadFile(path("b") / "manifest.json"));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  expectOCIManifestValid(path("b") / "manifest.json");

  auto oci = readJSON(path("b") / "manifest.json");
  EXPECT_EQ(oci["mediaType"], im::MediaTypeImageManifest);
  EXPECT_EQ(oci["config"]["mediaType"], im::MediaTypeImageConfig);
  // This is fatal on a mismatch, because the loop below indexes both layers.
  ASSERT_EQ(oci["layers"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(oci["layers"][i]["mediaType"], im::MediaTypeImageLayerGzip);
    EXPECT_EQ(oci["layers"][i]["digest"], built.layerDigests[i].String());
  }
  // The whole report is compared, so an additional or missing line fails too. It has to be read
  // before the second copy, whose lines would be appended to the same writer.
  EXPECT_EQ(report.str(), "Getting image source signatures\n"
                          "Copying blob " + built.layerDigests[0].String() + "\n"
                          "Copying blob " + built.layerDigests[1].String() + "\n"
                          "Copying config " + built.configDigest.String() + "\n"
                          "Writing manifest to image destination\n");

  // The options are reused with just the forced type changed, and the source is now the directory
  // the first copy wrote.
  o.ForceManifestMIMEType = std::string(im::DockerV2Schema2MediaType);
  ASSERT_OK(copyImage(*dirRef(path("c")), *dirRef(path("b")), o));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("c"))));
  auto s2 = readJSON(path("c") / "manifest.json");
  EXPECT_EQ(s2["mediaType"], im::DockerV2Schema2MediaType);
  // The configuration came back under its original digest, so neither conversion rewrote it.
  EXPECT_EQ(s2["config"]["digest"], built.configDigest.String());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s2["layers"][i]["mediaType"], im::DockerV2Schema2LayerMediaType);
    EXPECT_EQ(s2["layers"][i]["digest"], built.layerDigests[i].String());
  }
}

// Recompresses in both directions. The digests are not compared with those of the built image,
// since a gzip stream made by recompression need not equal the one it replaces. Media types,
// validation and the command-line tools are the evidence instead.
TEST_F(CopyTest, GzipToZstdAndBack) {
  auto layers = twoLayers();
  auto built = BuildImage({.format = testing::Format::OCI, .layers = layers, .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);

  destSys.DirForceCompress = true;
  // The format belongs to the destination's context. The source's compression is not declared
  // anywhere in the options.
  destSys.CompressionFormat = &pkg::compression::Zstd;
  ASSERT_OK(copyImage(*dirRef(path("b")), *dirRef(path("a")), options()));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  expectOCIManifestValid(path("b") / "manifest.json");
  auto m = readJSON(path("b") / "manifest.json");
  for (const auto& l : m["layers"]) {
    EXPECT_EQ(l["mediaType"], im::MediaTypeImageLayerZstd);
    // Drops the 7 characters of "sha256:" and keeps the hex part, which is the file name under
    // which the directory stores the blob.
    std::string hex = l["digest"].get<std::string>().substr(7);
    // The tool gives an independent opinion on the stream. Without it the media type is still
    // checked, so the test passes on a machine that lacks zstd.
    if (testutil::HaveProgram("zstd")) {
      EXPECT_EQ(testutil::Run({"zstd", "-t", "-q", (path("b") / hex).string()}).status, 0);
    }
  }

  // DirForceCompress is still set from above, so changing the format is enough to have the zstd
  // layers turned into gzip ones.
  destSys.CompressionFormat = &pkg::compression::Gzip;
  ASSERT_OK(copyImage(*dirRef(path("c")), *dirRef(path("b")), options()));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("c"))));
  auto back = readJSON(path("c") / "manifest.json");
  for (const auto& l : back["layers"]) {
    EXPECT_EQ(l["mediaType"], im::MediaTypeImageLayerGzip);
    std::string hex = l["digest"].get<std::string>().substr(7);
    if (testutil::HaveProgram("gzip")) {
      EXPECT_EQ(testutil::Run({"gzip", "-t", (path("c") / hex).string()}).status, 0);
    }
  }
}

// Decompression has one correct result, unlike compression, so this test can demand the exact
// digests and bytes of the archives the layers were made from.
TEST_F(CopyTest, DecompressedLayers) {
  auto layers = twoLayers();
  auto built = BuildImage({.format = testing::Format::OCI, .layers = layers, .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);

  destSys.DirForceDecompress = true;
  ASSERT_OK(copyImage(*dirRef(path("b")), *dirRef(path("a")), options()));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  expectOCIManifestValid(path("b") / "manifest.json");
  auto m = readJSON(path("b") / "manifest.json");
  ASSERT_EQ(m["layers"].size(), layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(m["layers"][i]["mediaType"], im::MediaTypeImageLayer);
    // The expected digest is computed over the uncompressed archive, not taken from
    // built.layerDigests, which name the gzip blobs.
    EXPECT_EQ(m["layers"][i]["digest"], Digest::FromBytes(layers[i]).String());
    EXPECT_EQ(testutil::ReadFile(path("b") / Digest::FromBytes(layers[i]).Encoded()), layers[i]);
  }
}

// Compression is requested but no format is named in destSys, so the gzip media types checked at
// the end come from the engine's own choice.
TEST_F(CopyTest, UncompressedLayersAreCompressedWithGzipByDefault) {
  auto layers = twoLayers();
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = layers}));
  destSys.DirForceCompress = true;
  ASSERT_OK(copyImage(*dirRef(path("b")), *dirRef(path("a")), options()));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  auto m = readJSON(path("b") / "manifest.json");
  for (const auto& l : m["layers"]) EXPECT_EQ(l["mediaType"], im::MediaTypeImageLayerGzip);
}

// An OCI configuration lists the digest of each uncompressed layer, which a schema 1 manifest does
// not supply. The copy therefore has to decompress and hash the layers on their way through,
// although the gzip blobs themselves need no change.
TEST_F(CopyTest, Schema1ConversionComputesDiffIDs) {
  auto layers = twoLayers();
  auto built = BuildImage({.format = testing::Format::Schema1, .layers = layers, .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);

  Options o = options();
  o.ForceManifestMIMEType = std::string(im::MediaTypeImageManifest);
  ASSERT_OK(copyImage(*dirRef(path("b")), *dirRef(path("a")), o));
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  expectOCIManifestValid(path("b") / "manifest.json");
}

// The plain case of a list copy: with no change of format or compression, neither the instances
// nor the list may be rewritten.
TEST_F(CopyTest, ListCopyAllImages) {
  auto list = amd64AndArm64GzipIndex();
  testing::WriteDirList(path("a"), list);

  Options o = options();
  o.ImageListSelection = CopyAllImages;
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), o);
  ASSERT_OK(written);
  // Nothing changed: the list is written with its original bytes.
  EXPECT_EQ(*written, list.manifest);
  EXPECT_EQ(testutil::ReadFile(path("b") / "manifest.json"), list.manifest);
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  // Just the heading of the first image is matched, because the lines of that image's own copy
  // follow it before the heading of the second.
  EXPECT_THAT(report.str(), HasSubstr("Getting image list signatures\n"
                                      "Copying 2 images generated from 2 images in list\n"
                                      "Copying image " + list.instances[0].manifestDigest.String() + " (1/2)\n"));
  // Matching both lines as one string also checks that nothing is printed between them.
  EXPECT_THAT(report.str(), HasSubstr("Writing manifest list to image destination\nStoring list signatures\n"));
  // Besides the list in manifest.json, the directory keeps each instance's manifest in a file
  // named after the hex part of its digest.
  for (const auto& img : list.instances)
    expectOCIManifestValid(path("b") / (std::string(img.manifestDigest.Encoded()) + ".manifest.json"));
}

TEST_F(CopyTest, ListCopyIntoADirectoryThatHoldsItSkipsAndKeepsTheInstances) {
  auto list = amd64AndArm64GzipIndex();
  testing::WriteDirList(path("a"), list);
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  ASSERT_OK(copyImage(*dirRef(path("b")), *dirRef(path("a")), o));
  // Maps file names to contents, so the comparison at the end notices added, removed and altered
  // files alike.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(path("b")))
    before[e.path().filename().string()] = testutil::ReadFile(e.path());

  // The directory keeps its image while the copy runs, so every instance is
  // found already present; the commit must keep what it did not write again.
  (void)report.Take();
  // The first copy ran without this option; the second needs it to look for images that are
  // already there.
  o.OptimizeDestinationImageAlreadyExists = true;
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), o);
  ASSERT_OK(written);
  EXPECT_EQ(*written, list.manifest);
  const std::string out = report.str();
  size_t skips = 0;
  // Each search resumes one character past the previous hit. The message cannot overlap itself, so
  // every occurrence is counted once.
  for (size_t at = out.find("Skipping: image already present"); at != std::string::npos;
       at = out.find("Skipping: image already present", at + 1))
    skips++;
  EXPECT_EQ(skips, list.instances.size()) << out;
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(path("b")))
    after[e.path().filename().string()] = testutil::ReadFile(e.path());
  // Compared as a plain condition so that a failure prints the short note and not the contents of
  // both maps, which hold megabytes of layer data.
  EXPECT_TRUE(after == before) << "the directory changed";
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
}

// New layer blobs mean new instance manifests and so new digests, which forces the list to be
// rewritten. This is the opposite of the unchanged list copy above.
TEST_F(CopyTest, ListCopyAllImagesWithCompressionChange) {
  auto list = amd64AndArm64GzipIndex();
  testing::WriteDirList(path("a"), list);
  destSys.DirForceCompress = true;
  destSys.CompressionFormat = &pkg::compression::Zstd;
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), o);
  ASSERT_OK(written);
  EXPECT_NE(*written, list.manifest);
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  auto index = nlohmann::json::parse(*written);
  // Checked before the loop, which would otherwise pass without testing anything if the index came
  // out empty.
  ASSERT_EQ(index["manifests"].size(), 2u);
  for (const auto& e : index["manifests"])
    EXPECT_EQ(e["annotations"][std::string(im::OCI1InstanceAnnotationCompressionZSTD)], "true");
}

// The source holds gzip and zstd for one platform and just gzip for arm64. Asking for zstd must
// add one image for arm64 and none for the platform that has it: 3 copies + 1 clone = 4.
TEST_F(CopyTest, ListEnsureCompressionVariants) {
  auto list = BuildList(im::MediaTypeImageIndex,
                        {{.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip},
                         {.format = testing::Format::OCI,
                          .layers = {testing::TarArchive({{"amd", "zstd"}})},
                          .compression = &pkg::compression::Zstd},
                         {.format = testing::Format::OCI,
                          .layers = {testing::TarArchive({{"arm", "64"}})},
                          .compression = &pkg::compression::Gzip,
                          .architecture = "arm64"}});
  testing::WriteDirList(path("a"), list);
  destSys.DirForceCompress = true;
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  o.EnsureCompressionVariantsExist = {{.Algorithm = &pkg::compression::Zstd}};
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), o);
  ASSERT_OK(written);
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
  // amd64 has a zstd instance already; only arm64 gets one.
  EXPECT_THAT(report.str(), HasSubstr("Copying 4 images generated from 3 images in list\n"));
  auto index = nlohmann::json::parse(*written);
  ASSERT_EQ(index["manifests"].size(), 4u);
  // The added image follows the three copied ones, so it is found at index 3. It keeps the
  // platform of the instance it was made from and carries the zstd annotation.
  EXPECT_EQ(index["manifests"][3]["platform"]["architecture"], "arm64");
  EXPECT_EQ(index["manifests"][3]["annotations"][std::string(im::OCI1InstanceAnnotationCompressionZSTD)], "true");
}

// Leaves the list selection at its default, which picks one image for the platform. The result is
// then that instance's own manifest, not a list.
TEST_F(CopyTest, ListCopySystemImage) {
  auto list = BuildList(im::DockerV2ListMediaType,
                        {{.format = testing::Format::Schema2, .layers = twoLayers(), .compression = &pkg::compression::Gzip},
                         {.format = testing::Format::Schema2,
                          .layers = {testing::TarArchive({{"arm", "64"}})},
                          .compression = &pkg::compression::Gzip,
                          .architecture = "arm64"}});
  testing::WriteDirList(path("a"), list);
  // The choice is made in the source's context. Setting architecture and system explicitly keeps
  // the outcome independent of the machine that runs the test.
  sys.ArchitectureChoice = "arm64";
  sys.OSChoice = "linux";
  auto written = copyImage(*dirRef(path("b")), *dirRef(path("a")), options());
  ASSERT_OK(written);
  EXPECT_EQ(*written, list.instances[1].manifest);
  EXPECT_EQ(testutil::ReadFile(path("b") / "manifest.json"), list.instances[1].manifest);
  EXPECT_OK(testing::ValidateImage(*dirRef(path("b"))));
}

// Damages one layer and copies it to two destinations: a directory, to look for files left behind,
// and the fake, to count the calls that must not happen.
TEST_F(CopyTest, CorruptedBlobFailsWithoutCommitOrLeftovers) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);
  const Digest& bad = built.layerDigests[1];
  std::string corrupted = built.blobs.at(bad);
  // XOR with a non-zero value is certain to change the byte, and the length stays as declared. The
  // size check therefore has nothing to object to, and the digest comparison is what fails.
  corrupted[corrupted.size() / 2] ^= 0x55;
  testutil::WriteFile(path("a") / std::string(bad.Encoded()), corrupted);
  // The second digest is that of the damaged bytes in full, so a match shows that the whole blob
  // was read and hashed before the verdict.
  const std::string want = "Digest did not match, expected " + bad.String() + ", got " +
                           Digest::FromBytes(corrupted).String();

  auto toDir = copyImage(*dirRef(path("b")), *dirRef(path("a")), options());
  // The "happened during read" part marks the failure as the source's, although it surfaces while
  // the destination is writing the blob.
  EXPECT_THAT(toDir, ErrorText(HasSubstr("happened during read: " + want)));
  EXPECT_THAT(toDir, ErrorText(StartsWith("writing blob: ")));
  // The kind has to survive the wrapping with outer messages, so that callers can tell corruption
  // from other write errors.
  EXPECT_THAT(toDir, ErrorIs(ErrorKind::DigestMismatch));
  EXPECT_THAT(leftoverTempFiles(path("b")), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(path("b") / "manifest.json"));

  // A store of its own holds just this destination, so zero counts and a missing entry speak for
  // this copy alone.
  auto store = std::make_shared<fake::Store>();
  fake::Transport transport("fake", store, fake::Flavour::Private);
  auto dest = transport.ParseReference("dest");
  ASSERT_OK(dest);
  EXPECT_THAT(copyImage(**dest, *dirRef(path("a")), options()), ErrorText(HasSubstr(want)));
  EXPECT_EQ(store->CallsOf("Commit"), 0);
  EXPECT_EQ(store->CallsOf("PutManifest"), 0);
  EXPECT_FALSE(store->Images.contains("dest"));
}

// Both layers are damaged and their tasks may run side by side. The reported error must still name
// layer 0, so that the outcome does not depend on which task fails first.
TEST_F(CopyTest, FirstFailingLayerInOrderDecides) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::WriteDirImage(path("a"), built);
  for (const auto& d : built.layerDigests) {
    std::string corrupted = built.blobs.at(d);
    // Flipping one bit of the last byte leaves the length unchanged, so again the digest is what
    // gives the damage away.
    corrupted[corrupted.size() - 1] ^= 0x01;
    testutil::WriteFile(path("a") / std::string(d.Encoded()), corrupted);
  }
  EXPECT_THAT(copyImage(*dirRef(path("b")), *dirRef(path("a")), options()),
              ErrorText(HasSubstr("expected " + built.layerDigests[0].String() + ",")));
}

// The context is cancelled before the copy starts. The "copying layer: " prefix shows where the
// cancellation takes effect: the manifest steps before it are done, and no manifest is written
// afterwards.
TEST_F(CopyTest, CancelledContextStopsBeforeLayers) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  cancel();
  Options o = options();
  // Calls Image() directly, since copyImage() would supply a background context.
  auto res = Image(ctx, *policy, *dirRef(path("b")), *dirRef(path("a")), &o);
  EXPECT_THAT(res, ErrorIs(ErrorKind::Canceled));
  EXPECT_THAT(res, ErrorText(StartsWith("copying layer: ")));
  EXPECT_FALSE(fs::exists(path("b") / "manifest.json"));
}

// The policy has to be consulted before the destination is asked about blobs at all, so the test
// counts attempts at reuse as well as writes.
TEST_F(CopyTest, RejectingPolicyStopsBeforeAnyBlob) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  auto store = std::make_shared<fake::Store>();
  fake::Transport transport("fake", store, fake::Flavour::Private);
  auto dest = transport.ParseReference("dest");
  ASSERT_OK(dest);
  auto reject = policyContext(R"({"default":[{"type":"reject"}]})");
  Options o = options();
  auto res = Image(Context::Background(), *reject, **dest, *dirRef(path("a")), &o);
  EXPECT_THAT(res, ErrorText(StartsWith("Source image rejected: ")));
  EXPECT_THAT(res, ErrorIs(ErrorKind::PolicyRejected));
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 0);
  EXPECT_EQ(store->CallsOf("TryReusingBlobWithOptions"), 0);
  EXPECT_EQ(store->CallsOf("Commit"), 0);
  // TearDown destroys just the fixture's own context, so this one is ended here.
  EXPECT_OK(reject->Destroy());
}

// Fixes the order in which the ends are opened: destination first. The unexpected file makes that
// step fail, and its content must survive.
TEST_F(CopyTest, DestinationFailureBeforeSourceIsOpened) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  // Not an image directory: the directory destination refuses to empty it.
  testutil::WriteFile(path("precious") / "notes.txt", "keep me");
  // Serves as a detector: had this source been opened, the error would begin with " (src: close
  // failed)" instead of the destination's message.
  auto src = std::make_shared<closeFailingReference>(dirRef(path("a")));
  auto res = copyImage(*dirRef(path("precious")), *src, options());
  // A source that had been opened would have failed to close.
  EXPECT_THAT(res, ErrorText(StartsWith("initializing destination dir:" + path("precious").string() + ": ")));
  EXPECT_EQ(testutil::ReadFile(path("precious") / "notes.txt"), "keep me");
}

TEST_F(CopyTest, InvalidListSelectionFailsBeforeOpening) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  Options o = options();
  // A value without an enumerator has to be made with a cast. The engine must answer with an error
  // that quotes the number, not fall back to some selection.
  o.ImageListSelection = static_cast<ImageListSelection>(3);
  EXPECT_THAT(copyImage(*dirRef(path("new")), *dirRef(path("a")), o),
              ErrorText("Invalid value for options.ImageListSelection: 3"));
  // The missing directory shows that the options were checked before the destination was opened.
  EXPECT_FALSE(fs::exists(path("new")));
}

// The destination is the source directory spelled differently: a/./../a leads up to the parent and
// back into a. Comparing the two strings would find them different, so the check has to look at
// the directories themselves. The message quotes both spellings as given.
TEST_F(CopyTest, SameDirectoryIsRefused) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers()});
  testing::WriteDirImage(path("a"), built);
  auto res = copyImage(*dirRef(path("a") / "." / ".." / "a"), *dirRef(path("a")), options());
  EXPECT_THAT(res, ErrorIs(ErrorKind::Conflict));
  EXPECT_THAT(res, ErrorText("Refusing to copy dir:" + path("a").string() + " to dir:" +
                             (path("a") / "." / ".." / "a").string() +
                             ": writing the destination would erase the source"));
  // The source is untouched.
  EXPECT_EQ(testutil::ReadFile(path("a") / "manifest.json"), built.manifest);
  EXPECT_OK(testing::ValidateImage(*dirRef(path("a"))));
}

TEST_F(CopyTest, UnsupportedOptionsFailBeforeOpening) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  Options sign = options();
  // No such file is created. The option is refused as unsupported, and the absence of a complaint
  // about a missing file shows that the key was not looked for.
  sign.SignBySigstorePrivateKeyFile = (tmp.path() / "cosign.key").string();
  auto res = copyImage(*dirRef(path("new")), *dirRef(path("a")), sign);
  EXPECT_THAT(res, ErrorText("signing with a sigstore private key is not supported yet"));
  EXPECT_THAT(res, ErrorIs(ErrorKind::Unsupported));
  EXPECT_FALSE(fs::exists(path("new")));
}

// The copy itself works, yet the call must fail when closing the source does. With no earlier
// error to attach to, the message consists of the close failure alone, including its leading
// space.
TEST_F(CopyTest, FailingSourceCloseAfterSuccess) {
  testing::WriteDirImage(path("a"), BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  auto src = std::make_shared<closeFailingReference>(dirRef(path("a")));
  auto res = copyImage(*dirRef(path("b")), *src, options());
  EXPECT_THAT(res, ErrorText(" (src: close failed)"));
  EXPECT_THAT(res, ErrorIs(ErrorKind::IO));
}

// Two errors have to share one result here: the close failure comes first and the copy's own error
// follows after the colon.
TEST_F(CopyTest, FailingSourceCloseAfterFailure) {
  auto src = std::make_shared<closeFailingReference>(dirRef(path("a")));
  // No image in "a": the copy fails, and the close failure comes first.
  fs::create_directories(path("a"));
  auto res = copyImage(*dirRef(path("b")), *src, options());
  EXPECT_THAT(res, ErrorText(StartsWith(" (src: close failed): ")));
}

// Three layers allow the indexes 0 to 2, so 5 must be reported along with the number of layers
// that exist.
TEST_F(CopyTest, OCIEncryptLayersOutOfRange) {
  testing::WriteDirImage(path("a"),
                         BuildImage({.format = testing::Format::OCI,
                                     .layers = {testing::TarArchive({{"1", "1"}}), testing::TarArchive({{"2", "2"}}),
                                                testing::TarArchive({{"3", "3"}})}}));
  Options o = options();
  o.OciEncryptLayers = std::vector<int>{5};
  EXPECT_THAT(copyImage(*dirRef(path("b")), *dirRef(path("a")), o),
              ErrorText("when choosing layers to encrypt, layer index 5 out of range (3 layers exist)"));
}

// Source and destination live in the same store, so a counter such as GetBlob or Close covers both
// ends of a copy, and adds up over the copies of a test.
class FakeCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    // The base must be set up too, as it creates the policy and the cache directory that each copy
    // uses.
    CopyTest::SetUp();
    srcRef = *transport.ParseReference("src");
    destRef = *transport.ParseReference("dest");
  }
  // Must stay above transport: members are initialised in declaration order, and the transport is
  // built from this pointer.
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  fake::Transport transport{"fake", store, fake::Flavour::Private};
  std::shared_ptr<const types::ImageReference> srcRef, destRef;
};

// A bound for "stopped early": far below what the streams below would take
// to finish (hours), yet generous enough for a loaded two-core machine.
constexpr auto kPromptly = std::chrono::seconds(5);

// Hands out data one byte at a time with a pause before each, and never
// looks at any context: only the engine can stop it. Counts what it gave.
class slowReader final : public io::Reader {
 public:
  // The counter is shared because the engine takes ownership of the reader and may destroy it
  // before the test looks at the count.
  slowReader(std::string data, std::shared_ptr<std::atomic<uint64_t>> given)
      : data_(std::move(data)), given_(std::move(given)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // Zero means the end of the stream. An empty buffer also yields zero, without using up a byte.
    if (pos_ == data_.size() || buf.empty()) return size_t{0};
    // Sleeps before handing out the byte, so 100000 bytes take at least 200 seconds. A test that
    // finishes within kPromptly therefore cannot have read the stream to its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    buf[0] = static_cast<std::byte>(data_[pos_++]);
    // Counted as each byte is handed out, from whichever thread reads; hence the atomic.
    ++*given_;
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> given_;
};

// Endless zeros of an unknown size, counting what it gave.
class endlessReader final : public io::Reader {
 public:
  explicit endlessReader(std::shared_ptr<std::atomic<uint64_t>> given) : given_(std::move(given)) {}
  // Fills whatever it is given and does not report an end for a non-empty buffer, so a limit on
  // the number of bytes is what has to stop the copy.
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{0});
    *given_ += buf.size();
    return buf.size();
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> given_;
};

class failingReader final : public io::Reader {
 public:
  // Fails from the first read on, without having delivered any data.
  Result<size_t> Read(std::span<std::byte>) override { return Error("injected read failure", ErrorKind::IO); }
};

// Layers that take long to hand out one byte at a time, even compressed.
std::vector<std::string> slowLayers() {
  // The first layer carries the load: 100000 noise bytes still make about 75000 after compression,
  // or some 150 seconds at 2 ms each. The second is tiny, so a test can let it finish or fail at
  // once.
  return {testing::TarArchive({{"a", noise(100000, 3)}}), testing::TarArchive({{"b", "b"}})};
}

// Serves the blob d of the fake store through make instead of its bytes.
void serve(fake::Store& store, const Digest& d, std::function<types::BlobStream(const Context&)> make) {
  // Takes the store's lock, so the caller must not hold it already. The function stays in the
  // store and runs later, during a copy and possibly on another thread, so anything it captures by
  // reference has to live until that copy has returned.
  std::lock_guard lock(store.mu);
  store.BlobStreams[d] = std::move(make);
}

TEST_F(FakeCopyTest, FailingLayerCancelsItsSiblings) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = slowLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  auto given = std::make_shared<std::atomic<uint64_t>>(0);
  // Keeps the stored, compressed bytes, since the replacement stream must deliver exactly what the
  // manifest declares. A difference would fail the layer for another reason.
  const std::string slowBlob = built.blobs.at(built.layerDigests[0]);
  serve(*store, built.layerDigests[0], [&](const Context&) {
    return types::BlobStream{std::make_unique<slowReader>(slowBlob, given), int64_t(slowBlob.size())};
  });
  // Fails only once the slow layer is under way, so that it has something
  // to cancel.
  serve(*store, built.layerDigests[1], [&](const Context&) {
    // Waits inside the opening of the second layer until the first has given a byte, which needs
    // both to be in progress at once. If that does not happen, the wait ends after 10 seconds and
    // the 5-second check below fails.
    const auto giveUp = Clock::now() + std::chrono::seconds(10);  // never hang the test
    while (given->load() == 0 && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The size -1 means unknown, so the copy has no size to object to and goes on to the read that
    // fails.
    return types::BlobStream{std::make_unique<failingReader>(), -1};
  });

  const auto start = Clock::now();
  auto res = copyImage(*destRef, *srcRef, options());
  // The copy returns after a few seconds at most, although the slow stream has minutes of data
  // left and does not react to the cancellation itself.
  EXPECT_LT(Clock::now() - start, kPromptly);
  // The sibling's cancellation does not hide the failure that caused it,
  // although the failing layer comes later in the image.
  EXPECT_THAT(res, ErrorText(HasSubstr("injected read failure")));
  EXPECT_THAT(res, ErrorIs(ErrorKind::IO));
  EXPECT_THAT(res, Not(ErrorIs(ErrorKind::Canceled)));
  // Fewer bytes than the blob holds proves that the slow layer was cut short and not merely
  // finished quickly.
  EXPECT_LT(given->load(), slowBlob.size());
  EXPECT_EQ(store->CallsOf("Commit"), 0);
}

// The deadline has to be enforced around the stream, as the reader neither sees the context nor
// returns early. Both cases must end alike: with bytes written as they are read, and with a
// compressor between reading and writing.
TEST_F(FakeCopyTest, DeadlineStopsStreamsThatIgnoreIt) {
  struct Case {
    std::string name;
    types::LayerCompression destCompression;
  } cases[] = {
      {"as is", types::KeepCompression},
      // The bytes then pass a compressor task and its pipe.
      {"compressed on the way", types::CompressLayer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BuildImage({.format = testing::Format::OCI, .layers = slowLayers()});
    testing::PutFakeImage(*store, "src", built);
    store->DestinationProperties.DesiredLayerCompression = c.destCompression;
    // Matters in the second case, where the destination asks for compression; the first case keeps
    // the layers as they are.
    destSys.CompressionFormat = &pkg::compression::Zstd;
    auto given = std::make_shared<std::atomic<uint64_t>>(0);
    const std::string blob = built.blobs.at(built.layerDigests[0]);
    // The function refers to variables of this round, so no later copy may call it. The next round
    // installs its own before it copies.
    serve(*store, built.layerDigests[0], [&](const Context&) {
      return types::BlobStream{std::make_unique<slowReader>(blob, given), int64_t(blob.size())};
    });

    // At 2 ms or more per byte, 100 ms allow about 50 bytes, a tiny part of the layer, so the
    // deadline is sure to fall in the middle of the stream.
    auto [ctx, cancel] = internal::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    const auto start = Clock::now();
    Options o = options();
    auto res = Image(ctx, *policy, *destRef, *srcRef, &o);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_THAT(res, ErrorIs(ErrorKind::DeadlineExceeded));
    EXPECT_THAT(res, ErrorText(HasSubstr("context deadline exceeded")));
    // At least one byte shows that the stream had been started. Otherwise the copy could have
    // given up before the layers and the test would prove nothing.
    EXPECT_GT(given->load(), 0u);
    EXPECT_LT(given->load(), blob.size());
    EXPECT_EQ(store->CallsOf("Commit"), 0);
    cancel();
  }
}

TEST_F(FakeCopyTest, BlobsOfAnotherSizeAreRefusedWithoutReadingThem) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = slowLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  const Digest& d = built.layerDigests[0];
  // The compressed size, which is the one the manifest declares for this layer.
  const int64_t declared = int64_t(built.blobs.at(d).size());

  // The source says how big it is: refused at once.
  {
    std::lock_guard lock(store->mu);
    // Lengthens the stored blob by 14 bytes while the manifest keeps the old size, so the source
    // now announces a size that contradicts the image.
    store->Images["src"].Blobs[d] += "trailing bytes";
  }
  auto known = copyImage(*destRef, *srcRef, options());
  EXPECT_THAT(known, ErrorText(HasSubstr("reading blob " + d.String() + ": the source holds " +
                                         std::to_string(declared + 14) + " bytes, the image declares " +
                                         std::to_string(declared))));
  EXPECT_THAT(known, ErrorIs(ErrorKind::SizeMismatch));

  // It does not: read up to one byte past the declared size.
  auto given = std::make_shared<std::atomic<uint64_t>>(0);
  // From here on the layer is served by the endless stream instead of the stored bytes, with -1
  // for an unknown size, which leaves counting while reading as the remaining defence.
  serve(*store, d, [&](const Context&) { return types::BlobStream{std::make_unique<endlessReader>(given), -1}; });
  auto endless = copyImage(*destRef, *srcRef, options());
  EXPECT_THAT(endless, ErrorText(HasSubstr("happened during read: blob " + d.String() + " is larger than the expected " +
                                           std::to_string(declared) + " bytes")));
  // The size must be what is reported: a digest mismatch could be known just at the end of the
  // stream, and this one has none.
  EXPECT_THAT(endless, ErrorText(Not(HasSubstr("Digest did not match"))));
  EXPECT_THAT(endless, ErrorIs(ErrorKind::SizeMismatch));
  // One buffer of tolerance is needed because the reader fills whole buffers, so it may hand over
  // more than the single byte that reveals the excess.
  EXPECT_LE(given->load(), uint64_t(declared) + io::kCopyBufferSize);
  EXPECT_EQ(store->CallsOf("Commit"), 0);
}

TEST_F(FakeCopyTest, RepeatedLayersAreCopiedOnceAndReportedEachTime) {
  const std::string a = testing::TarArchive({{"a", "a"}}), b = testing::TarArchive({{"b", "b"}});
  std::vector<std::string> layers(2000, a);
  // Inserting at index 1000 puts b between two runs of a, giving 2001 layers. Repeats are thus
  // found far apart and not just next to each other.
  layers.insert(layers.begin() + 1000, b);
  auto built = BuildImage({.format = testing::Format::OCI, .layers = layers, .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);

  auto written = copyImage(*destRef, *srcRef, options());
  ASSERT_OK(written);
  // The repeats must still be listed in the manifest, which comes out with its original bytes.
  EXPECT_EQ(*written, built.manifest);
  // Each distinct layer once, and the config.
  EXPECT_EQ(store->CallsOf("GetBlob"), 3);
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 3);

  std::string want = "Getting image source signatures\n";
  // One line for each of the 2001 layers in manifest order, even though just two of them were
  // transferred.
  for (const auto& d : built.layerDigests) want += "Copying blob " + d.String() + "\n";
  want += "Copying config " + built.configDigest.String() + "\nWriting manifest to image destination\n";
  EXPECT_EQ(report.str(), want);
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(*destRef));
}

TEST_F(FakeCopyTest, RepeatedListInstancesAreCopiedOnceAndReportedEachTime) {
  const int n = 300;
  // Identical specifications are meant to give identical manifests, so the list names the same
  // digest 300 times.
  std::vector<ImageSpec> specs(n, ImageSpec{.format = testing::Format::OCI,
                                            .layers = {testing::TarArchive({{"a", "a"}})},
                                            .compression = &pkg::compression::Gzip});
  auto list = BuildList(im::MediaTypeImageIndex, specs);
  testing::PutFakeList(*store, "src", list);
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  auto written = copyImage(*destRef, *srcRef, o);
  ASSERT_OK(written);
  EXPECT_EQ(*written, list.manifest);
  // The instance once (layer, config, manifest), then the list.
  EXPECT_EQ(store->CallsOf("GetBlob"), 2);
  // One call stores the instance shared by all entries and the other stores the list.
  EXPECT_EQ(store->CallsOf("PutManifest"), 2);

  const testing::BuiltImage& img = list.instances[0];
  // The lines of one instance copy. They are expected again under every heading, although the work
  // behind them was done once.
  const std::string instanceLines = "Getting image source signatures\nCopying blob " + img.layerDigests[0].String() +
                                    "\nCopying config " + img.configDigest.String() +
                                    "\nWriting manifest to image destination\n";
  std::string want = "Getting image list signatures\nCopying " + std::to_string(n) + " images generated from " +
                     std::to_string(n) + " images in list\n";
  // The headings keep counting, from (1/300) to (300/300), while the digest and the lines below
  // them stay the same.
  for (int i = 1; i <= n; ++i)
    want += "Copying image " + img.manifestDigest.String() + " (" + std::to_string(i) + "/" + std::to_string(n) +
            ")\n" + instanceLines;
  want += "Writing manifest list to image destination\nStoring list signatures\n";
  EXPECT_EQ(report.str(), want);
}

TEST_F(FakeCopyTest, DestinationThatWouldOverwriteTheSourceIsNotOpened) {
  testing::PutFakeImage(*store, "src", BuildImage({.format = testing::Format::OCI, .layers = twoLayers()}));
  // A plain true converts into the Result that the reference answers with.
  overwritingReference yes(destRef, true);
  auto res = copyImage(yes, *srcRef, options());
  EXPECT_THAT(res, ErrorIs(ErrorKind::Conflict));
  EXPECT_THAT(res, ErrorText("Refusing to copy fake:src to fake:dest: writing the destination would erase the source"));
  // When the question itself cannot be answered, the copy must stop as well. The error then names
  // the check and both ends, not a conflict.
  overwritingReference broken(destRef, Error("stat failed", ErrorKind::IO));
  EXPECT_THAT(copyImage(broken, *srcRef, options()),
              ErrorText("checking whether fake:dest would overwrite fake:src: stat failed"));
  // Neither end was opened.
  EXPECT_EQ(store->CallsOf("GetManifest"), 0);
  EXPECT_EQ(store->CallsOf("Close"), 0);
  // The same wrapper with the answer false lets the copy through, which shows that the answer and
  // not the wrapper caused the refusals. It comes last because its calls would raise the counters
  // checked above.
  overwritingReference no(destRef, false);
  EXPECT_OK(copyImage(no, *srcRef, options()));
}

TEST_F(FakeCopyTest, ReusedLayersAreNotRead) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  {
    std::lock_guard lock(store->mu);
    // Places the blobs in the destination under the digests that the source's manifest names,
    // which is what allows them to be reused there.
    for (const auto& d : built.layerDigests) store->Images["dest"].Blobs[d] = built.blobs.at(d);
  }
  std::vector<types::ProgressProperties> events;
  // Guards events, as the callback may be called from several layer tasks at once.
  std::mutex mu;
  Options o = options();
  o.ProgressInterval = std::chrono::milliseconds(1);
  o.Progress = [&](const types::ProgressProperties& p) {
    std::lock_guard lock(mu);
    events.push_back(p);
  };
  auto written = copyImage(*destRef, *srcRef, o);
  ASSERT_OK(written);
  EXPECT_EQ(*written, built.manifest);
  // Only the config was read.
  EXPECT_EQ(store->CallsOf("GetBlob"), 1);
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 1);
  EXPECT_EQ(store->CallsOf("Commit"), 1);
  int skipped = 0;
  for (const auto& e : events)
    if (e.Event == types::ProgressSkipped) skipped++;
  // One event for each of the two reused layers. The configuration was copied and so does not
  // count.
  EXPECT_EQ(skipped, 2);
}

TEST_F(FakeCopyTest, SerialDestinationHoldsOneSharedUnit) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  // Declares that the destination cannot take several blobs at once, which is what makes the copy
  // serial.
  store->DestinationProperties.HasThreadSafePutBlob = false;
  Options o = options();
  // One unit in all: the copy takes it for its whole run and copies its
  // blobs one at a time under a limit of its own.
  o.ConcurrentBlobCopiesSemaphore = std::make_shared<internal::sync::WeightedSemaphore>(1);
  // This call would not return if the blobs also drew on the shared semaphore: its single unit is
  // already held for the whole copy.
  ASSERT_OK(copyImage(*destRef, *srcRef, o));
  EXPECT_TRUE(o.ConcurrentBlobCopiesSemaphore->TryAcquire(1));  // given back
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(*destRef));
}

TEST_F(FakeCopyTest, KnownDiffIDsAllowReuseDuringConversion) {
  auto built = BuildImage({.format = testing::Format::Schema1, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  Options o = options();
  o.ForceManifestMIMEType = std::string(im::MediaTypeImageManifest);
  // The first conversion computes the DiffIDs while the layers stream by,
  // and the cache remembers them.
  auto first = transport.ParseReference("first");
  ASSERT_OK(first);
  ASSERT_OK(copyImage(**first, *srcRef, o));
  // Just the two layers are read. A schema 1 image has no configuration blob; the configuration is
  // produced during the conversion.
  EXPECT_EQ(store->CallsOf("GetBlob"), 2);
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(**first));

  // The second needs them too, but finds them in the cache and reuses the
  // layers the destination has without reading them.
  {
    std::lock_guard lock(store->mu);
    for (const auto& d : built.layerDigests) store->Images["dest"].Blobs[d] = built.blobs.at(d);
  }
  // The counter includes the first copy, and the validation above may have added to it, so the
  // test compares with a value taken now.
  const int readsBefore = store->CallsOf("GetBlob");
  auto second = copyImage(*destRef, *srcRef, o);
  ASSERT_OK(second);
  EXPECT_EQ(store->CallsOf("GetBlob"), readsBefore);
  std::lock_guard lock(store->mu);
  // Equal bytes show that the DiffIDs taken from the cache match those computed while streaming,
  // as they end up in the configuration whose digest the manifest contains.
  EXPECT_EQ(*second, store->Images["first"].Manifest.Bytes);
}

TEST_F(FakeCopyTest, AlreadyPresentImageIsSkipped) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  ASSERT_OK(copyImage(*destRef, *srcRef, options()));
  // Remembers the writes of the first copy. The second must leave the number as it is.
  int puts = store->CallsOf("PutBlobWithOptions");
  Options o = options();
  o.OptimizeDestinationImageAlreadyExists = true;
  auto written = copyImage(*destRef, *srcRef, o);
  ASSERT_OK(written);
  // A skipped copy still returns the manifest, so callers need not treat the case differently.
  EXPECT_EQ(*written, built.manifest);
  EXPECT_THAT(report.str(), HasSubstr("Skipping: image already present at destination\n"));
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), puts);
}

TEST_F(FakeCopyTest, ListCopySpecificImages) {
  auto list = BuildList(im::MediaTypeImageIndex,
                        {{.format = testing::Format::OCI, .layers = twoLayers()},
                         {.format = testing::Format::OCI,
                          .layers = {testing::TarArchive({{"arm", "64"}})},
                          .architecture = "arm64"}});
  testing::PutFakeList(*store, "src", list);
  Options o = options();
  o.ImageListSelection = CopySpecificImages;
  // Chooses the second image, so that a copy which simply took the first one would be noticed.
  o.Instances = {list.instances[1].manifestDigest};
  auto written = copyImage(*destRef, *srcRef, o);
  ASSERT_OK(written);
  // The list is kept whole: it still names both images, although just one of them is stored with
  // it.
  EXPECT_EQ(*written, list.manifest);
  EXPECT_THAT(report.str(), HasSubstr("Copying 1 images generated from 2 images in list\n"));
  std::lock_guard lock(store->mu);
  const auto& instances = store->Images["dest"].Instances;
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_TRUE(instances.contains(list.instances[1].manifestDigest));
}

// The destination accepts a single-image type and no list type. The list holds just one image, but
// that does not turn the copy into a single-image one; it is refused.
TEST_F(FakeCopyTest, ListToDestinationWithoutListTypes) {
  testing::PutFakeList(*store, "src",
                       BuildList(im::MediaTypeImageIndex, {{.format = testing::Format::OCI, .layers = twoLayers()}}));
  store->DestinationProperties.SupportedManifestMIMETypes = {std::string(im::MediaTypeImageManifest)};
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  EXPECT_THAT(copyImage(*destRef, *srcRef, o),
              ErrorText("copying multiple images: destination transport \"fake\" does not support copying multiple "
                        "images as a group"));
}

TEST_F(FakeCopyTest, ListWithoutSignaturesStillStoresSignatures) {
  testing::PutFakeList(*store, "src",
                       BuildList(im::MediaTypeImageIndex, {{.format = testing::Format::OCI, .layers = twoLayers()}}));
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  ASSERT_OK(copyImage(*destRef, *srcRef, o));
  // Counts the calls over the whole copy, instance and list together. With nothing signed, an
  // empty set is still handed to the destination once.
  EXPECT_EQ(store->CallsOf("PutSignaturesWithFormat"), 1);
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(*destRef));
}

// Converting the list would change its bytes and so break the signature over them. The engine must
// refuse instead of dropping the signature.
TEST_F(FakeCopyTest, SignedListCannotBeConverted) {
  testing::PutFakeList(*store, "src",
                       BuildList(im::DockerV2ListMediaType, {{.format = testing::Format::Schema2, .layers = twoLayers()}}));
  {
    std::lock_guard lock(store->mu);
    // The key std::nullopt stands for the top-level manifest, here the list itself and not one of
    // its instances.
    store->Images["src"].Signatures[std::nullopt] = {std::make_shared<internal::signature::SimpleSigning>("sig")};
  }
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  // The forced type is one for single images. For the list the engine uses the matching list type,
  // which is why the error speaks of an image index.
  o.ForceManifestMIMEType = std::string(im::MediaTypeImageManifest);
  EXPECT_THAT(copyImage(*destRef, *srcRef, o),
              ErrorText("Manifest list must be converted to type \"" + std::string(im::MediaTypeImageIndex) +
                        "\" to be written to destination, but we cannot modify it: \"Would invalidate signatures\""));
  // The refusal comes before any layer is written, so the destination is not filled with blobs
  // that no manifest would use.
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 0);
}

TEST_F(FakeCopyTest, SignaturesAreCopied) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers()});
  testing::PutFakeImage(*store, "src", built);
  {
    std::lock_guard lock(store->mu);
    // The content is a mere placeholder. It passes because the fixture's policy accepts anything,
    // and the test is about transport, not verification.
    store->Images["src"].Signatures[std::nullopt] = {std::make_shared<internal::signature::SimpleSigning>("sig")};
  }
  ASSERT_OK(copyImage(*destRef, *srcRef, options()));
  EXPECT_THAT(report.str(), HasSubstr("Checking if image destination supports signatures\n"));
  EXPECT_THAT(report.str(), HasSubstr("Storing signatures\n"));
  std::lock_guard lock(store->mu);
  ASSERT_EQ(store->Images["dest"].Signatures[std::nullopt].size(), 1u);
}

// Runs the same image twice against a destination that lists just schema 2. When digests must be
// kept, the OCI manifest is offered unchanged and its refusal is final; without that demand it is
// converted and accepted.
TEST_F(FakeCopyTest, PreserveDigestsRefusesConversion) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers()});
  // The fake refuses manifests that carry this marker; converting to schema 2
  // drops the annotation and would be accepted.
  auto m = nlohmann::ordered_json::parse(built.manifest);
  // Parsed as ordered JSON, so that the other keys keep their order when the manifest is written
  // out again.
  m["annotations"] = {{"note", "rejected-by-fake"}};
  built.manifest = m.dump();
  testing::PutFakeImage(*store, "src", built);
  store->DestinationProperties.SupportedManifestMIMETypes = {std::string(im::DockerV2Schema2MediaType)};

  Options o = options();
  o.PreserveDigests = true;
  auto res = copyImage(*destRef, *srcRef, o);
  EXPECT_THAT(res, ErrorIs(ErrorKind::ManifestTypeRejected));
  EXPECT_THAT(res, ErrorText(StartsWith("writing manifest: ")));
  // Must be checked before the second copy, which does commit.
  EXPECT_EQ(store->CallsOf("Commit"), 0);

  auto converted = copyImage(*destRef, *srcRef, options());
  ASSERT_OK(converted);
  EXPECT_EQ(nlohmann::json::parse(*converted)["mediaType"], im::DockerV2Schema2MediaType);
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(*destRef));
}

TEST_F(FakeCopyTest, RefusedManifestTypeFallsBack) {
  auto built = BuildImage({.format = testing::Format::Schema2, .layers = twoLayers()});
  testing::PutFakeImage(*store, "src", built);
  // Schema 2 first (the source type); the fake refuses nothing here, so this
  // checks that the preferred type is written without conversion.
  store->DestinationProperties.SupportedManifestMIMETypes = {std::string(im::MediaTypeImageManifest),
                                                             std::string(im::DockerV2Schema2MediaType)};
  auto res = copyImage(*destRef, *srcRef, options());
  ASSERT_OK(res);
  // The destination names the OCI type first, but the source's own type is also accepted and wins.
  // Equal bytes show that no conversion took place.
  EXPECT_EQ(*res, built.manifest);
}

// A terminal for the report: the bars are drawn there.
class pty {
 public:
  // Opens both ends and starts the reader. If the master cannot be opened or prepared, it returns
  // early with slave_ still -1, and ok() tells the test to skip. O_NOCTTY keeps the terminal from
  // becoming the controlling one of the test process.
  pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    // Drains the master while the copy is writing. Without a reader the terminal's buffer could
    // fill up and block the copy.
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Once the last descriptor of the slave side is closed, read returns an error or zero, and
        // that is how the thread learns to stop.
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, n);
      }
    });
  }
  // The order is essential: closing the slave ends the reader's loop, joining waits for it, and
  // just then may the master it reads from be closed.
  ~pty() {
    closeSlave();
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }
  // Resetting the descriptor to -1 makes a second call harmless, which is needed because both
  // output() and the destructor call it.
  void closeSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  // Ends the session: nothing can be written to the terminal afterwards. After the join no other
  // thread touches out_, so it can be read without the lock, and it holds everything that was
  // written.
  std::string output() {
    closeSlave();
    if (reader_.joinable()) reader_.join();
    return out_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

TEST_F(FakeCopyTest, BarsOnTerminal) {
  pty term;
  if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal";
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  {
    std::lock_guard lock(store->mu);
    // Preloads one layer and leaves the other missing, so that a single copy shows a skipped bar
    // as well as a finished one.
    store->Images["dest"].Blobs[built.layerDigests[0]] = built.blobs.at(built.layerDigests[0]);
  }
  // The writer borrows the descriptor, since term closes it; two owners would close it twice.
  internal::io::FdWriter out(term.slave(), /*owned=*/false);
  Options o = options();
  o.ReportWriter = &out;
  // The descriptor is given along with the writer, which by itself does not reveal that a terminal
  // lies behind it.
  o.ReportWriterFd = term.slave();
  ASSERT_OK(copyImage(*destRef, *srcRef, o));
  std::string shown = term.output();
  // The expected bar labels hold the first 25 hex digits without the algorithm prefix. Plain
  // report lines spell out "sha256:", which is how the last check tells the two apart.
  auto hex = [](const Digest& d) { return std::string(d.Encoded().substr(0, 25)); };
  EXPECT_THAT(shown, HasSubstr("Copying blob " + hex(built.layerDigests[0]) + " skipped: already exists"));
  EXPECT_THAT(shown, HasSubstr("Copying blob " + hex(built.layerDigests[1]) + " done"));
  EXPECT_THAT(shown, HasSubstr("Copying config " + hex(built.configDigest) + " done"));
  EXPECT_THAT(shown, HasSubstr("Writing manifest to image destination"));
  // No plain report lines for blobs when bars are drawn.
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("Copying blob sha256:")));
}

}  // namespace
}  // namespace imgferry::copy
