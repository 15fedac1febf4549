// The registry destination against Debian's docker-registry: pushes through
// the copy engine in every authentication mode, mounts between
// repositories, deletion, refusals the registry really gives, sigstore
// attachments, and a push interrupted in mid-layer and run again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "copy/copy.h"
#include "copy/copy_testing.h"
#include "docker/docker_client.h"
#include "docker/docker_image_dest.h"
#include "docker/docker_transport.h"
#include "internal/io/io.h"
#include "internal/log/log.h"
#include "internal/json/json.h"
#include "internal/manifest/manifest.h"
#include "internal/signature/signature.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/compression/compression.h"
#include "pkg/retry/retry.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "oci/internal/oci_testing.h"
#include "testutil/containerd.h"
#include "testutil/registry.h"
#include "testutil/registry_modes.h"
#include "testutil/tcp_proxy.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::docker {
namespace {

namespace http = internal::http;
namespace io = internal::io;
namespace fs = std::filesystem;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::RegistryOptions;
using testutil::RegistryServer;

// Builds a tar archive with a single entry. Both arguments end up in the bytes, so changing either
// one gives a layer with another digest.
std::string tarOf(const std::string& name, const std::string& content) {
  return copy::testing::TarArchive({{name, content}});
}

// Builds a gzip-compressed image of two layers. The salt goes into both layer contents:
// twoLayerImage("mount") holds "first layer mount" and "second layer mount". A registry serves
// several tests, so each test needs a salt of its own. With a shared one, blobs already pushed by
// another test could be reused and the counted uploads would come out too low.
copy::testing::BuiltImage twoLayerImage(const std::string& salt,
                                        copy::testing::Format format = copy::testing::Format::Schema2) {
  return copy::testing::BuildImage({.format = format,
                                    .layers = {tarOf("a", "first layer " + salt), tarOf("b", "second layer " + salt)},
                                    .compression = &pkg::compression::Gzip});
}

// The shared registry modes for the whole suite, plus registries of our
// own configuration, started on first use.
class DockerImageDestRegistry : public testing::Test {
 protected:
  static void SetUpTestSuite() { transports::alltransports::RegisterBuiltins(); }
  static void TearDownTestSuite() {
    // own_ is static and would otherwise keep its servers until the program's static objects are
    // destroyed. Clearing it ends their lifetime with the suite, and pointers handed out by
    // registry() are invalid from here on.
    own_.clear();
    testutil::RegistryModes::Clear();
  }

  // A mode of RegistryModes, or "schema1": plain HTTP with schema 1
  // manifests accepted, or "urls": plain HTTP with layers that name https
  // URLs accepted.
  static RegistryServer* registry(const std::string& mode) {
    // whyNot_[mode] creates the entry if it is absent, and std::map never moves its elements, so
    // the address stays valid for the callee to write the reason into.
    if (mode != "schema1" && mode != "urls") return testutil::RegistryModes::Get(mode, &whyNot_[mode]);
    // Only a server that started is kept in own_. After a failed start the next call for the same
    // mode therefore tries again.
    if (auto it = own_.find(mode); it != own_.end()) return it->second.get();
    RegistryOptions o;
    // The text is YAML for the registry's configuration, so the indentation inside the strings
    // carries meaning. Each of the two modes turns on one thing only, which lets a test compare it
    // with the plain "http" registry.
    o.ExtraConfig = mode == "schema1" ? "compatibility:\n  schema1:\n    enabled: true\n"
                                      : "validation:\n  manifests:\n    urls:\n      allow:\n        - ^https://\n";
    auto r = RegistryServer::Start(o, &whyNot_[mode]);
    if (!r) return nullptr;
    // The map takes ownership and the caller gets a plain pointer. It stays valid across tests,
    // because an existing entry is returned above and never replaced.
    return (own_[mode] = std::move(r)).get();
  }
  static std::string whyNot(const std::string& mode) { return whyNot_[mode]; }

