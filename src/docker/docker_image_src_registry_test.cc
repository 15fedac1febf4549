// The registry image source against Debian's docker-registry in each of its
// modes, with images pushed by curl through the registry's upload API: copies
// to a directory that validate, manifest types as the registry serves them,
// ranges, and the inspect command with tags listed across pages by a paging
// proxy of ours (docker-registry 2.8.2 ignores "n" and "last" and sends no
// Link).
#include <algorithm>

#include "copy/copy_testing.h"
#include "docker/docker_image.h"
#include "docker/docker_transport.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/manifest/manifest.h"
#include "oci/internal/oci_testing.h"
#include "pkg/compression/compression.h"
#include "testutil/http_server.h"
#include "testutil/paging_proxy.h"
#include "testutil/registry_modes.h"
#include "testutil/registry_push.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

namespace fs = std::filesystem;
namespace http = internal::http;
namespace mf = internal::manifest;
using copy::testing::BuildImage;
using copy::testing::BuiltImage;
using copy::testing::Format;
using internal::digest::Digest;
using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::RegistryModes;
using testutil::RegistryPusher;
using testutil::RegistryServer;
using testutil::TestHTTPServer;
using ::testing::HasSubstr;

// One context shared by the whole test program; being static, it outlives any source or stream
// that was given a reference to it.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// The seed goes into both layers, so images with different seeds share no layer. Seed 2, for
// example, fills the second layer's file with 300000 times 'c'. Both layers are gzip-compressed,
// so the blobs pushed are not the plain tar archives.
BuiltImage smallImage(Format format, int seed) {
  return BuildImage({.format = format,
                     .layers = {copy::testing::TarArchive({{"a", "layer one " + std::to_string(seed)}}),
                                copy::testing::TarArchive({{"b", std::string(300000, static_cast<char>('a' + seed))}})},
                     .compression = &pkg::compression::Gzip});
}

class DockerSourceRegistry : public testing::Test {
 protected:
  // The servers are shared by the tests of this suite and are dropped once, after the last of
  // them.
  static void TearDownTestSuite() { RegistryModes::Clear(); }

  void SetUp() override {
    // An empty file means no mirrors, so the only pull source is the registry under test.
    testutil::WriteFile(dir_.path() / "registries.conf", "");
    fs::create_directories(dir_.path() / "registries.d");
    // Points signature lookup at a directory that these tests never create. The first lookup finds
    // no file, which counts as having no signatures, and no outside server is asked.
    testutil::WriteFile(dir_.path() / "registries.d" / "default.yaml",
                        "default-docker:\n  lookaside: file://" + (dir_.path() / "sigs").string() + "\n");
  }

  static RegistryServer* registry(const std::string& mode, std::string* why) { return RegistryModes::Get(mode, why); }

  // Credentials that may push to repo.
  static testutil::PushCredentials pushCredentials(const std::string& mode, const std::string& repo) {
    // Stays empty for the modes not named below, which take pushes without a user name or token.
    testutil::PushCredentials c;
    // In "basic" mode the writer's password is sent. The token modes get a token signed for this
    // one repository instead, so a push to another repository needs new credentials.
    if (mode == "basic") c = {"writer", RegistryModes::Users().at("writer"), ""};
    if (mode == "token" || mode == "tls-token")
      c.BearerToken = RegistryModes::Tokens()->Sign("writer", {{repo, {"pull", "push"}}});
    return c;
  }

  // A system context that reads from r as a user who may only pull, and
  // nothing of the user's own configuration.
  types::SystemContext readContext(const std::string& mode, RegistryServer* r) {
    // Each configuration path leads into the test's own directory. Some of the files, auth.json
    // among them, are never written; naming them is enough to keep the user's own out.
    types::SystemContext sys;
    sys.SystemRegistriesConfPath = (dir_.path() / "registries.conf").string();
    sys.SystemRegistriesConfDirPath = (dir_.path() / "registries.conf.d").string();
    sys.RegistriesDirPath = (dir_.path() / "registries.d").string();
    sys.AuthFilePath = (dir_.path() / "auth.json").string();
    // A registry with TLS is checked against its own certificates, so verification is really
    // exercised. Skipping verification is kept for the plain HTTP ones.
    if (r->TLS()) {
      sys.DockerPerHostCertDirPath = r->CertsDir().string();
    } else {
      sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
    }
    // The reader differs from the user that pushed, so a copy that needed more than pull rights
    // would fail here.
    if (mode == "basic" || mode == "token" || mode == "tls-token")
      sys.DockerAuthConfig = types::DockerAuthConfig{"reader", RegistryModes::Users().at("reader"), ""};
    return sys;
  }

