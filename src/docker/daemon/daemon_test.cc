/*
 * Tests the docker-daemon transport in two groups. The first needs no engine: it covers reference
 * parsing, the mapping from addresses to endpoints, and how a destination behaves when nothing
 * listens at its address. The second uses a fixture that shares one real engine, copies images in
 * and out through the general copy code, and then asks the engine's own command line what it
 * holds. Tests in the second group are skipped when no engine is available.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "copy/copy.h"
#include "docker/daemon/client.h"
#include "docker/daemon/transport.h"
#include "internal/image/image.h"
#include "internal/io/io.h"
#include "pkg/blobinfocache/none/none.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "testutil/dockerd.h"
#include "testutil/images.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::docker::daemon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ErrorIs;
using testutil::ErrorText;

// Sixty-four hex digits, the length of a sha256 digest, so that "sha256:" + kHex parses as an
// image ID.
const std::string kHex(64, 'a');

// A reference is either an image ID or a name with exactly one of tag and digest. An ID has no
// policy identity and no Docker reference, while a name is expanded: busybox:latest becomes
// docker.io/library/busybox:latest.
TEST(DockerDaemonReference, ParsesIDsAndNames) {
  struct Case {
    std::string in;
    std::string within;  // empty when parsing fails
    std::string identity;
    std::string err;
  };
  // The sha512 and sha256:latest cases guard the border between the two forms: text that looks
  // like an algorithm and digest must not slip through as a repository name.
  const std::vector<Case> cases = {
      {"sha256:" + kHex, "sha256:" + kHex, "", ""},
      {"busybox:latest", "busybox:latest", "docker.io/library/busybox:latest", ""},
      {"example.com/ns/img:v1", "example.com/ns/img:v1", "example.com/ns/img:v1", ""},
      {"busybox@sha256:" + kHex, "busybox@sha256:" + kHex, "docker.io/library/busybox@sha256:" + kHex, ""},
      {"sha512:" + std::string(128, 'a'), "", "",
       "Invalid docker-daemon: reference sha512:" + std::string(128, 'a') +
           ": only digest algorithm sha256 accepted"},
      {"sha256:latest", "", "",
       "Invalid docker-daemon: reference sha256:latest: The sha256 repository name is reserved for "
       "(non-shortened) "
       "digest references"},
      {"busybox", "", "", "docker-daemon: reference busybox has neither a tag nor a digest"},
      {"busybox:v1@sha256:" + kHex, "", "",
       "docker-daemon: references with both a tag and digest are currently not supported"},
      {"UPPER:x", "", "", "repository name must be lowercase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Transport().ParseReference(c.in);
    if (!c.err.empty()) {
      // Matched as a substring because the table gives only the telling part of some messages.
      EXPECT_THAT(r, ErrorText(HasSubstr(c.err)));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ((*r)->StringWithinTransport(), c.within);
    EXPECT_EQ((*r)->PolicyConfigurationIdentity(), c.identity);
    // An empty identity marks the ID case, which must have no Docker reference.
    EXPECT_EQ((*r)->DockerReference() == nullptr, c.identity.empty());
  }
  auto named = Transport().ParseReference("example.com/ns/img:v1");
  ASSERT_OK(named);
  // Ordered from the most specific scope to the widest, ending in a wildcard for the parent
  // domain.
  EXPECT_THAT((*named)->PolicyConfigurationNamespaces(),
              ::testing::ElementsAre("example.com/ns/img", "example.com/ns", "example.com", "*.com"));

  // ParseReference cannot yield an ID and a name together, so the constructor is called directly
  // to reach that check.
  auto n = reference::ParseNormalizedNamed("busybox:latest");
  ASSERT_OK(n);
  EXPECT_THAT(
      NewReference(*::imgferry::internal::digest::Digest::Parse("sha256:" + kHex), *n),
      ErrorText("docker-daemon: reference must not have an image ID and a reference string specified at the "
                "same time"));
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope("sha256:" + kHex),
              ErrorText("docker-daemon: can not use algo:digest value sha256:" + kHex + " as a namespace"));
  EXPECT_OK(Transport().ValidatePolicyConfigurationScope("example.com/ns"));
  EXPECT_THAT((*named)->DeleteImage(Context::Background(), nullptr),
              ErrorText("Deleting images not implemented for docker-daemon: images"));
}

// The same sys is reused and changed step by step, so later checks also see the earlier settings.
TEST(DockerDaemonEndpoint, FollowsTheAddressScheme) {
  types::SystemContext sys;
  auto ep = endpointFor(nullptr);
  ASSERT_OK(ep);
  EXPECT_EQ(ep->socketPath, "/var/run/docker.sock");
  // A context that names no host gives the same default as no context at all.
  EXPECT_EQ(endpointFor(&sys)->socketPath, "/var/run/docker.sock");

  sys.DockerDaemonHost = "http://127.0.0.1:2375";
  ep = endpointFor(&sys);
  ASSERT_OK(ep);
  EXPECT_EQ(ep->baseURL, "http://127.0.0.1:2375");
  EXPECT_FALSE(ep->useTLS);

  // A tcp address takes the TLS branch, giving an https base URL, and the certificate directory
  // expands into three file paths. Only paths are built here, so /certs need not exist.
  sys.DockerDaemonHost = "tcp://engine.example:2376";
  sys.DockerDaemonCertPath = "/certs";
  sys.DockerDaemonInsecureSkipTLSVerify = true;
  ep = endpointFor(&sys);
  ASSERT_OK(ep);
  EXPECT_EQ(ep->baseURL, "https://engine.example:2376");
  EXPECT_TRUE(ep->useTLS);
  EXPECT_TRUE(ep->insecureSkipVerify);
  EXPECT_EQ(ep->caFile, "/certs/ca.pem");
  EXPECT_EQ(ep->certFile, "/certs/cert.pem");
  EXPECT_EQ(ep->keyFile, "/certs/key.pem");

  sys.DockerDaemonHost = "no-scheme";
  EXPECT_THAT(endpointFor(&sys), ErrorText("unable to parse docker host `no-scheme`"));
  // Parsing a reference does not look at the engine address; the bad host surfaces when a source
  // is opened, with the client's prefix added.
  auto ref = Transport().ParseReference("busybox:latest");
  ASSERT_OK(ref);
  EXPECT_THAT((*ref)->NewImageSource(Context::Background(), &sys),
              ErrorText("initializing docker engine client: unable to parse docker host `no-scheme`"));
}

TEST(DockerDaemonDestination, NeedsANameWithATagAndKnowsWhichEngineIsLocal) {
  testutil::TempDir tmp;
  types::SystemContext sys;
  // The directory is fresh and nothing creates this socket, so connecting to it must fail.
  sys.DockerDaemonHost = "unix://" + (tmp.path() / "none.sock").string();
  // Neither form carries a tag, so both are refused although they parse as references.
  for (const std::string& s : {"sha256:" + kHex, "busybox@sha256:" + kHex}) {
    auto ref = Transport().ParseReference(s);
    ASSERT_OK(ref);
    EXPECT_THAT((*ref)->NewImageDestination(Context::Background(), &sys),
                ErrorText("Invalid destination docker-daemon:" + s + ": a destination must be a name:tag"));
  }
  auto ref = Transport().ParseReference("busybox:latest");
  ASSERT_OK(ref);
  // Succeeds without an engine: a failure to connect is reported by Commit, not here.
  auto d = (*ref)->NewImageDestination(Context::Background(), &sys);
  ASSERT_OK(d);
  // With the address set explicitly, the image need not match the operating system this program
  // runs on.
  EXPECT_FALSE((*d)->MustMatchRuntimeOS());
  EXPECT_EQ((*d)->DesiredLayerCompression(), types::KeepCompression);
  EXPECT_EQ((*d)->SupportedManifestMIMETypes(),
            std::vector<std::string>{"application/vnd.docker.distribution.manifest.v2+json"});
  EXPECT_THAT((*d)->SupportsSignatures(Context::Background()),
              ErrorText("Storing signatures for docker tar files is not supported"));
  // Closing an uncommitted destination is not an error, even with no engine behind it.
  EXPECT_OK((*d)->Close());

  // No engine at the address: the load fails, and the commit says so.
  auto d2 = (*ref)->NewImageDestination(Context::Background(), &sys);
  ASSERT_OK(d2);
  // Commit needs an image argument, so the example directory serves as one. No blobs are stored
  // first, since the load is bound to fail.
  auto img = internal::image::FromReference(
      Context::Background(), nullptr,
      *transports::alltransports::ParseImageName("dir:" + testutil::ExampleImage().string()));
  ASSERT_OK(img);
  EXPECT_THAT((*d2)->Commit(Context::Background(), **img),
              ErrorText(StartsWith("starting a load operation in docker engine: ")));
  // Close must still succeed after a failed commit.
  EXPECT_OK((*d2)->Close());
  EXPECT_OK((*img)->Close());
}

// Against the real engine.
class DockerDaemonEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = testutil::SharedDockerd();
    // Skipping in SetUp keeps the test body from running, so the tests can use engine_ without a
    // null check.
    if (engine_ == nullptr) GTEST_SKIP() << testutil::DockerdSkipReason();
    sys_.DockerDaemonHost = engine_->Host();
    // Large temporary files go under tmp_, where a test can look for leftovers.
    sys_.BigFilesTemporaryDir = tmp_.str();
    // Accepts any image, so signature checks play no part in these tests.
    auto policy = signature::NewPolicyContext(signature::NewInsecureAcceptAnythingPolicy());
    ASSERT_OK(policy);
    policy_ = std::move(*policy);
  }

  // Copies between two transport-prefixed names with sys_ on both sides, so either end may be the
  // engine.
  Result<std::string> copyImage(const std::string& from, const std::string& to) {
    ASSIGN_OR_RETURN(auto src, transports::alltransports::ParseImageName(from));
    ASSIGN_OR_RETURN(auto dst, transports::alltransports::ParseImageName(to));
    copy::Options o{.SourceCtx = &sys_, .DestinationCtx = &sys_};
    return copy::Image(Context::Background(), *policy_, *dst, *src, &o);
  }

  // Asks the engine through its command line, independently of the transport under test. The
  // output is an array with one element per name, hence the [0]; on failure the expectation is
  // recorded and a null value returned.
  json inspect(const std::string& name) {
    auto r = engine_->Docker({"image", "inspect", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out)[0] : json();
  }

  // Borrowed from the shared instance; null when no engine can be used.
  testutil::Dockerd* engine_ = nullptr;
  testutil::TempDir tmp_;
  types::SystemContext sys_;
  std::unique_ptr<signature::PolicyContext> policy_;
};

// A round trip: directory to engine, then engine to directory, by name and by ID. The config must
// come back byte for byte, because its digest is the image ID.
TEST_F(DockerDaemonEngine, LoadsAndSavesAnImage) {
  const fs::path example = testutil::ExampleImage();
  ASSERT_OK(copyImage("dir:" + example.string(), "docker-daemon:imgferry-test/lib:v1"));
  const json m = json::parse(testutil::ReadFile(example / "manifest.json"));
  const std::string cfgDigest = m["config"]["digest"];
  // substr(7) drops the "sha256:" prefix, leaving the file name a blob has in a dir: image.
  const json config = json::parse(testutil::ReadFile(example / cfgDigest.substr(7)));
  json got = inspect("imgferry-test/lib:v1");
  EXPECT_EQ(got["Id"], cfgDigest);
  // The diff_ids are digests of the uncompressed layers, so equality shows the engine unpacked the
  // same content.
  EXPECT_EQ(got["RootFS"]["Layers"], config["rootfs"]["diff_ids"]);
  EXPECT_EQ(got["Config"]["Cmd"], config["config"]["Cmd"]);

  ASSERT_OK(copyImage("docker-daemon:imgferry-test/lib:v1", "dir:" + (tmp_.path() / "back").string()));
  const json back = json::parse(testutil::ReadFile(tmp_.path() / "back" / "manifest.json"));
  EXPECT_EQ(back["config"]["digest"], cfgDigest);
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "back" / cfgDigest.substr(7)),
            testutil::ReadFile(example / cfgDigest.substr(7)));
  ASSERT_EQ(back["layers"].size(), 2u);
  // Layers come back from the engine uncompressed, so each blob digest equals the diff_id at the
  // same position.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(back["layers"][i]["digest"], config["rootfs"]["diff_ids"][i]);
  // By ID too; the saved copy is gone once the source is closed.
  ASSERT_OK(copyImage("docker-daemon:" + cfgDigest, "dir:" + (tmp_.path() / "by-id").string()));
  // Checks the top level of tmp_, which is also the directory for big temporary files.
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("container_images_")));
}

TEST_F(DockerDaemonEngine, RefusedLoadIsAnErrorAndLoadsNothing) {
  // Replaces the second diff_id with a digest the layer cannot match, so the engine itself has to
  // detect the mismatch, at index 1.
  const fs::path bad = testutil::EditedExampleImage(
      tmp_.path() / "bad", [](json& c) { c["rootfs"]["diff_ids"][1] = "sha256:" + std::string(64, '1'); });
  auto r = copyImage("dir:" + bad.string(), "docker-daemon:imgferry-test/refused:v1");
  EXPECT_THAT(r, ErrorText(HasSubstr("docker engine reported: invalid diffID for layer 1")));
  // A non-zero status means the engine does not know the name, so the refused load left no tagged
  // image.
  EXPECT_NE(engine_->Docker({"image", "inspect", "imgferry-test/refused:v1"}).status, 0);
}

// Stores one real layer and then closes without Commit, which must leave no image under the name.
TEST_F(DockerDaemonEngine, ClosingWithoutCommitAbortsTheLoad) {
  auto ref = Transport().ParseReference("imgferry-test/aborted:v1");
  ASSERT_OK(ref);
  auto d = (*ref)->NewImageDestination(Context::Background(), &sys_);
  ASSERT_OK(d);
  const fs::path example = testutil::ExampleImage();
  const json m = json::parse(testutil::ReadFile(example / "manifest.json"));
  const std::string layerDigest = m["layers"][0]["digest"];
  auto f = internal::io::OpenFile((example / layerDigest.substr(7)).string());
  ASSERT_OK(f);
  auto& cache = pkg::blobinfocache::none::NoCache();
  // The digest and size come from the manifest, so they describe the file being sent.
  ASSERT_OK((*d)->PutBlobWithOptions(Context::Background(), **f,
                                     {.Digest = *internal::digest::Digest::Parse(layerDigest),
                                      .Size = m["layers"][0]["size"].get<int64_t>()},
                                     {.Cache = &cache}));
  ASSERT_OK((*d)->Close());
  EXPECT_NE(engine_->Docker({"image", "inspect", "imgferry-test/aborted:v1"}).status, 0);
}

// The missing image is already noticed when the source is opened, not at a first read.
TEST_F(DockerDaemonEngine, MissingImageIsReportedByTheEngine) {
  auto ref = Transport().ParseReference("imgferry-test/missing:v1");
  ASSERT_OK(ref);
  auto src = (*ref)->NewImageSource(Context::Background(), &sys_);
  EXPECT_THAT(src, ErrorText(StartsWith("loading image from docker engine: Error response from daemon: ")));
  // The client marks a 404 answer as NotFound, and that kind must survive the prefix added by the
  // source.
  EXPECT_THAT(src, ErrorIs(ErrorKind::NotFound));
}

}  // namespace
}  // namespace imgferry::docker::daemon