  // Gives each test an empty registries.conf and an empty registries.d, which sysFor names in
  // every context, so configuration installed on the machine does not steer the test. A test that
  // needs settings, like SigstoreAttachments, writes a file there before it opens a destination.
  DockerImageDestRegistry() {
    testutil::WriteFile(tmp_.path() / "registries.conf", "");
    fs::create_directories(tmp_.path() / "registries.d");
  }

  // The context for one side of a copy to or from r.
  types::SystemContext sysFor(const RegistryServer& r, std::optional<types::DockerAuthConfig> auth = {}) const {
    // A TLS registry is reached with the certificates from its own directory, so verification
    // stays on. One without TLS gets the insecure option, with which the client may talk plain
    // HTTP to it.
    types::SystemContext sys;
    if (r.TLS()) {
      sys.DockerPerHostCertDirPath = r.CertsDir().string();
    } else {
      sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
    }
    // Without auth the context carries an account with empty fields, which the modes that ask for
    // no login accept.
    sys.DockerAuthConfig = auth.value_or(types::DockerAuthConfig{});
    sys.SystemRegistriesConfPath = (tmp_.path() / "registries.conf").string();
    sys.SystemRegistriesConfDirPath = (tmp_.path() / "registries.conf.d").string();
    sys.RegistriesDirPath = (tmp_.path() / "registries.d").string();
    // The blob info cache lives in the test's own temporary directory. Copies within one test
    // share what they learn about blob locations, which the mount test depends on, while nothing
    // carries over from one test to the next.
    sys.BlobInfoCacheDir = (tmp_.path() / "cache").string();
    return sys;
  }

  std::shared_ptr<const types::ImageReference> ref(const std::string& text) {
    auto r = transports::alltransports::ParseImageName(text);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *r;
  }

  // Copies src to dest and returns the manifest as written at the destination, which callers
  // compare with the one they built. The destination comes first in both pairs of arguments.
  // srcSys may be left out for "dir:" sources, which need no registry settings.
  Result<std::string> copyImage(const std::string& dest, const std::string& src, const types::SystemContext* destSys,
                                const types::SystemContext* srcSys = nullptr) {
    // This policy accepts every image, signed or not, so a copy in these tests cannot fail for
    // lack of a signature.
    auto policy = signature::NewPolicyFromBytes(R"({"default":[{"type":"insecureAcceptAnything"}]})");
    EXPECT_TRUE(policy.has_value());
    auto pc = signature::NewPolicyContext(*policy);
    EXPECT_TRUE(pc.has_value());
    copy::Options o;
    o.DestinationCtx = destSys;
    o.SourceCtx = srcSys;
    // The references made by ref() are temporaries. They live until the end of this full
    // expression, so they outlast the call to Image that uses them.
    return copy::Image(Context::Background(), **pc, *ref(dest), *ref(src), &o);
  }

  // GET path of the registry with a client for repo; the body, or the
  // status as "<status>" when it is not 200.
  std::string get(const RegistryServer& r, const std::string& repo, const std::string& path,
                  std::optional<types::DockerAuthConfig> auth = {}) {
    // The check uses a new client that asks for "pull" only, independent of the one that pushed.
    // Failures of any kind come back as text in angle brackets, such as "<404 Not Found>", so a
    // caller can expect a refusal with a plain string comparison and a mismatch shows its cause.
    const types::SystemContext sys = sysFor(r, auth);
    auto named = reference::ParseNormalizedNamed(r.HostPort() + "/" + repo);
    auto c = newDockerClientFromRef(&sys, **named, false, "pull");
    if (!c) return "<" + c.error().Text() + ">";
    // A registry may choose the form of a manifest by the Accept header. Naming both the OCI and
    // the schema 2 type gets the stored bytes back unconverted, as the byte comparisons need.
    http::Header accept;
    for (const char* t : {"application/vnd.oci.image.manifest.v1+json",
                          "application/vnd.docker.distribution.manifest.v2+json"})
      accept.Add("Accept", t);
    const Context ctx = Context::Background();
    auto res = (*c)->makeRequest(ctx, "GET", path, accept, nullptr, sendAuth::v2Auth);
    if (!res) return "<" + res.error().Text() + ">";
    if (res->StatusCode != 200) return "<" + res->Status + ">";
    // The limit is 64 << 20, or 67,108,864 bytes, far above the largest layer used here, which is
    // about 3 MiB.
    auto body = io::ReadAll(*res->Body, 64 << 20);
    return body ? *body : "<" + body.error().Text() + ">";
  }

