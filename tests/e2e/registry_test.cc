// The registry commands as users meet them: the built binary pushing to
// Debian's docker-registry, deleting by tag and by digest, fetching layers,
// and listing the tags of a repository too large for one page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <set>
#include <thread>

#include "copy/copy_testing.h"
#include "docker/docker_client.h"
#include "internal/json/json.h"
#include "pkg/compression/compression.h"
#include "testutil/paging_proxy.h"
#include "testutil/registry_modes.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RunResult;

// The registry is shared through RegistryModes and outlives a single test, so each test keeps to a
// repository of its own: cmd/del, cmd/layers or cmd/tags. Everything local is new for each test:
// run gives the binary a home, a registries.d and a working directory below tmp_, and push writes
// its sources there too.
class RegistryCommandsE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { testutil::RegistryModes::Clear(); }

  void SetUp() override {
    std::string why;
    r_ = testutil::RegistryModes::Get("http", &why);
    // Get leaves the reason in why when it has no registry to give. After this skip the test body
    // does not run, so the tests use r_ unchecked.
    if (r_ == nullptr) GTEST_SKIP() << "registry unavailable: " << why;
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(tmp_.path() / "registries.d");
  }

  // The binary with a home and signature storage of its own, run in dir.
  RunResult run(std::vector<std::string> args, const fs::path& dir = {}) {
    std::vector<std::string> argv = {"--registries.d", (tmp_.path() / "registries.d").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The shell is there for the cd, and exec puts the binary in its place, so the status is the
    // binary's own. Arguments are wrapped in single quotes without escaping and so must not
    // contain one. An empty dir means the test's temporary directory.
    std::string cmd = "cd '" + (dir.empty() ? tmp_.str() : dir.string()) + "' && exec '" +
                      testutil::ImgferryBinary() + "'";
    for (const auto& a : argv) cmd += " '" + a + "'";
    // As a user's run (root's blob info cache is the system's): the cache
    // then lives below this HOME.
    return testutil::Run({"sh", "-c", cmd}, "",
                         {"HOME=" + (tmp_.path() / "home").string(), "XDG_DATA_HOME=", "_STOWBOX_ROOTLESS_UID=65534"});
  }

  // Returns an empty string on success and the error output otherwise, so ASSERT_EQ(push(...), "")
  // prints why a push failed. The counter gives each push a source directory of its own: src-0,
  // then src-1.
  std::string push(const copy::testing::BuiltImage& img, const std::string& name) {
    const fs::path dir = tmp_.path() / ("src-" + std::to_string(pushed_++));
    copy::testing::WriteDirImage(dir, img);
    RunResult r = run({"--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "dir:" + dir.string(),
                       "docker://" + r_->HostPort() + "/" + name});
    return r.status == 0 ? "" : r.err;
  }

  testutil::RegistryServer* r_ = nullptr;
  testutil::TempDir tmp_;
  int pushed_ = 0;
};

// The first and third layers are the same bytes, so three layers make only two different blobs.
// The salt goes into both contents, so images built with different salts share no layer.
copy::testing::BuiltImage imageWithRepeatedLayer(const std::string& salt) {
  const std::string layer = copy::testing::TarArchive({{"same", "the same layer " + salt}});
  return copy::testing::BuildImage({.format = copy::testing::Format::OCI,
                                    .layers = {layer, copy::testing::TarArchive({{"other", salt}}), layer},
                                    .compression = &pkg::compression::Gzip});
}

