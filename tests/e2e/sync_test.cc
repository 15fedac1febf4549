// The sync command run as a user runs it, between two Debian docker-registry
// instances and directory trees: the source registry holds repositories
// whose images share a base layer, and one repository with 300 tags, listed
// through a proxy that pages the tag list. What arrives at the destination
// is checked with the registry's own API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "copy/copy_testing.h"
#include "internal/http/client.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "pkg/compression/compression.h"
#include "testutil/http_server.h"
#include "testutil/registry.h"
#include "testutil/paging_proxy.h"
#include "testutil/registry_push.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
namespace http = internal::http;
using copy::testing::BuildImage;
using copy::testing::BuiltImage;
using testutil::PagingProxy;
using testutil::RegistryPusher;
using testutil::RegistryServer;
using testutil::RunResult;
using testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Images of the source: a base layer they all share, and a small layer of
// their own.
const std::string& baseLayer() {
  // The initialiser runs once, on the first call. A fixed seed gives the same 400000 letters in
  // each run, so the images agree on this layer's digest, which the blob reuse test depends on.
  static const std::string tar = [] {
    std::string data;
    uint32_t x = 12345;
    for (int i = 0; i < 400000; i++) {
      // Unsigned arithmetic wraps at 32 bits, which is well defined. From 12345 the first step
      // gives 3554416254; shifted right by 16 that is 54236, a multiple of 26, so the first letter
      // is 'a'.
      x = x * 1103515245 + 12345;
      data.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    return copy::testing::TarArchive({{"base", data}});
  }();
  return tar;
}

// The shared base comes first and the image's own layer second. Keep this order: the reuse test
// takes layerDigests[0] to be the base. Calls with different text give different layers and so
// different manifests.
BuiltImage imageWith(const std::string& own) {
  return BuildImage({.layers = {baseLayer(), copy::testing::TarArchive({{"own", own}})},
                     .compression = &pkg::compression::Gzip});
}

// Kept in sorted order, because the reuse test compares this list directly with the sorted result
// of tags().
const std::vector<std::string> kAlphaTags = {"v1", "v2", "v3"};
// Chosen for the unanchored expression 1\.2: it matches "1.2.0" and also "11.2.3", which contains
// "1.2" after its first digit, but neither "1.0" nor "2.0".
const std::vector<std::string> kBetaTags = {"1.0", "1.2.0", "11.2.3", "2.0"};

// Both registries, the proxy and the pushed images are static and serve the whole suite, while
// each test gets its own temporary directory. Since the destination is never emptied between
// tests, each run that copies to it uses its own namespace, such as "regex/" or "reuse/", and log
// or page counts are taken as differences.
class SyncE2E : public testing::Test {
 protected:
  // Nothing is asserted here. A registry that cannot start leaves dst_ null and a failed push adds
  // to setupError_; SetUp turns the first into a skip and the second into a failure of each test.
  static void SetUpTestSuite() {
    transports::alltransports::RegisterBuiltins();
    src_ = RegistryServer::Start({}, &why_).release();
    // Started only after the source is up, so a null dst_ stands for a failure of either one and
    // later code need check no other pointer.
    if (src_ != nullptr) dst_ = RegistryServer::Start({}, &why_).release();
    if (dst_ == nullptr) return;
    // With 40 tags to a page, the 300 tags take eight requests: seven full pages and a last one of
    // 20.
    proxy_ = new PagingProxy(src_->URL(), 40);

    RegistryPusher pusher(*src_);
    // Errors are collected rather than ending the loop, so one run reports each tag that failed.
    // The image is remembered under "repo:tag", the key the tests later look up for the expected
    // manifest.
    auto push = [&](const std::string& repo, const std::string& tag, const BuiltImage& img) {
      const std::string err = pusher.PushImage(repo, tag, img.blobs, img.mimeType, img.manifest);
      if (!err.empty()) setupError_ += repo + ":" + tag + ": " + err + "\n";
      images_[repo + ":" + tag] = img;
    };
    for (const auto& t : kAlphaTags) push("apps/alpha", t, imageWith("alpha " + t));
    for (const auto& t : kBetaTags) push("apps/beta", t, imageWith("beta " + t));
    // 300 tags of one image: the blobs once, then the manifest under each
    // tag, straight through the registry's API.
    const BuiltImage many = imageWith("many");
    // This push must come before the loop: a registry refuses a manifest whose blobs it does not
    // hold, and the loop sends manifests alone.
    push("many/tags", "t000", many);
    http::Client client(http::Options{});
    // Starts at 1 because t000 is already there, and ends with t299. Three digits keep the names
    // equally long, so text order is number order.
    for (int i = 1; i < 300; i++) {
      char tag[8];
      snprintf(tag, sizeof tag, "t%03d", i);
      // A fresh reader for each request, since sending consumes it. The request holds just a
      // pointer to it, so it has to outlive the call to Do.
      internal::io::StringReader body(many.manifest);
      http::Request r;
      r.Method = "PUT";
      auto url = http::URL::Parse(src_->URL() + "/v2/many/tags/manifests/" + tag);
      if (!url) {
        setupError_ += url.error().Text();
        return;
      }
      r.Url = *url;
      r.Headers.Set("Content-Type", many.mimeType);
      r.Body = &body;
      r.ContentLength = static_cast<int64_t>(many.manifest.size());
      auto res = client.Do(Context::Background(), r);
      // 201 is the registry's answer to a stored manifest. One failure ends the set-up, as the tag
      // counts in the tests would no longer hold.
      if (!res || res->StatusCode != 201) {
        setupError_ += std::string("PUT manifest ") + tag + " failed\n";
        return;
      }
      (void)internal::io::ReadAll(*res->Body, 1 << 20);
      // The tags share one image, so a lookup of any of them yields the same manifest.
      images_[std::string("many/tags:") + tag] = many;
    }
  }
  static void TearDownTestSuite() {
    // The proxy goes before the registry it forwards to. After a failed start some of these
    // pointers are null, which delete accepts.
    delete proxy_;
    delete dst_;
    delete src_;
    proxy_ = nullptr;
    dst_ = src_ = nullptr;
  }

  void SetUp() override {
    // The skip returns from SetUp, so the lines below run only with both registries up.
    if (dst_ == nullptr) GTEST_SKIP() << "docker-registry unavailable: " << why_;
    ASSERT_EQ(setupError_, "");
    // The configuration that sync() names on the command line has to exist before the first run;
    // with it the binary does not fall back on the machine's own.
    testutil::WriteFile(tmp_.path() / "registries.conf", "");
    fs::create_directories(tmp_.path() / "registries.d");
    fs::create_directories(tmp_.path() / "home");
  }

  // imgferry sync with the test's configuration, an accept-anything policy
  // and the given arguments.
  RunResult sync(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // Global options stand before the subcommand name and the caller's arguments after it, so a
    // test passes only what belongs to sync.
    std::vector<std::string> a = {"--insecure-policy", "--registries-conf",
                                  (tmp_.path() / "registries.conf").string(), "--registries.d",
                                  (tmp_.path() / "registries.d").string(), "sync"};
    a.insert(a.end(), args.begin(), args.end());
    // A home inside the temporary directory means that what one test's runs cache is gone with the
    // test, while two runs in the same test can still share it.
    env.push_back("HOME=" + (tmp_.path() / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_.path() / "home").string());
    // The blob info cache of root lives in a system directory, which would
    // carry what one test (or run) learnt into the next; acting for another
    // user keeps it in the test's home.
    if (::geteuid() == 0) env.push_back("_STOWBOX_ROOTLESS_UID=1000");
    return testutil::RunImgferry(a, "", env);
  }

  // Returns the path, ready to be used as an argument. A second call with the same name in one
  // test replaces the earlier file.
  std::string writeYAML(const std::string& name, const std::string& text) {
    const fs::path p = tmp_.path() / name;
    testutil::WriteFile(p, text);
    return p.string();
  }

  // A GET on the destination registry; "" unless it answers 200.
  static std::string get(const RegistryServer& r, const std::string& path) {
    // A bad URL, a failed request, another status and a failed read all come back as "", so
    // callers need no error handling of their own.
    http::Client client(http::Options{});
    http::Request req;
    auto url = http::URL::Parse(r.URL() + path);
    if (!url) return "";
    req.Url = *url;
    // A registry may choose the form of a manifest by this header. Asking for the pushed type lets
    // the tests compare the answer with the stored manifest byte for byte.
    req.Headers.Set("Accept", "application/vnd.docker.distribution.manifest.v2+json");
    auto res = client.Do(Context::Background(), req);
    if (!res || res->StatusCode != 200) return "";
    auto body = internal::io::ReadAll(*res->Body, 16 << 20);
    return body ? *body : "";
  }

  // The repositories of the destination with a prefix, by the registry's
  // catalog.
  static std::vector<std::string> catalog(const std::string& prefix) {
    // One request for up to 1000 names; further pages are not followed. An answer that is not
    // JSON, including the "" of a failed get, gives an empty list.
    auto doc = internal::json::Parse(get(*dst_, "/v2/_catalog?n=1000"));
    std::vector<std::string> out;
    if (!doc) return out;
    for (const auto& r : (*doc)["repositories"]) {
      std::string name = r.get<std::string>();
      // The match is at the start of the name and callers include the slash, so "tree/" finds
      // "tree/b" but not "scopedtree/c".
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  // The sorted tags of a destination repository.
  static std::vector<std::string> tags(const std::string& repo) {
    auto doc = internal::json::Parse(get(*dst_, "/v2/" + repo + "/tags/list"));
    std::vector<std::string> out;
    // An unknown repository yields an error instead of a tag list, and "tags" may be null; both
    // count as no tags.
    if (!doc || !(*doc)["tags"].is_array()) return out;
    for (const auto& t : (*doc)["tags"]) out.push_back(t.get<std::string>());
    // Plain byte order, not version order: "1.2.0" comes before "11.2.3" because '.' sorts before
    // '1'. Expected lists must follow it.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Requests of this method the destination registry logged so far.
  static int logged(const std::string& method) {
    // The log covers the registry's whole life, earlier tests and the set-up included, so a caller
    // takes one count before its run and subtracts it from the count after.
    std::istringstream log(dst_->Log());
    int n = 0;
    // Both conditions must hold on one line, so other log lines about the same request are not
    // counted. The space after the method stops it from matching a longer word.
    for (std::string line; std::getline(log, line);)
      if (line.find("response completed") != std::string::npos &&
          line.find("http.request.method=" + method + " ") != std::string::npos)
        ++n;
    return n;
  }

  std::vector<std::string> destTLS() const { return {"--dest-tls-verify=false"}; }

  // Compares the manifest byte for byte, then validates the image as a whole through the dir:
  // transport. The ASSERT leaves just this helper; the calling test goes on, with the directory
  // named in its failure message.
  static void expectDirImage(const fs::path& dir, const BuiltImage& img) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(testutil::ReadFile(dir / "manifest.json"), img.manifest);
    auto ref = transports::alltransports::ParseImageName("dir:" + dir.string());
    ASSERT_TRUE(ref.has_value());
    EXPECT_OK(copy::testing::ValidateImage(**ref));
  }

  // Plain pointers that own their objects: set in SetUpTestSuite and deleted in TearDownTestSuite,
  // so the servers end with the suite rather than at program exit.
  static RegistryServer* src_;
  static RegistryServer* dst_;
  static PagingProxy* proxy_;
  static std::string why_;
  static std::string setupError_;
  // What was pushed to the source, by "repo:tag", for example "apps/beta:2.0".
  static std::map<std::string, BuiltImage> images_;
  TempDir tmp_;
};

RegistryServer* SyncE2E::src_ = nullptr;
RegistryServer* SyncE2E::dst_ = nullptr;
PagingProxy* SyncE2E::proxy_ = nullptr;
std::string SyncE2E::why_;
std::string SyncE2E::setupError_;
std::map<std::string, BuiltImage> SyncE2E::images_;

TEST_F(SyncE2E, YAMLTagRegexCopiesExactlyTheMatchingTags) {
  // The source is the proxy's address, not the registry's, so that the tag lists arrive in pages.
  // The anchored expression ^t29\d$ picks t290 to t299.
  const std::string yaml = writeYAML("src.yaml", proxy_->server().HostPort() + R"(:
  images-by-tag-regex:
    apps/beta: 1\.2
    many/tags: ^t29\d$
  tls-verify: false
)");
  // The proxy's counter runs on across tests, so the check below looks at the increase.
  const int pagesBefore = proxy_->tagPagesServed();
  auto res = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", yaml, dst_->HostPort() + "/regex"});
  ASSERT_EQ(res.status, 0) << res.err;
  // Two tags of beta and ten of many/tags make the 12.
  EXPECT_THAT(res.err, HasSubstr("msg=\"Synced 12 images from 2 sources\""));
  // The log doubles the backslash inside its quotes and the C++ literal doubles each again, hence
  // four for the one in the YAML.
  EXPECT_THAT(res.err, HasSubstr("msg=\"Start filtering using the regular expression: 1\\\\.2\""));
  // 300 tags in pages of 40, and one page for the four tags of beta.
  EXPECT_EQ(proxy_->tagPagesServed() - pagesBefore, 8 + 1);

  // Without --scoped, only the last part of a source repository is kept: apps/beta becomes
  // regex/beta and many/tags becomes regex/tags.
  EXPECT_EQ(catalog("regex/"), (std::vector<std::string>{"regex/beta", "regex/tags"}));
  EXPECT_EQ(tags("regex/beta"), (std::vector<std::string>{"1.2.0", "11.2.3"}));
  std::vector<std::string> want;
  for (int i = 290; i < 300; i++) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(tags("regex/tags"), want);
  EXPECT_EQ(get(*dst_, "/v2/regex/beta/manifests/11.2.3"), images_.at("apps/beta:11.2.3").manifest);
  EXPECT_EQ(get(*dst_, "/v2/regex/tags/manifests/t295"), images_.at("many/tags:t295").manifest);
}

TEST_F(SyncE2E, LaterImagesReuseBlobsOfEarlierOnes) {
  // Two repositories sharing the base layer, into one namespace: the base
  // goes up once; the second repository mounts it.
  const std::string yaml = writeYAML("src.yaml", src_->HostPort() + R"(:
  images:
    apps/alpha: []
    apps/beta: ["1.0", "2.0"]
  tls-verify: false
)");
  // A blob upload sends its data with PATCH, while a mounted blob needs none, so the increase
  // tells how many blobs were really sent.
  const int patches = logged("PATCH");
  auto res = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", yaml, dst_->HostPort() + "/reuse"});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("msg=\"Synced 5 images from 2 sources\""));
  // The empty list in the YAML selects every tag of the repository.
  EXPECT_EQ(tags("reuse/alpha"), kAlphaTags);
  EXPECT_EQ(tags("reuse/beta"), (std::vector<std::string>{"1.0", "2.0"}));
  // Each image uploads its own layer and configuration; the base layer once.
  EXPECT_EQ(logged("PATCH") - patches, 5 * 2 + 1);
  // The base layer's digest without its "sha256:" prefix, since the registry logs the query with
  // ':' written as %3A and '/' as %2F.
  const std::string base = std::string(images_.at("apps/alpha:v1").layerDigests[0].Encoded());
  EXPECT_THAT(dst_->Log(), HasSubstr("from=reuse%2Falpha&mount=sha256%3A" + base));
  EXPECT_THAT(res.out, HasSubstr("Copying blob"));

  // Where the usual cache location cannot be made, the run still shares one
  // cache across its images.
  testutil::WriteFile(tmp_.path() / "not-a-dir", "x");
  const std::string yaml2 = writeYAML("src2.yaml", src_->HostPort() + R"(:
  images:
    apps/alpha: [v1]
    apps/beta: ["1.2.0"]
  tls-verify: false
)");
  // A regular file stands where the data directory should be, so no directory can be created below
  // it, not even by root. The new namespace matters: a mount from nocache/alpha can only have been
  // learnt from the first image of this same run.
  auto noCache = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", "--debug", yaml2,
                       dst_->HostPort() + "/nocache"},
                      {"XDG_DATA_HOME=" + (tmp_.path() / "not-a-dir").string()});
  ASSERT_EQ(noCache.status, 0) << noCache.err;
  EXPECT_THAT(noCache.err, HasSubstr("Using a blob info cache for this run only"));
  EXPECT_THAT(dst_->Log(), HasSubstr("from=nocache%2Falpha&mount=sha256%3A" + base));
}