  // Every blob and the manifest of img are in repo, byte for byte.
  void expectPushed(const RegistryServer& r, const std::string& repo, const std::string& tag,
                    const copy::testing::BuiltImage& img, std::optional<types::DockerAuthConfig> auth = {}) {
    // The manifest is fetched by tag, which also shows that the tag points to this image; the
    // blobs are fetched by digest. These are EXPECTs, so one run reports every blob that differs.
    EXPECT_EQ(get(r, repo, "/v2/" + repo + "/manifests/" + tag, auth), img.manifest);
    for (const auto& [d, content] : img.blobs)
      EXPECT_EQ(get(r, repo, "/v2/" + repo + "/blobs/" + d.String(), auth), content) << d.String();
  }

  // The number of requests with this method the registry logged so far.
  static int logged(const RegistryServer& r, const std::string& method) {
    // One request can leave several log lines, so only the "response completed" line counts. The
    // space after the method ends the match: "PATCH" looks for "http.request.method=PATCH ". The
    // log covers the server's whole life, across tests, so callers compare two counts and never
    // rely on one alone.
    std::istringstream log(r.Log());
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("response completed") != std::string::npos &&
          line.find("http.request.method=" + method + " ") != std::string::npos)
        ++n;
    return n;
  }

  // googletest builds a new fixture for each test, so this directory with its configuration, cache
  // and images is new each time, while the two static maps below outlive the tests.
  testutil::TempDir tmp_;
  static std::map<std::string, std::unique_ptr<RegistryServer>> own_;
  // The reason a mode could not start, by mode, for the skip and failure messages.
  static std::map<std::string, std::string> whyNot_;
};

std::map<std::string, std::unique_ptr<RegistryServer>> DockerImageDestRegistry::own_;
std::map<std::string, std::string> DockerImageDestRegistry::whyNot_;

// The account with push rights in the "basic" and "token" modes. PullOnlyTokenIsDenied uses
// another one, which may only read.
const types::DockerAuthConfig kWriter{"writer", "w-secret", ""};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on with a null pointer. It expands to several
// statements and declares var in the test's scope, so it cannot be the body of an if without
// braces.
#define REGISTRY_OR_SKIP(var, mode)     \
  RegistryServer* var = registry(mode); \
  if (var == nullptr) GTEST_SKIP() << "registry unavailable: " << whyNot(mode)

// dir -> registry -> dir, in every mode, gives back the same files: the
// manifest and every blob byte for byte, nothing converted.
TEST_F(DockerImageDestRegistry, RoundTripInEveryMode) {
  const std::vector<std::pair<std::string, std::optional<types::DockerAuthConfig>>> modes = {
      {"http", {}}, {"tls", {}}, {"mtls", {}}, {"basic", kWriter}, {"token", kWriter},
  };
  // ("tls-token" names a token endpoint in plain HTTP, to which the client
  // never sends credentials: it can only pull anonymously.)
  for (const auto& [mode, auth] : modes) {
    SCOPED_TRACE(mode);
    RegistryServer* r = registry(mode);
    if (r == nullptr) {
      // An unavailable mode counts as a failure here, not as a skip, and the loop goes on so that
      // the remaining modes are still tested.
      ADD_FAILURE() << "registry unavailable: " << whyNot(mode);
      continue;
    }
    auto img = twoLayerImage(mode);
    const fs::path src = tmp_.path() / mode, back = tmp_.path() / (mode + "-back");
    copy::testing::WriteDirImage(src, img);
    // One context serves both directions: as the destination's for the push, then as the source's
    // for the pull.
    const types::SystemContext sys = sysFor(*r, auth);
    const std::string remote = "docker://" + r->HostPort() + "/push/" + mode + ":v1";
    auto copied = copyImage(remote, "dir:" + src.string(), &sys);
    ASSERT_TRUE(copied.has_value()) << copied.error().Text();
    EXPECT_EQ(*copied, img.manifest) << "pushed without conversion";
    expectPushed(*r, "push/" + mode, "v1", img, auth);

    auto pulled = copyImage("dir:" + back.string(), remote, nullptr, &sys);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().Text();
    // Comparing the whole directory trees also catches missing or additional files, which
    // comparing the manifests alone would not.
    EXPECT_EQ(oci::testing::Tree(back), oci::testing::Tree(src));
  }
}