  testutil::TempDir dir_;
};

// Declares two variables and may return from the enclosing function, so it must stand in a test
// body, and in a block of its own if used more than once. Inside a loop over modes, an unavailable
// registry ends the whole test and not just that round.
#define REGISTRY_OR_SKIP(var, mode)            \
  std::string why_##var;                       \
  RegistryServer* var = registry(mode, &why_##var); \
  if (var == nullptr) GTEST_SKIP() << "registry unavailable: " << why_##var

TEST_F(DockerSourceRegistry, CopyToDirInEveryMode) {
  for (const std::string mode : {"http", "tls", "mtls", "basic", "token"}) {
    SCOPED_TRACE(mode);
    REGISTRY_OR_SKIP(r, mode);
    const std::string repo = "copy/" + mode;
    // Both formats are tried over plain HTTP only; the other four modes vary the connection and
    // the login, so one format is enough. That makes 2 + 4 = 6 copies.
    for (Format format : mode == "http" ? std::vector<Format>{Format::Schema2, Format::OCI}
                                        : std::vector<Format>{Format::Schema2}) {
      const BuiltImage img = smallImage(format, format == Format::OCI ? 1 : 2);
      RegistryPusher pusher(*r, pushCredentials(mode, repo));
      const std::string tag = format == Format::OCI ? "oci" : "v2s2";
      // The pusher returns an error text, and an empty one means success. Comparing with "" puts
      // the text into the failure message.
      ASSERT_EQ(pusher.PushImage(repo, tag, img.blobs, img.mimeType, img.manifest), "");

      types::SystemContext sys = readContext(mode, r);
      copy::Options o;
      o.SourceCtx = &sys;
      // One directory for each copy, such as "http-oci" or "tls-v2s2", so no copy can pass on
      // files left by an earlier one.
      const fs::path out = dir_.path() / (mode + "-" + tag);
      auto copied = oci::testing::Copy(*oci::testing::Ref("dir:" + out.string()),
                                       *oci::testing::Ref("docker://" + r->HostPort() + "/" + repo + ":" + tag),
                                       dir_.path() / "cache", o);
      ASSERT_OK(copied);
      // Blobs match their digests, layers their DiffIDs, and the manifest is
      // the registry's, byte for byte.
      EXPECT_OK(copy::testing::ValidateImage(*oci::testing::Ref("dir:" + out.string())));
      EXPECT_EQ(testutil::ReadFile(out / "manifest.json"), img.manifest);
      // The directory layout names blob files by the hex part of the digest, without the algorithm
      // in front.
      for (const auto& [d, content] : img.blobs) EXPECT_EQ(testutil::ReadFile(out / std::string(d.Encoded())), content);
    }
  }
}

TEST_F(DockerSourceRegistry, ManifestTypesAsTheRegistryServesThem) {
  REGISTRY_OR_SKIP(r, "http");
  const std::string repo = "types/app";
  RegistryPusher pusher(*r);
  // Two instances with different layers, the second for arm64, so that a mixed-up lookup would
  // return visibly different bytes.
  const auto list = copy::testing::BuildList(mf::MediaTypeImageIndex,
                                             {{.format = Format::OCI, .layers = {copy::testing::TarArchive({{"x", "1"}})}},
                                              {.format = Format::OCI,
                                               .layers = {copy::testing::TarArchive({{"x", "2"}})},
                                               .architecture = "arm64"}});
  // Content goes up before whatever refers to it: blobs, then the instance manifests, then the
  // index. Instances are pushed by digest and have no tag, so they can be reached only through the
  // index or by digest.
  for (const auto& inst : list.instances) {
    for (const auto& [d, content] : inst.blobs) ASSERT_EQ(pusher.PushBlob(repo, content), "");
    ASSERT_EQ(pusher.PushManifest(repo, inst.manifestDigest.String(), inst.mimeType, inst.manifest), "");
  }
  ASSERT_EQ(pusher.PushManifest(repo, "index", list.mimeType, list.manifest), "");
  const BuiltImage v2s2 = smallImage(Format::Schema2, 3);
  ASSERT_EQ(pusher.PushImage(repo, "v2s2", v2s2.blobs, v2s2.mimeType, v2s2.manifest), "");

  // An OCI manifest is not found by a client that names no OCI types in
  // Accept: the list we send decides what we get.
  auto status = testutil::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                               "Accept: " + std::string(mf::DockerV2Schema2MediaType),
                               r->URL() + "/v2/" + repo + "/manifests/" + list.instances[0].manifestDigest.String()});
  EXPECT_EQ(status.out, "404");

  types::SystemContext sys = readContext("http", r);
  // Opening already fetches the index, so the first GetManifest below checks the bytes held since
  // then, while those with an instance digest go to the registry.
  auto src = oci::testing::Ref("docker://" + r->HostPort() + "/" + repo + ":index")->NewImageSource(bg(), &sys);
  ASSERT_OK(src);
  auto top = (*src)->GetManifest(bg(), std::nullopt);
  ASSERT_OK(top);
  // Compared byte for byte, since a manifest that was parsed and written out again would no longer
  // match its digest.
  EXPECT_EQ(top->Bytes, list.manifest);
  EXPECT_EQ(top->MIMEType, mf::MediaTypeImageIndex);
  for (const auto& inst : list.instances) {
    auto m = (*src)->GetManifest(bg(), inst.manifestDigest);
    ASSERT_OK(m);
    EXPECT_EQ(m->Bytes, inst.manifest);
    EXPECT_EQ(m->MIMEType, mf::MediaTypeImageManifest);
  }
  EXPECT_OK((*src)->Close());

  auto s2 = oci::testing::Ref("docker://" + r->HostPort() + "/" + repo + ":v2s2")->NewImageSource(bg(), &sys);
  ASSERT_OK(s2);
  auto m = (*s2)->GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, v2s2.manifest);
  EXPECT_EQ(m->MIMEType, mf::DockerV2Schema2MediaType);

  // Ranges, as the registry answers them: one range as a 206 of its own,
  // several as a multipart answer.
  const Digest layer = v2s2.layerDigests.at(1);
  // Ranges count bytes of the blob as stored, so the expected pieces are cut from the compressed
  // content.
  const std::string& content = v2s2.blobs.at(layer);
  types::BlobInfo info;
  info.Digest = layer;
  // The first set is sent as "bytes=5-104", the second as "bytes=0-9,50-50,200-499". The second
  // has gaps and a one-byte range, where a mistake in the inclusive end would show.
  for (const std::vector<internal::private_::ImageSourceChunk>& chunks :
       std::vector<std::vector<internal::private_::ImageSourceChunk>>{{{5, 100}}, {{0, 10}, {50, 1}, {200, 300}}}) {
    auto streams = (*s2)->GetBlobAt(bg(), info, chunks);
    ASSERT_OK(streams);
    // Each stream is read to its end before the next is requested, as the chunk interface demands.
    for (const auto& c : chunks) {
      auto s = (*streams)->Next(bg());
      ASSERT_OK(s);
      ASSERT_NE(*s, nullptr);
      auto bytes = internal::io::ReadAll(**s, 1 << 20);
      ASSERT_OK(bytes);
      EXPECT_EQ(*bytes, content.substr(c.Offset, c.Length));
    }
    // One more call after the last chunk has to give null. For the multipart answer this is also
    // the call that compares the number of parts with the number of chunks.
    auto end = (*streams)->Next(bg());
    ASSERT_OK(end);
    EXPECT_EQ(*end, nullptr);
  }
}