TEST_F(SyncE2E, RegistryRepositoryToDirectoryTree) {
  const fs::path plain = tmp_.path() / "plain";
  auto res = sync({"--src", "docker", "--dest", "dir", "--src-tls-verify=false", src_->HostPort() + "/apps/alpha",
                   plain.string()});
  ASSERT_EQ(res.status, 0) << res.err;
  // The address holds a colon before its port, and tagged=false shows that this one is not taken
  // for a tag. With no tag given, the repository's three tags are listed and copied.
  EXPECT_THAT(res.err, HasSubstr("msg=\"Tag presence check\" imagename=\"" + src_->HostPort() +
                                 "/apps/alpha\" tagged=false"));
  EXPECT_THAT(res.err, HasSubstr("msg=\"Copying image ref 1/3\" from=\"docker://" + src_->HostPort() +
                                 "/apps/alpha:v1\" to=\"dir:" + (plain / "alpha:v1").string() + "\""));
  EXPECT_THAT(res.err, HasSubstr("msg=\"Synced 3 images from 1 sources\""));
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(plain)) dirs.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"alpha:v1", "alpha:v2", "alpha:v3"}));
  for (const auto& t : kAlphaTags) expectDirImage(plain / ("alpha:" + t), images_.at("apps/alpha:" + t));

  const fs::path scoped = tmp_.path() / "scoped";
  // A tag in the source limits the run to one image. The suffix begins with a dash and is still
  // read as the option's value, not as another option.
  auto one = sync({"--src", "docker", "--dest", "dir", "--src-tls-verify=false", "--scoped", "--append-suffix",
                   "-mirror", src_->HostPort() + "/apps/alpha:v2", scoped.string()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.err, HasSubstr("msg=\"Synced 1 images from 1 sources\""));
  // With --scoped the registry's address and the full repository path become directories, and the
  // suffix follows the tag.
  const fs::path image = scoped / src_->HostPort() / "apps" / "alpha:v2-mirror";
  expectDirImage(image, images_.at("apps/alpha:v2"));
  // Each entry below the root is counted, directories too. The three blobs are the base layer, the
  // image's own layer and its configuration.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(scoped), {}), 3 + 5)
      << "host, apps and the image directory, holding version, manifest and three blobs";
}