// Registry to registry: each blob is read from one and written to the
// other; the image arrives unchanged.
TEST_F(DockerImageDestRegistry, CopiesBetweenRegistries) {
  REGISTRY_OR_SKIP(from, "http");
  REGISTRY_OR_SKIP(to, "basic");
  auto img = twoLayerImage("cross");
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  // Each side needs a context of its own, since the source is read anonymously while the target
  // demands the writer's login.
  const types::SystemContext fromSys = sysFor(*from), toSys = sysFor(*to, kWriter);
  ASSERT_TRUE(copyImage("docker://" + from->HostPort() + "/cross/app:v1", "dir:" + (tmp_.path() / "img").string(),
                        &fromSys)
                  .has_value());
  // Both contexts take part in this one copy, so the credentials for one registry must not be
  // mixed up with those for the other.
  auto copied = copyImage("docker://" + to->HostPort() + "/mirror/app:v1",
                          "docker://" + from->HostPort() + "/cross/app:v1", &toSys, &fromSys);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, img.manifest);
  expectPushed(*to, "mirror/app", "v1", img, kWriter);
}

// What we push, containerd pulls (and checks, digest by digest).
TEST_F(DockerImageDestRegistry, ContainerdPullsWhatWePushed) {
  REGISTRY_OR_SKIP(r, "http");
  std::string why;
  auto containerd = testutil::Containerd::Start(tmp_.path() / "containerd", &why);
  if (!containerd) GTEST_SKIP() << "no containerd for this test: " << why;
  auto img = copy::testing::BuildImage({.format = copy::testing::Format::OCI,
                                        .layers = {tarOf("hello.txt", "hello from us\n")},
                                        .compression = &pkg::compression::Gzip});
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  const types::SystemContext sys = sysFor(*r);
  ASSERT_TRUE(copyImage("docker://" + r->HostPort() + "/ctr/hello:v1", "dir:" + (tmp_.path() / "img").string(), &sys)
                  .has_value());
  const std::string name = r->HostPort() + "/ctr/hello:v1";
  auto pulled = containerd->Ctr({"images", "pull", "--plain-http", name});
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
  auto check = containerd->Ctr({"images", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  // The check lists each image with its digest and state. Finding our digest together with
  // "complete" shows that containerd resolved the tag to the manifest we built and holds all its
  // content.
  EXPECT_THAT(check.out, testing::HasSubstr(img.manifestDigest.String()));
  EXPECT_THAT(check.out, testing::HasSubstr("complete"));
}

// A second repository of the same registry gets the blobs by mount, not by
// upload; a copy of the same image again skips every blob.
TEST_F(DockerImageDestRegistry, SecondRepositoryMountsInsteadOfUploading) {
  REGISTRY_OR_SKIP(r, "token");
  auto img = twoLayerImage("mount");
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  const types::SystemContext sys = sysFor(*r, kWriter);
  const std::string src = "dir:" + (tmp_.path() / "img").string();
  // Other tests may have pushed to this shared registry already, so the count before the first
  // copy is the base for the difference below.
  const int patchesAtStart = logged(*r, "PATCH");
  ASSERT_TRUE(copyImage("docker://" + r->HostPort() + "/team/first:v1", src, &sys).has_value());
  const int patchesBefore = logged(*r, "PATCH");
  // Each uploaded blob takes exactly one streamed PATCH, so the difference counts uploads: two
  // layers plus one configuration make 3.
  EXPECT_EQ(patchesBefore - patchesAtStart, 3) << "two layers and the config were uploaded";

  auto second = copyImage("docker://" + r->HostPort() + "/other/second:v1", src, &sys);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  expectPushed(*r, "other/second", "v1", img, kWriter);
  // The layers were mounted; the small configuration, which the engine
  // writes without asking for reuse elsewhere, was uploaded.
  EXPECT_EQ(logged(*r, "PATCH"), patchesBefore + 1);
  // The mount request carries its parameters in key order, "from" before "mount", with "/" escaped
  // as %2F and ":" as %3A. Finding it in the log shows that the source repository was the first
  // one.
  EXPECT_NE(r->Log().find("from=team%2Ffirst&mount=" + std::string("sha256%3A") +
                          std::string(img.layerDigests[0].Encoded())),
            std::string::npos)
      << "mounted from the first";

  // Only the tag is new. The repository holds all three blobs by now, so the count stays where the
  // second copy left it.
  auto third = copyImage("docker://" + r->HostPort() + "/other/second:v2", src, &sys);
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(logged(*r, "PATCH"), patchesBefore + 1) << "everything was there already";
}

// An account that may only read is stopped at the first write, the POST that opens an upload. The
// registry's error code must survive the wrapping by the destination and the copy engine, because
// the retry logic looks for it in the chain to tell a final refusal from a passing fault.
TEST_F(DockerImageDestRegistry, PullOnlyTokenIsDenied) {
  REGISTRY_OR_SKIP(r, "token");
  auto img = twoLayerImage("denied");
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  const types::SystemContext sys = sysFor(*r, types::DockerAuthConfig{"reader", "r-secret", ""});
  auto copied = copyImage("docker://" + r->HostPort() + "/readonly/app:v1", "dir:" + (tmp_.path() / "img").string(),
                          &sys);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Text(), "writing blob: initiating layer upload to /v2/readonly/app/blobs/uploads/ in " +
                                       r->HostPort() + ": requested access to the resource is denied");
  const auto* code = copied.error().As<pkg::retry::RegistryErrorDetail>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, "DENIED");
  EXPECT_FALSE(pkg::retry::IsErrorRetryable(copied.error())) << "a refusal is final";
}