TEST_F(RegistryCommandsE2E, DeleteByTagAndByDigest) {
  auto a = imageWithRepeatedLayer("a"), b = imageWithRepeatedLayer("b");
  ASSERT_EQ(push(a, "cmd/del:a"), "");
  ASSERT_EQ(push(b, "cmd/del:b"), "");
  const std::string repo = "docker://" + r_->HostPort() + "/cmd/del";

  RunResult del = run({"delete", "--tls-verify=false", repo + ":a"});
  ASSERT_EQ(del.status, 0) << del.err;
  // Asking by digest after deleting by tag shows that the manifest itself is gone and not just its
  // name.
  RunResult gone = run({"inspect", "--tls-verify=false", repo + "@" + a.manifestDigest.String()});
  EXPECT_EQ(gone.status, 1);
  RunResult again = run({"delete", "--tls-verify=false", repo + ":a"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("Unable to delete " + r_->HostPort() +
                                   "/cmd/del:a. Image may not exist or is not stored with a v2 Schema in a v2 "
                                   "registry"));

  RunResult byDigest = run({"delete", "--tls-verify=false", repo + "@" + b.manifestDigest.String()});
  ASSERT_EQ(byDigest.status, 0) << byDigest.err;
  // The reverse case: deleting by digest takes the tag that pointed there with it.
  EXPECT_EQ(run({"inspect", "--tls-verify=false", repo + ":b"}).status, 1);

  RunResult usage = run({"delete", repo + ":a", repo + ":b"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_THAT(usage.err, HasSubstr("Usage: delete imageReference"));
}

TEST_F(RegistryCommandsE2E, LayersFetchesEachBlobOnce) {
  auto img = imageWithRepeatedLayer("layers");
  ASSERT_EQ(push(img, "cmd/layers:v1"), "");
  const std::string name = "docker://" + r_->HostPort() + "/cmd/layers:v1";
  // The command makes its own directory below the working directory, and only the start of the
  // name is known. Each case therefore runs in a fresh directory, where exactly one match, or
  // none, can be expected.
  auto layersDirs = [](const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("layers-")) out.push_back(e.path());
    return out;
  };

  const fs::path all = tmp_.path() / "all";
  fs::create_directories(all);
  RunResult r = run({"layers", "--tls-verify=false", name}, all);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("DEPRECATED: imgferry layers is deprecated in favor of imgferry copy\n"));
  auto dirs = layersDirs(all);
  ASSERT_EQ(dirs.size(), 1u);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dirs[0])) files.insert(e.path().filename().string());
  // The set drops the repeated layer: manifest, version, configuration and two different layers
  // make five names.
  std::set<std::string> want = {"manifest.json", "version", std::string(img.configDigest.Encoded())};
  for (const auto& d : img.layerDigests) want.insert(std::string(d.Encoded()));
  EXPECT_EQ(files, want) << "the repeated layer once, the configuration, the manifest";
  EXPECT_EQ(testutil::ReadFile(dirs[0] / "manifest.json"), img.manifest);
  for (const auto& d : img.layerDigests)
    EXPECT_EQ(testutil::ReadFile(dirs[0] / std::string(d.Encoded())), img.blobs.at(d));

  // One layer named by its bare hexadecimal digits.
  const fs::path one = tmp_.path() / "one";
  fs::create_directories(one);
  r = run({"layers", "--tls-verify=false", name, std::string(img.layerDigests[1].Encoded())}, one);
  ASSERT_EQ(r.status, 0) << r.err;
  dirs = layersDirs(one);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(dirs[0] / std::string(img.layerDigests[1].Encoded())),
            img.blobs.at(img.layerDigests[1]));
  // Layer 0 was not asked for and must be absent.
  EXPECT_FALSE(fs::exists(dirs[0] / std::string(img.layerDigests[0].Encoded())));

  // A digest that is not one fails before anything is fetched, after the
  // notice.
  const fs::path bad = tmp_.path() / "bad";
  fs::create_directories(bad);
  r = run({"layers", "--tls-verify=false", name, "not-hex"}, bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("DEPRECATED: imgferry layers is deprecated in favor of imgferry copy\n"));
  EXPECT_THAT(r.err, HasSubstr("invalid checksum digest"));
  EXPECT_TRUE(layersDirs(bad).empty());

  r = run({"layers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Usage: layers imageReference [layer...]"));
}

// 300 tags, served in pages of 100 by a proxy (docker-registry itself does
// not page), listed in order with the repository's name.
TEST_F(RegistryCommandsE2E, ListTagsAcrossPages) {
  auto img = imageWithRepeatedLayer("tags");
  ASSERT_EQ(push(img, "cmd/tags:t000"), "");
  // The other 299 tags: the same manifest put under each name, over one
  // client.
  types::SystemContext sys;
  sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  sys.DockerAuthConfig = types::DockerAuthConfig{};
  auto named = docker::reference::ParseNormalizedNamed(r_->HostPort() + "/cmd/tags");
  ASSERT_TRUE(named.has_value());
  auto client = docker::newDockerClientFromRef(&sys, **named, true, "pull,push");
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const Context ctx = Context::Background();
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    char tag[8];
    // Padding to three digits makes text order the same as number order, so want is already
    // sorted, from t000 to t299. Each tag takes five bytes with its terminator.
    std::snprintf(tag, sizeof tag, "t%03d", i);
    want.push_back(tag);
  }
  // The registry takes a while per tag; eight at a time.
  std::atomic<size_t> next{1};
  // Workers only count failures; an ASSERT inside the lambda would leave that lambda and not the
  // test.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      // next++ is atomic, so no two workers take the same index. Each worker stops at its first
      // index past the end, which leaves the counter at 308.
      for (size_t i; (i = next++) < want.size();) {
        // Reading uses up the body, so each request gets a reader of its own.
        internal::io::StringReader body{img.manifest};
        internal::http::Header h;
        h.Set("Content-Type", img.mimeType);
        auto res = (*client)->makeRequest(ctx, "PUT", "/v2/cmd/tags/manifests/" + want[i], h, &body,
                                          docker::sendAuth::v2Auth);
        if (!res || res->StatusCode != 201) failures++;
      }
    });
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures.load(), 0);

  testutil::PagingProxy proxy(r_->URL(), 100);
  RunResult r = run({"list-tags", "--tls-verify=false", "docker://" + proxy.server().HostPort() + "/cmd/tags"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 300 tags in pages of 100 fill three pages exactly, and the full last page must not lead to a
  // fourth.
  EXPECT_EQ(proxy.tagPagesServed(), 3);
  internal::json::Value expected = internal::json::Value::object();
  // The name carries the proxy's address, as the user typed it, and not that of the registry
  // behind it.
  expected["Repository"] = proxy.server().HostPort() + "/cmd/tags";
  expected["Tags"] = want;
  // Compares the whole output, including the four-space indent and the final newline.
  EXPECT_EQ(r.out, internal::json::MarshalIndent(expected, "", "    ") + "\n");

  RunResult twoArgs = run({"list-tags", "docker://a/b", "docker://c/d"});
  EXPECT_EQ(twoArgs.status, 0) << "a usage error shows the help";
  EXPECT_THAT(twoArgs.out, HasSubstr("Supported transports:\ndocker docker-archive\n"));
}

}  // namespace
}  // namespace imgferry