TEST_F(SyncE2E, DirectoryTreeToRegistry) {
  const fs::path src = tmp_.path() / "tree";
  // One image lies two levels deep and one directly below the root. The unscoped run reduces a/b
  // to b, the scoped one keeps a/b. A directory has no tag, so both arrive as latest.
  copy::testing::WriteDirImage(src / "a" / "b", images_.at("apps/alpha:v1"));
  copy::testing::WriteDirImage(src / "c", images_.at("apps/beta:2.0"));
  auto res = sync({"--src", "dir", "--dest", "docker", "--dest-tls-verify=false", src.string(),
                   dst_->HostPort() + "/tree"});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(catalog("tree/"), (std::vector<std::string>{"tree/b", "tree/c"}));
  EXPECT_EQ(tags("tree/b"), (std::vector<std::string>{"latest"}));
  EXPECT_EQ(get(*dst_, "/v2/tree/c/manifests/latest"), images_.at("apps/beta:2.0").manifest);

  // The trailing slash on the source must not show up in the repository names.
  auto scoped = sync({"--src", "dir", "--dest", "docker", "--dest-tls-verify=false", "--scoped", src.string() + "/",
                      dst_->HostPort() + "/scopedtree"});
  ASSERT_EQ(scoped.status, 0) << scoped.err;
  EXPECT_EQ(catalog("scopedtree/"), (std::vector<std::string>{"scopedtree/a/b", "scopedtree/c"}));
}