TEST_F(DockerImageDestRegistry, DeleteByDigestAndByTag) {
  REGISTRY_OR_SKIP(r, "http");
  const types::SystemContext sys = sysFor(*r);
  // The salts must differ: equal images would share one manifest digest, and deleting the first
  // would take the second along.
  auto a = twoLayerImage("delete-a"), b = twoLayerImage("delete-b");
  copy::testing::WriteDirImage(tmp_.path() / "a", a);
  copy::testing::WriteDirImage(tmp_.path() / "b", b);
  const std::string repo = r->HostPort() + "/del/app";
  ASSERT_TRUE(copyImage("docker://" + repo + ":a", "dir:" + (tmp_.path() / "a").string(), &sys).has_value());
  ASSERT_TRUE(copyImage("docker://" + repo + ":b", "dir:" + (tmp_.path() / "b").string(), &sys).has_value());
  const Context ctx = Context::Background();

  // By digest.
  ASSERT_TRUE(ref("docker://" + repo + "@" + a.manifestDigest.String())->DeleteImage(ctx, &sys).has_value());
  EXPECT_EQ(get(*r, "del/app", "/v2/del/app/manifests/" + a.manifestDigest.String()), "<404 Not Found>");
  EXPECT_EQ(get(*r, "del/app", "/v2/del/app/manifests/b"), b.manifest) << "the other image stays";

  // By tag: the registry refuses a DELETE by tag, so the digest is
  // resolved first and the manifest is deleted by it.
  ASSERT_TRUE(ref("docker://" + repo + ":b")->DeleteImage(ctx, &sys).has_value());
  EXPECT_EQ(get(*r, "del/app", "/v2/del/app/manifests/" + b.manifestDigest.String()), "<404 Not Found>");
  // With its manifest gone the tag leads nowhere, so a second deletion already fails while
  // resolving the tag to a digest.
  EXPECT_THAT(ref("docker://" + repo + ":b")->DeleteImage(ctx, &sys),
              ErrorText("Unable to delete " + repo +
                        ":b. Image may not exist or is not stored with a v2 Schema in a v2 registry"));
}

