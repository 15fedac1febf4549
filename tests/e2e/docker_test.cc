// The Docker archive and engine transports as users meet them: the built
// binary against Debian's dockerd (started privately for the test binary)
// and its docker client, with GNU tar to build and take apart archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/dockerd.h"
#include "testutil/images.h"
#include "testutil/nginx.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testutil::RunImgferry;
using testutil::RunResult;

// A memory bound, not a speed target: streaming keeps a copy well below it
// whatever the layer size, while holding one 256 MiB layer never could.
constexpr long kMaxRSSKiB = 64 * 1024;
// 256 << 20 is 268435456 bytes, four times the 64 MiB that kMaxRSSKiB allows. Keep it well above
// that bound: a layer smaller than the bound would let a copy that buffers the whole layer pass
// the memory test.
constexpr uint64_t kBigLayerSize = 256ull << 20;

// With pipefail a failure in an earlier stage of a pipe also shows in the status. A failure is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, so the
// caller goes on with whatever was printed. The shell interprets cmd, so paths put into it must go
// through q().
std::string sh(const std::string& cmd) {
  RunResult r = testutil::Run({"bash", "-c", "set -o pipefail; " + cmd});
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// Single quotes keep blanks and "$" in a path from being interpreted by bash. The path itself must
// not hold a single quote, which would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The docker client prints an array with one object for the single name asked for, hence [0]. On
// failure the output is not parsed and a null value comes back, so comparisons on its members fail
// instead of a parse error ending the test.
json inspectInEngine(const testutil::Dockerd& engine, const std::string& name) {
  RunResult r = engine.Docker({"image", "inspect", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? json::parse(r.out)[0] : json();
}

// Runs imgferry under /usr/bin/time; returns the result and sets *rssKiB
// to the child's peak resident set size.
RunResult runMeasured(const std::vector<std::string>& args, const fs::path& scratch, long* rssKiB) {
  // The figure goes to its own file through -o, so that r.out and r.err hold what imgferry
  // printed. %M is the peak resident set in KiB, the unit of kMaxRSSKiB.
  const fs::path out = scratch / "time.out";
  std::vector<std::string> argv = {"/usr/bin/time",           "-f", "%M", "-o", out.string(),
                                   testutil::ImgferryBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = testutil::Run(argv);
  *rssKiB = std::stol(testutil::ReadFile(out));
  return r;
}

// A layer tar holding one file of size pseudo-random bytes.
fs::path bigLayer(const fs::path& dir, uint64_t size) {
  fs::create_directories(dir / "tree");
  {
    // The enclosing block closes the stream, which flushes it, before tar reads the file.
    std::ofstream f(dir / "tree" / "blob", std::ios::binary);
    // 1 << 17 words of 8 bytes make 1 MiB for each write, so 256 MiB takes 256 writes. A size that
    // is not a whole number of MiB is rounded up: 1.5 MiB would give a 2 MiB file.
    std::vector<uint64_t> buf(1 << 17);
    // A fixed seed gives the same bytes on each run. It must not be zero, because the shifts and
    // xors below would then yield zeros forever.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t written = 0; written < size; written += buf.size() * 8) {
      for (auto& v : buf) {
        // This xorshift step gives data that hardly compresses, so the layer stays large even
        // where it is compressed on its way.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
    }
  }
  const fs::path tar = dir / "layer.tar";
  // The tree is removed only once tar has succeeded, so that the content does not stay on disk
  // twice. The tar is somewhat larger than size because of its header and padding, so callers take
  // the length from the file.
  sh("tar --format=ustar --numeric-owner -C " + q(dir / "tree") + " -cf " + q(tar) + " blob && rm -rf " +
     q(dir / "tree"));
  return tar;
}

// The engine is shared by the tests of this binary, so images loaded by one test are still there
// for the next. The tests therefore use different names under imgferry-e2e/, and a new test should
// pick one of its own.
class E2EDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests can use engine_ without
    // checking it for null.
    engine_ = testutil::SharedDockerd();
    if (engine_ == nullptr) GTEST_SKIP() << testutil::DockerdSkipReason();
  }
  // Points both sides at the private engine, whichever of them turns out to be docker-daemon, so
  // that no copy reaches another engine on the machine. The caller's arguments come last and the
  // caller checks the status.
  RunResult copy(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--insecure-policy", "copy",          "--quiet",
                                    "--src-daemon-host", engine_->Host(), "--dest-daemon-host",
                                    engine_->Host()};
    all.insert(all.end(), args.begin(), args.end());
    return RunImgferry(all);
  }

  // Obtained from SharedDockerd and not released here, since later tests use the same engine.
  testutil::Dockerd* engine_ = nullptr;
  testutil::TempDir tmp_;
};

// The image goes from a directory to an archive, through docker load into the engine, and from
// there back to a directory. The configuration digest is followed all the way: the engine's Id
// must equal it, and the bytes that return must be the ones that set out.
TEST_F(E2EDocker, ArchiveLoadedByTheEngineComesBackUnchanged) {
  const fs::path example = testutil::ExampleImage();
  const json m = json::parse(testutil::ReadFile(example / "manifest.json"));
  const std::string cfgDigest = m["config"]["digest"];
  // The directory layout names blobs by the hexadecimal digits alone, and "sha256:" is 7
  // characters long.
  const std::string config = testutil::ReadFile(example / cfgDigest.substr(7));
  // These are the digests of the uncompressed layers. They are what the engine lists under RootFS,
  // and also what the layers are called when they come back.
  const json diffIDs = json::parse(config)["rootfs"]["diff_ids"];

  const fs::path archive = tmp_.path() / "hello.tar";
  RunResult r =
      copy({"dir:" + example.string(), "docker-archive:" + archive.string() + ":imgferry-e2e/hello:v1"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult load = engine_->Docker({"load", "-i", archive.string()});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_THAT(load.out, HasSubstr("imgferry-e2e/hello:v1"));
  json inspected = inspectInEngine(*engine_, "imgferry-e2e/hello:v1");
  EXPECT_EQ(inspected["Id"], cfgDigest);
  EXPECT_EQ(inspected["RootFS"]["Layers"], diffIDs);
  EXPECT_EQ(inspected["Config"]["Labels"]["org.example.title"], "hello");

  const fs::path back = tmp_.path() / "back";
  r = copy({"docker-daemon:imgferry-e2e/hello:v1", "dir:" + back.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json bm = json::parse(testutil::ReadFile(back / "manifest.json"));
  EXPECT_EQ(bm["config"]["digest"], cfgDigest);
  EXPECT_EQ(testutil::ReadFile(back / cfgDigest.substr(7)), config);
  // The loop indexes a const value, where an index past the end is undefined behaviour, so a
  // differing count has to stop the test first.
  ASSERT_EQ(bm["layers"].size(), diffIDs.size());
  for (size_t i = 0; i < diffIDs.size(); ++i) {
    // The layers leave the engine uncompressed, so the blob digest in the new manifest equals the
    // diff ID. The next check hashes the file itself, so the manifest's word is not taken for it.
    EXPECT_EQ(bm["layers"][i]["digest"], diffIDs[i]);
    EXPECT_EQ(testutil::FileDigest(back / diffIDs[i].get<std::string>().substr(7)), diffIDs[i]);
  }
}

TEST_F(E2EDocker, ListTagsOfSavedArchives) {
  // The changed label gives the second image another configuration, so the saved archive holds two
  // images and not one image with two names.
  const fs::path variant = testutil::EditedExampleImage(
      tmp_.path() / "variant", [](json& c) { c["config"]["Labels"]["org.example.title"] = "variant"; });
  ASSERT_EQ(copy({"dir:" + testutil::ExampleImage().string(), "docker-daemon:imgferry-e2e/one:a"}).status, 0);
  ASSERT_EQ(copy({"dir:" + variant.string(), "docker-daemon:imgferry-e2e/two:b"}).status, 0);
  const fs::path saved = tmp_.path() / "saved.tar";
  RunResult s = engine_->Docker({"save", "-o", saved.string(), "imgferry-e2e/one:a", "imgferry-e2e/two:b"});
  ASSERT_EQ(s.status, 0) << s.err;

  RunResult r = RunImgferry({"list-tags", "docker-archive:" + saved.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  EXPECT_FALSE(out.contains("Repository"));
  std::vector<std::string> tags = out["Tags"];
  // The order in which the engine writes the images is not relied on. For the same reason the
  // edited archive below takes the remaining name from manifest[0] instead of naming it.
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("imgferry-e2e/one:a", "imgferry-e2e/two:b"));

  // Each name reads its own image out of the engine's archive.
  r = RunImgferry({"inspect", "docker-archive:" + saved.string() + ":imgferry-e2e/two:b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["Labels"]["org.example.title"], "variant");

  // An image whose names were dropped lists by position, after the others.
  const fs::path unpacked = tmp_.path() / "unpacked";
  fs::create_directories(unpacked);
  sh("tar -C " + q(unpacked) + " -xf " + q(saved));
  json manifest = json::parse(testutil::ReadFile(unpacked / "manifest.json"));
  ASSERT_EQ(manifest.size(), 2u);
  const std::string kept = manifest[0]["RepoTags"][0];
  // Only the second entry loses its names. Positions count from zero, so it is expected as "@1".
  manifest[1]["RepoTags"] = nullptr;
  testutil::WriteFile(unpacked / "manifest.json", manifest.dump());
  const fs::path edited = tmp_.path() / "edited.tar";
  // Packing "." stores the entries as "./manifest.json" and so on, so this archive also checks
  // that the leading "./" does not hide the manifest.
  sh("tar -C " + q(unpacked) + " -cf " + q(edited) + " .");
  r = RunImgferry({"list-tags", "docker-archive:" + edited.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, which fixes the indent, the order and the final newline.
  EXPECT_EQ(r.out, "{\n    \"Tags\": [\n        \"" + kept + "\",\n        \"@1\"\n    ]\n}\n");
}

TEST_F(E2EDocker, BigLayerBothWaysInBoundedMemory) {
  const fs::path src = tmp_.path() / "src";
  const fs::path layer = bigLayer(tmp_.path() / "layer", kBigLayerSize);
  // The layer is an uncompressed tar, so this one digest serves both as the diff ID the engine
  // should list and as the blob's name on the way back.
  const std::string layerDigest = testutil::FileDigest(layer);
  const auto layerSize = fs::file_size(layer);
  testutil::MakeDirImage(src, {layer});

  long rss = 0;
  RunResult r =
      runMeasured({"--insecure-policy", "--tmpdir", tmp_.str(), "copy", "--quiet", "--dest-daemon-host",
                   engine_->Host(), "dir:" + src.string(), "docker-daemon:imgferry-e2e/big:v1"},
                  tmp_.path(), &rss);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(rss, kMaxRSSKiB) << "peak RSS of dir -> docker-daemon: " << rss << " KiB";
  EXPECT_EQ(inspectInEngine(*engine_, "imgferry-e2e/big:v1")["RootFS"]["Layers"][0], layerDigest);
  // Nothing below reads src, and dropping it saves disk space before the layer is written out
  // again.
  fs::remove_all(src);

  const fs::path back = tmp_.path() / "back";
  r = runMeasured({"--insecure-policy", "--tmpdir", tmp_.str(), "copy", "--quiet", "--src-daemon-host",
                   engine_->Host(), "docker-daemon:imgferry-e2e/big:v1", "dir:" + back.string()},
                  tmp_.path(), &rss);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(rss, kMaxRSSKiB) << "peak RSS of docker-daemon -> dir: " << rss << " KiB";
  EXPECT_EQ(testutil::FileDigest(back / layerDigest.substr(7)), layerDigest);
  EXPECT_EQ(fs::file_size(back / layerDigest.substr(7)), layerSize);
  // The shared engine outlives this test, so the large image is removed. The result is ignored
  // because this is only tidying up.
  engine_->Docker({"rmi", "imgferry-e2e/big:v1"});
}

// The configuration claims a well-formed diff ID, 64 times the digit 2, that the layer does not
// have. The engine finds this out while loading, and its complaint must end up as a failed copy
// with its text passed on.
TEST_F(E2EDocker, RefusedLoadFailsTheCopy) {
  const fs::path bad = testutil::EditedExampleImage(
      tmp_.path() / "bad", [](json& c) { c["rootfs"]["diff_ids"][0] = "sha256:" + std::string(64, '2'); });
  RunResult r = copy({"dir:" + bad.string(), "docker-daemon:imgferry-e2e/refused:v1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("docker engine reported: invalid diffID for layer 0"));
  // Asks the client directly, because inspectInEngine would record the expected failure as a test
  // failure.
  EXPECT_NE(engine_->Docker({"image", "inspect", "imgferry-e2e/refused:v1"}).status, 0);
}

TEST_F(E2EDocker, EngineOverTLSAndPlainHTTP) {
  const fs::path example = testutil::ExampleImage();
  const json m = json::parse(testutil::ReadFile(example / "manifest.json"));
  const std::string cfgDigest = m["config"]["digest"];
  const std::string config = testutil::ReadFile(example / cfgDigest.substr(7));
  // Copies in with destOpts and back with srcOpts. An ASSERT in here leaves only the lambda, so
  // the test carries on with the next part after a failed round trip.
  auto roundTrip = [&](const std::string& name, const std::vector<std::string>& destOpts,
                       const std::vector<std::string>& srcOpts) {
    std::vector<std::string> to = {"--insecure-policy", "copy", "--quiet"};
    to.insert(to.end(), destOpts.begin(), destOpts.end());
    to.insert(to.end(), {"dir:" + example.string(), "docker-daemon:" + name});
    RunResult r = RunImgferry(to);
    ASSERT_EQ(r.status, 0) << r.err;
    // This looks at the image through the docker client, independently of the connection options
    // being tested.
    EXPECT_EQ(inspectInEngine(*engine_, name)["Id"], cfgDigest);
    // Takes the part between "/" and ":" so that the round trips do not share a directory. For
    // "imgferry-e2e/tls:v1" these are at 12 and 16, which leaves 3 characters and gives
    // "back-tls".
    const fs::path back = tmp_.path() / ("back-" + name.substr(name.find('/') + 1, name.find(':') - name.find('/') - 1));
    std::vector<std::string> from = {"--insecure-policy", "copy", "--quiet"};
    from.insert(from.end(), srcOpts.begin(), srcOpts.end());
    from.insert(from.end(), {"docker-daemon:" + name, "dir:" + back.string()});
    r = RunImgferry(from);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(back / cfgDigest.substr(7)), config);
    engine_->Docker({"rmi", name});
  };

  // The engine's own TLS listener, which wants a client certificate: "tcp"
  // and "https" addresses both speak TLS, with the certificate directory's
  // CA, certificate and key.
  if (engine_->TLSHost().empty()) GTEST_SKIP() << "the engine has no TLS listener (no test certificates)";
  const std::string tcp = engine_->TLSHost();
  const std::string https = "https://" + tcp.substr(6);
  const std::string certs = engine_->TLSCertDir().string();
  roundTrip("imgferry-e2e/tls:v1", {"--dest-daemon-host", tcp, "--dest-cert-dir", certs},
            {"--src-daemon-host", https, "--src-cert-dir", certs});
  // Without the directory the engine's certificate is not trusted, and the
  // engine would not take us without ours.
  RunResult untrusted = RunImgferry({"--insecure-policy", "copy", "--quiet", "--src-daemon-host", tcp,
                                     "docker-daemon:imgferry-e2e/absent:v1", "dir:" + tmp_.str() + "/x"});
  EXPECT_EQ(untrusted.status, 1);
  // This is libcurl's wording for a server certificate that fails verification.
  EXPECT_THAT(untrusted.err, HasSubstr("SSL certificate problem"));
  RunResult noClientCert =
      RunImgferry({"--insecure-policy", "copy", "--quiet", "--src-daemon-host", tcp, "--src-tls-verify=false",
                   "docker-daemon:imgferry-e2e/absent:v1", "dir:" + tmp_.str() + "/x"});
  // With verification turned off, the engine's certificate is no longer an obstacle, which leaves
  // the missing client certificate. Only imgferry's own prefix is checked, not the wording that
  // follows it.
  EXPECT_EQ(noClientCert.status, 1);
  EXPECT_THAT(noClientCert.err, HasSubstr("loading image from docker engine: "));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x" / "manifest.json"));

  // Plain HTTP, through nginx in front of the engine's socket.
  std::string why;
  // The colon after the socket path ends it in nginx's syntax. With buffering off in both
  // directions, nginx passes the image data on as it arrives.
  auto proxy = testutil::NginxServer::Start(
      {.ServerDirectives = "location / { proxy_pass http://unix:" + engine_->Socket().string() +
                           ":; proxy_http_version 1.1; proxy_request_buffering off; proxy_buffering off; "
                           "proxy_read_timeout 300s; }"},
      &why);
  if (proxy == nullptr) GTEST_SKIP() << why;
  roundTrip("imgferry-e2e/http:v1", {"--dest-daemon-host", proxy->URL()}, {"--src-daemon-host", proxy->URL()});
  // The log proves that both copies really went through the proxy: load is the upload and get is
  // the download.
  EXPECT_THAT(proxy->AccessLog(), HasSubstr("/images/load"));
  EXPECT_THAT(proxy->AccessLog(), HasSubstr("/images/get"));
}

// Without the engine.
TEST(E2EDockerArchive, HostileArchiveIsRefused) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / "x", "evil\n");
  // The list of images is empty, so the error checked below has to come from the entry's name and
  // not from an image's content.
  testutil::WriteFile(tmp.path() / "manifest.json", "[]");
  const fs::path archive = tmp.path() / "hostile.tar";
  // -P keeps the "../" that GNU tar would otherwise strip.
  sh("cd " + q(tmp.path()) + " && tar -P --transform 's,^x,../x,' -cf hostile.tar x manifest.json");
  RunResult r = RunImgferry({"--insecure-policy", "copy", "docker-archive:" + archive.string(),
                             "dir:" + (tmp.path() / "out").string()});
  EXPECT_EQ(r.status, 1);
  // The log line quotes its message, so quotes inside it arrive as a backslash and a quote.
  EXPECT_THAT(r.err, HasSubstr("invalid tar entry \\\"../x\\\": path contains \\\"..\\\""));
  EXPECT_FALSE(fs::exists(tmp.path() / "out" / "manifest.json"));
}

// The same path is source and destination. Opening the destination for writing would truncate the
// file before it was read, so the refusal must come first, and the bytes are compared to show that
// it did.
TEST(E2EDockerArchive, CopyOntoItselfIsRefused) {
  testutil::TempDir tmp;
  const std::string archive = "docker-archive:" + (tmp.path() / "a.tar").string();
  RunResult r = RunImgferry({"--insecure-policy", "copy", "--quiet",
                             "dir:" + testutil::ExampleImage().string(), archive + ":a/b:c"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = testutil::ReadFile(tmp.path() / "a.tar");
  r = RunImgferry({"--insecure-policy", "copy", "--quiet", archive, archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("writing the destination would erase the source"));
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "a.tar"), before);
}

TEST(E2EListTags, ArgumentsAndTransports) {
  // A wrong number of arguments prints the help and still exits with 0, unlike the refused
  // references below.
  RunResult r = RunImgferry({"list-tags", "a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Supported transports:\ndocker docker-archive\n"));
  r = RunImgferry({"list-tags", "dir:/tmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("Unsupported transport 'dir' for tag listing. Only supported: docker, docker-archive"));
  r = RunImgferry({"list-tags", "oci:/tmp/layout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      HasSubstr("Unsupported transport 'oci' for tag listing. Only supported: docker, docker-archive"));
  // A listing covers a whole repository, so a reference that already picks a tag is refused.
  r = RunImgferry({"list-tags", "docker://busybox:latest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No tag or digest allowed in reference"));
  r = RunImgferry({"list-tags", "no-transport"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid \\\"no-transport\\\": does not specify a transport"));
}

}  // namespace
}  // namespace imgferry