TEST_F(SyncE2E, DryRunCopiesNothing) {
  const std::string yaml = writeYAML("src.yaml", src_->HostPort() + R"(:
  images:
    apps/alpha: [v1, v3]
  tls-verify: false
)");
  auto registry = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", "--dry-run", yaml,
                        dst_->HostPort() + "/dry"});
  ASSERT_EQ(registry.status, 0) << registry.err;
  EXPECT_THAT(registry.err, HasSubstr("level=warning msg=\"Running in dry-run mode\""));
  EXPECT_THAT(registry.err, HasSubstr("msg=\"Would have copied image ref 2/2\" from=\"docker://" + src_->HostPort() +
                                      "/apps/alpha:v3\" to=\"docker://" + dst_->HostPort() + "/dry/alpha:v3\""));
  EXPECT_THAT(registry.err, HasSubstr("msg=\"Would have synced 2 images from 1 sources\""));
  // A repository appears in the catalog through a push, so an empty list shows that nothing was
  // sent.
  EXPECT_EQ(catalog("dry/"), std::vector<std::string>{});
  EXPECT_EQ(registry.out, "");

  const fs::path out = tmp_.path() / "dry";
  auto dir = sync({"--src", "yaml", "--dest", "dir", "--dry-run", yaml, out.string()});
  ASSERT_EQ(dir.status, 0) << dir.err;
  // A dry run to a directory tree still creates the directory for each image, but leaves it empty.
  for (const char* name : {"alpha:v1", "alpha:v3"}) {
    EXPECT_TRUE(fs::is_directory(out / name)) << name;
    EXPECT_TRUE(fs::is_empty(out / name)) << name;
  }
}