// docker-registry refuses schema 1 manifests unless its compatibility
// switch is on; with it on, they are stored as they are.
TEST_F(DockerImageDestRegistry, Schema1OnlyWhereTheRegistryAllowsIt) {
  REGISTRY_OR_SKIP(plain, "http");
  REGISTRY_OR_SKIP(compat, "schema1");
  auto img = twoLayerImage("schema1", copy::testing::Format::Schema1);
  copy::testing::WriteDirImage(tmp_.path() / "s1", img);
  const std::string src = "dir:" + (tmp_.path() / "s1").string();

  const types::SystemContext plainSys = sysFor(*plain);
  // The error comes from the manifest step, after the blobs were written, as the "writing
  // manifest" prefix shows.
  EXPECT_THAT(copyImage("docker://" + plain->HostPort() + "/old/schema:v1", src, &plainSys),
              ErrorText("writing manifest: uploading manifest v1 to " + plain->HostPort() +
                        "/old/schema: received unexpected HTTP status: 500 Internal Server Error"));
  EXPECT_EQ(get(*plain, "old/schema", "/v2/old/schema/manifests/v1"), "<404 Not Found>");

  const types::SystemContext compatSys = sysFor(*compat);
  // The result is not compared with img.manifest, because a schema 1 manifest contains its
  // repository and tag and so changes when it is pushed under a new name.
  auto copied = copyImage("docker://" + compat->HostPort() + "/old/schema:v1", src, &compatSys);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  // Still schema 1, with the name it is pushed under embedded and signed.
  EXPECT_EQ(internal::manifest::GuessMIMEType(*copied), "application/vnd.docker.distribution.manifest.v1+prettyjws");
  EXPECT_THAT(*copied, testing::HasSubstr(R"("name":"old/schema","tag":"v1")"));
}

// The registry checks the digest a blob is committed under.
TEST_F(DockerImageDestRegistry, WrongDigestIsRefusedAtCommit) {
  REGISTRY_OR_SKIP(r, "http");
  const types::SystemContext sys = sysFor(*r);
  const Context ctx = Context::Background();
  // The test drives the destination directly, with no copy engine in between, so the mismatched
  // digest gets as far as the registry.
  auto d = ref("docker://" + r->HostPort() + "/digest/app:v1")->NewImageDestination(ctx, &sys);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const std::string content = "these bytes";
  const Digest claimed = Digest::FromBytes("other bytes");
  io::StringReader body{content};
  auto cache = pkg::blobinfocache::memory::New();
  // The size is the true length of the content, which leaves the digest as the only thing wrong
  // with the upload.
  auto up = (*d)->PutBlobWithOptions(ctx, body, {.Digest = claimed, .Size = static_cast<int64_t>(content.size())},
                                     internal::private_::PutBlobOptions{.Cache = cache.get()});
  ASSERT_FALSE(up.has_value());
  // The registry picks the rest of the upload URL, so only its fixed beginning and the added
  // digest can be compared. The "&" before "digest" shows that the registry's own query parameters
  // were kept.
  EXPECT_THAT(up.error().Text(), testing::StartsWith("uploading layer to http://" + r->HostPort() +
                                                     "/v2/digest/app/blobs/uploads/"));
  EXPECT_THAT(up.error().Text(), testing::HasSubstr("&digest=sha256%3A" + std::string(claimed.Encoded()) + ": "));
  const auto* code = up.error().As<pkg::retry::RegistryErrorDetail>();
  ASSERT_NE(code, nullptr) << up.error().Text();
  EXPECT_EQ(code->Code, "DIGEST_INVALID");
  // A location recorded here would make later copies try to mount a blob that the registry never
  // stored.
  EXPECT_TRUE(cache->CandidateLocations(Transport(), {r->HostPort()}, claimed, false).empty())
      << "nothing recorded for a refused blob";
  EXPECT_EQ(get(*r, "digest/app", "/v2/digest/app/blobs/" + claimed.String()), "<404 Not Found>");
}