TEST_F(DockerSourceRegistry, InspectListsTagsAcrossPages) {
  REGISTRY_OR_SKIP(r, "http");
  const std::string repo = "inspect/app";
  RegistryPusher pusher(*r);
  const BuiltImage img = smallImage(Format::OCI, 4);
  // Deliberately out of order, so the sorted lists expected below can't come from the order of
  // pushing. All five tags name the same image.
  const std::vector<std::string> tags = {"v1", "v2", "latest", "a-tag", "zz"};
  for (const auto& t : tags) ASSERT_EQ(pusher.PushImage(repo, t, img.blobs, img.mimeType, img.manifest), "");

  // Two tags to a page turn five tags into pages of 2, 2 and 1.
  testutil::PagingProxy proxy(r->URL(), 2);
  // The command runs as a separate process, so an empty home directory keeps the user's own
  // settings away from it.
  const std::string home = (dir_.path() / "home").string();
  fs::create_directories(home);
  const std::vector<std::string> env = {"HOME=" + home};
  const std::vector<std::string> common = {"--registries.d", (dir_.path() / "registries.d").string(), "inspect",
                                           "--tls-verify=false"};
  // Puts the extra options after the subcommand and before the image, and sends each run through
  // the paging proxy.
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("docker://" + proxy.server().HostPort() + "/" + repo + ":v1");
    return a;
  };
  auto res = testutil::RunImgferry(args({}), "", env);
  ASSERT_EQ(res.status, 0) << res.err;
  auto out = internal::json::Parse(res.out);
  ASSERT_OK(out);
  std::vector<std::string> got;
  for (const auto& t : (*out)["RepoTags"]) got.push_back(t.get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"a-tag", "latest", "v1", "v2", "zz"}));
  // Checked before the later commands, which may fetch tag pages through the same proxy and raise
  // the count.
  EXPECT_EQ(proxy.tagPagesServed(), 3);
  // The name carries the proxy's address and not the registry's, because it follows the reference
  // that was given.
  EXPECT_EQ((*out)["Name"].get<std::string>(), proxy.server().HostPort() + "/" + repo);
  EXPECT_EQ((*out)["Digest"].get<std::string>(), img.manifestDigest.String());

  auto raw = testutil::RunImgferry(args({"--raw"}), "", env);
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, img.manifest);
  // With both options the config blob is printed unchanged, so it is compared as bytes. With
  // --config alone, below, the output is parsed and one field is checked.
  auto rawConfig = testutil::RunImgferry(args({"--raw", "--config"}), "", env);
  ASSERT_EQ(rawConfig.status, 0) << rawConfig.err;
  EXPECT_EQ(rawConfig.out, img.blobs.at(img.configDigest));
  auto config = testutil::RunImgferry(args({"--config"}), "", env);
  ASSERT_EQ(config.status, 0) << config.err;
  auto configDoc = internal::json::Parse(config.out);
  ASSERT_OK(configDoc);
  // smallImage sets no architecture, so this is the default of BuildImage.
  EXPECT_EQ((*configDoc)["architecture"].get<std::string>(), "amd64");

  auto listed = testutil::RunImgferry({"--registries.d", (dir_.path() / "registries.d").string(), "list-tags",
                                       "--tls-verify=false", "docker://" + proxy.server().HostPort() + "/" + repo},
                                      "", env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Compares the whole output, including indentation and the final newline, so any change of
  // layout fails here.
  EXPECT_EQ(listed.out, "{\n    \"Repository\": \"" + proxy.server().HostPort() + "/" + repo +
                            "\",\n    \"Tags\": [\n        \"a-tag\",\n        \"latest\",\n        \"v1\",\n"
                            "        \"v2\",\n        \"zz\"\n    ]\n}\n");

  // This proxy leads from page to page in a circle. The command must notice a page it has already
  // read and fail, since following the links would never end.
  testutil::PagingProxy looping(r->URL(), 2, /*loop=*/true);
  // Built by hand because args() always names the first proxy.
  std::vector<std::string> a = common;
  a.push_back("docker://" + looping.server().HostPort() + "/" + repo + ":v1");
  auto loop = testutil::RunImgferry(a, "", env);
  EXPECT_EQ(loop.status, 1);
  EXPECT_THAT(loop.err, HasSubstr("Error determining repository tags: fetching tags list: the registry's Link header "
                                  "leads back to /v2/" + repo + "/tags/list, a page already read"));
}

}  // namespace
}  // namespace imgferry::docker