TEST_F(SyncE2E, KeepGoingContinuesPastAFailingImage) {
  const std::string yaml = writeYAML("src.yaml", src_->HostPort() + R"(:
  images:
    apps/alpha: [v1, missing, v2]
  tls-verify: false
)");
  const std::string missing = "docker://" + src_->HostPort() + "/apps/alpha:missing";
  // The missing tag is second of three, so v1 is already at the destination when the run stops,
  // and it stays there; v2 is never started.
  auto stop = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", yaml, dst_->HostPort() + "/stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_THAT(stop.err, HasSubstr("level=fatal msg=\"Error copying ref \\\"" + missing + "\\\": "));
  EXPECT_THAT(stop.err, Not(HasSubstr("Copying image ref 3/3")));
  EXPECT_EQ(tags("stop/alpha"), (std::vector<std::string>{"v1"}));

  auto going = sync({"--src", "yaml", "--dest", "docker", "--dest-tls-verify=false", "--keep-going", yaml,
                     dst_->HostPort() + "/going"});
  EXPECT_EQ(going.status, 1);
  EXPECT_THAT(going.err, HasSubstr("level=error msg=\"Error copying ref \\\"" + missing + "\\\"\" from=\"" + missing +
                                   "\" to=\"docker://" + dst_->HostPort() + "/going/alpha:missing\" error="));
  // Only successful copies are counted. The exit status is still 1, and the reason is the last
  // line of the log.
  EXPECT_THAT(going.err, HasSubstr("msg=\"Synced 2 images from 1 sources\""));
  EXPECT_THAT(going.err, testing::EndsWith(
                             "level=fatal msg=\"Sync failed due to previous reported error(s) for one or more images\"\n"));
  EXPECT_EQ(tags("going/alpha"), (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(SyncE2E, ExistingDestinationDirectoryEndsTheRun) {
  const fs::path out = tmp_.path() / "out";
  // Only the second of three targets exists, so the run has one image to copy before the refusal
  // and one that must not be reached.
  fs::create_directories(out / "alpha:v2");
  // Both modes expect the same outcome: --keep-going passes over a failed copy, but not over an
  // existing destination directory.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--keep-going"}}) {
    SCOPED_TRACE(extra.empty() ? "stop" : "keep going");
    // The first pass leaves a copied alpha:v1 behind. Without its removal the second pass would be
    // refused there and never reach alpha:v2. Removing a missing directory is no error.
    fs::remove_all(out / "alpha:v1");
    std::vector<std::string> args = {"--src", "docker", "--dest", "dir", "--src-tls-verify=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(src_->HostPort() + "/apps/alpha");
    args.push_back(out.string());
    auto res = sync(args);
    EXPECT_EQ(res.status, 1);
    EXPECT_THAT(res.err, HasSubstr("level=fatal msg=\"Refusing to overwrite destination directory \\\"" +
                                   (out / "alpha:v2").string() + "\\\"\""));
    EXPECT_THAT(res.err, Not(HasSubstr("Copying image ref 2/3")));
    expectDirImage(out / "alpha:v1", images_.at("apps/alpha:v1"));
    EXPECT_TRUE(fs::is_empty(out / "alpha:v2"));
    EXPECT_FALSE(fs::exists(out / "alpha:v3"));
  }
}

TEST_F(SyncE2E, BadInputFailsBeforeAnythingIsCopied) {
  struct Case {
    // An empty yaml means that no file is written and that args already name the source.
    std::string name, yaml;
    std::vector<std::string> args;
    int status;
    std::string want;  // "@" stands for the YAML file's path
  };
  const std::string missingDir = (tmp_.path() / "no-such-dir").string();
  const std::string registry = src_->HostPort();
  for (const Case& c : std::vector<Case>{
           {"YAML that does not parse", registry + ":\n  images: [a\n", {"--src", "yaml"}, 1,
            "level=fatal msg=\"Failed to unmarshal \\\"@\\\": line 3: end of sequence flow not found\""},
           {"tls-verify not a boolean", registry + ":\n  images:\n    apps/alpha: [v1]\n  tls-verify: sometimes\n",
            {"--src", "yaml"}, 1,
            "level=fatal msg=\"Failed to unmarshal \\\"@\\\": line 4: \\\"tls-verify\\\" must be a boolean (true or "
            "false), not \\\"sometimes\\\"\""},
           {"bad regex", registry + ":\n  images-by-tag-regex:\n    apps/alpha: v(1\n  tls-verify: false\n",
            {"--src", "yaml"}, 0, "msg=\"Synced 0 images from 0 sources\""},
           {"missing source directory", "", {"--src", "dir", missingDir}, 1,
            "level=fatal msg=\"Invalid source directory specified: stat " + missingDir + ": "},
           {"dir to dir", "", {"--src", "dir", "--dest", "dir", missingDir}, 1,
            "level=fatal msg=\"sync from 'dir' to 'dir' not implemented, consider using rsync instead\""},
           {"no source transport", "", {"x"}, 1, "level=fatal msg=\"A source transport must be specified\""},
           {"bad source transport", "", {"--src", "oci", "x"}, 1,
            "level=fatal msg=\"\\\"oci\\\" is not a valid source transport\""},
           {"bad destination transport", "", {"--src", "dir", "--dest", "oci", "x"}, 1,
            "level=fatal msg=\"\\\"oci\\\" is not a valid destination transport\""},
           {"bad format", "", {"--src", "dir", "--format", "docker", missingDir}, 1,
            "level=fatal msg=\"unknown format \\\"docker\\\". Choose one of the supported formats: 'oci', 'v2s1', or "
            "'v2s2'\""},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::string want = c.want;
    if (!c.yaml.empty()) {
      const std::string path = writeYAML("bad.yaml", c.yaml);
      args.push_back(path);
      // The path is known only once the file is written, so it is filled in here. One '@' is
      // replaced, and no expected text that uses it has more.
      if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    }
    // Cases about the destination bring their own --dest; the others get a working registry, so
    // that the input under test is what fails.
    if (std::find(args.begin(), args.end(), "--dest") == args.end()) {
      args.insert(args.begin(), {"--dest", "docker", "--dest-tls-verify=false"});
    }
    // The destination is the last positional argument, so it is added after the YAML path.
    args.push_back(dst_->HostPort() + "/bad");
    auto res = sync(args);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_THAT(res.err, HasSubstr(want));
    // The cases can share one namespace because none of them copies anything into it.
    EXPECT_EQ(catalog("bad/"), std::vector<std::string>{});
  }
  // The bad expression was logged and skipped.
  writeYAML("bad.yaml", registry + ":\n  images-by-tag-regex:\n    apps/alpha: v(1\n  tls-verify: false\n");
  auto res = sync({"--src", "yaml", "--dest", "docker", (tmp_.path() / "bad.yaml").string(), dst_->HostPort() + "/bad"});
  EXPECT_THAT(res.err, HasSubstr("level=error msg=\"Error parsing regex, skipping\" repo=apps/alpha registry=\"" +
                                 registry + "\" regex=\"v(1\" error="));
}

TEST_F(SyncE2E, RepositoryWithoutTags) {
  testutil::TestHTTPServer empty([](const testutil::HTTPRequest& req) {
    if (req.Path == "/v2/" || req.Path == "/v2") return testutil::HTTPResponse{.Status = 200, .Body = "{}"};
    if (req.Path == "/v2/team/empty/tags/list")
      return testutil::HTTPResponse{.Status = 200, .Body = R"({"name":"team/empty","tags":[]})"}.Header(
          "Content-Type", "application/json");
    return testutil::HTTPResponse{.Status = 404};
  });
  ASSERT_TRUE(empty.ok()) << empty.Error();
  const std::string source = empty.HostPort() + "/team/empty";
  auto res = sync({"--src", "docker", "--dest", "docker", "--src-tls-verify=false", "--dest-tls-verify=false", source,
                   dst_->HostPort() + "/empty"});
  // A valid but empty tag list is a fatal error for a docker source, unlike the skipped expression
  // above, which ends with status 0 and no images.
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, HasSubstr("level=fatal msg=\"No images to sync found in \\\"" + source + "\\\"\""));
}

}  // namespace
}  // namespace imgferry