// A layer that names URLs is left out of the copy (the registry may refer
// to it); docker-registry takes such a manifest only when it allows the
// URLs.
TEST_F(DockerImageDestRegistry, ForeignLayersOnlyWhereTheRegistryAllowsThem) {
  REGISTRY_OR_SKIP(plain, "http");
  REGISTRY_OR_SKIP(allowing, "urls");
  auto img = copy::testing::BuildImage({.format = copy::testing::Format::OCI,
                                        .layers = {tarOf("base", "foreign base"), tarOf("app", "our layer")},
                                        .compression = &pkg::compression::Gzip});
  auto m = internal::json::Value::parse(img.manifest);
  // The digest is read while the manifest still describes the built layer. The edits below change
  // only its media type and URLs, so the digest goes on naming the same bytes.
  const Digest foreign = Digest::Parse(std::string(m["layers"][0]["digest"])).value();
  m["layers"][0]["mediaType"] = "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
  m["layers"][0]["urls"] = internal::json::Value::array({"https://layers.example/base.tar.gz"});
  // Editing the manifest changes its bytes, so its digest has to be computed again, after
  // marshalling.
  img.manifest = internal::json::Marshal(m);
  img.manifestDigest = Digest::FromBytes(img.manifest);
  // The foreign blob is dropped from the image, so the source directory does not contain it and a
  // copy that tried to read it would fail.
  img.blobs.erase(foreign);
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  const std::string src = "dir:" + (tmp_.path() / "img").string();

  const types::SystemContext plainSys = sysFor(*plain);
  auto refused = copyImage("docker://" + plain->HostPort() + "/foreign/app:v1", src, &plainSys);
  ASSERT_FALSE(refused.has_value());
  // (docker-registry 2.8 answers with a server error.)
  EXPECT_EQ(refused.error().Text(), "writing manifest: uploading manifest v1 to " + plain->HostPort() +
                                        "/foreign/app: received unexpected HTTP status: 500 Internal Server Error");

  const types::SystemContext allowingSys = sysFor(*allowing);
  auto copied = copyImage("docker://" + allowing->HostPort() + "/foreign/app:v1", src, &allowingSys);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, img.manifest);
  EXPECT_EQ(get(*allowing, "foreign/app", "/v2/foreign/app/blobs/" + foreign.String()), "<404 Not Found>")
      << "the foreign layer stays where its URLs say";
}

// Sigstore signatures go to the attachment manifest; writing the same one
// again uploads nothing but the manifest.
TEST_F(DockerImageDestRegistry, SigstoreAttachments) {
  REGISTRY_OR_SKIP(r, "http");
  // The attachment setting is looked up by host and port and is loaded when a destination is
  // opened, so the file must exist before that.
  testutil::WriteFile(tmp_.path() / "registries.d" / "attach.yaml",
                      "docker:\n  " + r->HostPort() + ":\n    use-sigstore-attachments: true\n");
  const types::SystemContext sys = sysFor(*r);
  auto img = twoLayerImage("attach");
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  ASSERT_TRUE(copyImage("docker://" + r->HostPort() + "/signed/app:v1", "dir:" + (tmp_.path() / "img").string(), &sys)
                  .has_value());

  const Context ctx = Context::Background();
  auto sig = internal::signature::SigstoreFromComponents("application/vnd.dev.cosign.simplesigning.v1+json",
                                                         R"({"critical":{}})", {{"dev.cosignproject.cosign/signature", "c2ln"}});
  // The attachment is an ordinary manifest in the same repository, found under a tag derived from
  // the digest of the signed image.
  const std::string tag = sigstoreAttachmentTag(img.manifestDigest);
  // The first round creates the attachment and the second writes the identical signature again.
  // The checks are the same both times, so the single layer in round 1 also proves that the
  // signature was not added twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int patches = logged(*r, "PATCH");
    auto d = ref("docker://" + r->HostPort() + "/signed/app:v1")->NewImageDestination(ctx, &sys);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    auto put = (*d)->PutSignaturesWithFormat(ctx, {sig}, img.manifestDigest);
    ASSERT_TRUE(put.has_value()) << put.error().Text();
    ASSERT_TRUE((*d)->Close().has_value());
    const std::string m = get(*r, "signed/app", "/v2/signed/app/manifests/" + tag);
    // Parsing runs without exceptions, so an error text such as "<404 Not Found>" from get()
    // yields a discarded value, and the assertion below prints it.
    auto j = internal::json::Value::parse(m, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << m;
    ASSERT_EQ(j["layers"].size(), 1u) << m;
    EXPECT_EQ(j["layers"][0]["mediaType"], "application/vnd.dev.cosign.simplesigning.v1+json");
    EXPECT_EQ(j["layers"][0]["digest"], Digest::FromBytes(R"({"critical":{}})").String());
    EXPECT_EQ(j["layers"][0]["annotations"]["dev.cosignproject.cosign/signature"], "c2ln");
    const std::string config = get(*r, "signed/app", "/v2/signed/app/blobs/" + std::string(j["config"]["digest"]));
    auto cj = internal::json::Value::parse(config, nullptr, false);
    EXPECT_EQ(cj["rootfs"]["type"], "layers") << config;
    // The payload is stored uncompressed, so its diff ID in the configuration equals the digest of
    // the layer itself.
    EXPECT_EQ(cj["rootfs"]["diff_ids"][0], j["layers"][0]["digest"]) << config;
    if (round == 1) {
      // The payload and configuration blobs are already in the repository and are reused. The
      // manifest goes out by PUT, which this count does not include.
      EXPECT_EQ(logged(*r, "PATCH"), patches) << "nothing but the manifest was written again";
    }
  }
}

// A push whose connection drops in mid-layer fails; run again it succeeds
// and the registry holds the whole image.
TEST_F(DockerImageDestRegistry, InterruptedPushSucceedsWhenRunAgain) {
  REGISTRY_OR_SKIP(r, "http");
  // The proxy stands between client and registry, so a push to its address can be cut while the
  // registry itself keeps running.
  testutil::TcpProxy proxy(r->Port());
  ASSERT_TRUE(proxy.ok());
  // Layers large enough that the cut falls inside one.
  std::string big(3 << 20, '\0');
  // Fills the layer with pseudorandom bytes, which gzip cannot shrink; 3 MiB of zeros would
  // compress to a few kilobytes and the cut would never be reached. The arithmetic wraps at 32
  // bits, and the top byte is taken because the low bits of such a generator repeat quickly. The
  // first step gives x = 3554416254, whose top byte is 211. The fixed start value makes the
  // digests the same in every run.
  uint32_t x = 12345;
  for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  auto img = copy::testing::BuildImage({.format = copy::testing::Format::OCI,
                                        .layers = {tarOf("big", big), tarOf("small", "small")},
                                        .compression = &pkg::compression::Gzip});
  copy::testing::WriteDirImage(tmp_.path() / "img", img);
  types::SystemContext sys = sysFor(*r);
  const std::string dest = "docker://" + proxy.HostPort() + "/cut/app:v1";
  const std::string src = "dir:" + (tmp_.path() / "img").string();

  // 1 << 20 is 1,048,576 bytes from the client, about a third of the large layer, so the
  // connection drops while blobs are still being sent.
  proxy.CutOnceAfterClientBytes(1 << 20);
  auto first = copyImage(dest, src, &sys);
  ASSERT_FALSE(first.has_value());
  // Shows that the copy failed because of the cut and not for some other reason.
  EXPECT_EQ(proxy.Cuts(), 1);
  // This asks the registry directly, past the proxy. The manifest is written after the blobs, so a
  // push that breaks off in a layer leaves no tag pointing to an incomplete image.
  EXPECT_EQ(get(*r, "cut/app", "/v2/cut/app/manifests/v1"), "<404 Not Found>") << "no manifest after the failure";

  // The proxy cuts only once, so the same command now gets through. It uses the same cache
  // directory as the failed run, so nothing recorded there may mislead it into skipping a blob
  // that never arrived.
  auto second = copyImage(dest, src, &sys);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  expectPushed(*r, "cut/app", "v1", img);
}

}  // namespace
}  // namespace imgferry::docker
