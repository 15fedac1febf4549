// OCI layouts and archives as users meet them: the built binary copying
// between dir, oci and oci-archive, checked with independent tools
// (oci-image-tool, GNU tar, umoci, containerd's ctr) as well as our own
// readers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "copy/copy_testing.h"
#include "internal/manifest/manifest.h"
#include "oci/internal/oci_testing.h"
#include "pkg/compression/compression.h"
#include "testutil/containerd.h"
#include "testutil/server.h"
#include "testutil/testutil.h"

// Builds images in memory, runs the real binary to move them between plain directories, OCI
// layouts and OCI archives, and compares the far end with the source. Each test works in a
// temporary directory of its own and makes its copies through mustCopy, after which Tree
// comparisons, our own readers or an outside tool judge the result. The containerd fixture keeps
// one daemon in static members, started before its first test and deleted after its last. The
// interruption test also spawns one copy by hand with environ, because it needs the process id to
// kill it.
extern char** environ;

namespace imgferry {
namespace {

namespace fs = std::filesystem;
namespace im = internal::manifest;
using json = nlohmann::ordered_json;
using oci::testing::Ref;
using oci::testing::Tree;
using testutil::ReadFile;
using testutil::RunImgferry;
using testutil::RunResult;

// Callers pass only extra options and the two references: {"--all", src, dst} runs as
// --insecure-policy copy --quiet --all src dst. The ASSERT leaves this helper only, so after a
// failed copy the test is marked failed but the caller carries on with its next line.
void mustCopy(std::vector<std::string> args) {
  args.insert(args.begin(), {"--insecure-policy", "copy", "--quiet"});
  RunResult r = RunImgferry(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

void expectValidLayout(const fs::path& dir) {
  RunResult v = testutil::Run({"oci-image-tool", "validate", "--type", "image", dir.string()});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// oci-image-tool's own reading of tar files fails on any archive ("end of
// walk"), so archives are unpacked with GNU tar and validated as layouts.
void expectValidArchive(const fs::path& archive, const fs::path& work) {
  // The archive's own name goes into the directory name, so image.tar and list.tar can be unpacked
  // below the same work directory without mixing: unpacked-image.tar and unpacked-list.tar.
  const fs::path out = work / ("unpacked-" + archive.filename().string());
  fs::create_directories(out);
  RunResult x = testutil::Run({"tar", "-xf", archive.string(), "-C", out.string()});
  ASSERT_EQ(x.status, 0) << x.err;
  expectValidLayout(out);
}

std::string tarOf(const std::string& name, const std::string& content) {
  return copy::testing::TarArchive({{name, content}});
}

// Designated initializers have to follow the order in which ImageSpec declares its fields, so
// another field must be put in at its declared place.
copy::testing::ImageSpec ociSpec(std::vector<std::string> layers, std::string arch = "amd64") {
  return {.format = copy::testing::Format::OCI,
          .layers = std::move(layers),
          .compression = &pkg::compression::Gzip,
          .architecture = std::move(arch)};
}

TEST(OCIE2E, DirToLayoutToArchiveToDirIsByteIdentical) {
  testutil::TempDir tmp;
  auto img = copy::testing::BuildImage(ociSpec({tarOf("a", "first layer"), tarOf("b", "second layer")}));
  copy::testing::WriteDirImage(tmp.path() / "src", img);
  const std::string layout = tmp.str() + "/layout", archive = tmp.str() + "/image.tar";
  mustCopy({"dir:" + tmp.str() + "/src", "oci:" + layout + ":latest"});
  expectValidLayout(layout);
  mustCopy({"oci:" + layout + ":latest", "oci-archive:" + archive + ":latest"});
  expectValidArchive(archive, tmp.path());
  mustCopy({"oci-archive:" + archive + ":latest", "dir:" + tmp.str() + "/back"});
  // Tree pairs names with contents, so a layer compressed anew or a manifest written differently
  // fails here just as a missing or extra file does.
  EXPECT_EQ(Tree(tmp.path() / "back"), Tree(tmp.path() / "src"));

  // A manifest list with all its instances makes the same trip.
  auto list = copy::testing::BuildList(im::MediaTypeImageIndex, {ociSpec({tarOf("x", "amd64 layer")}),
                                                                 ociSpec({tarOf("x", "arm64 layer")}, "arm64")});
  copy::testing::WriteDirList(tmp.path() / "list", list);
  // --all is repeated on each of the three hops, since an instance dropped at one could not come
  // back at the next. The layout already holds latest, so this copy also tests adding a name to an
  // existing index.
  mustCopy({"--all", "dir:" + tmp.str() + "/list", "oci:" + layout + ":multi"});
  expectValidLayout(layout);
  mustCopy({"--all", "oci:" + layout + ":multi", "oci-archive:" + tmp.str() + "/list.tar:multi"});
  expectValidArchive(tmp.path() / "list.tar", tmp.path());
  mustCopy({"--all", "oci-archive:" + tmp.str() + "/list.tar:multi", "dir:" + tmp.str() + "/list-back"});
  EXPECT_EQ(Tree(tmp.path() / "list-back"), Tree(tmp.path() / "list"));

  // The layout now holds both, each under its name.
  json index = json::parse(ReadFile(fs::path(layout) / "index.json"));
  // Two entries, not three: the list counts once, and its two instances are reached through it.
  ASSERT_EQ(index["manifests"].size(), 2u);
  RunResult inspect = RunImgferry({"inspect", "oci:" + layout + ":latest"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(json::parse(inspect.out)["Digest"], img.manifestDigest.String());
}

TEST(OCIE2E, UmociUnpacksOurLayoutsAndMakesLayoutsWeRead) {
  if (!testutil::HaveProgram("umoci")) GTEST_SKIP() << "umoci is not installed";
  testutil::TempDir tmp;
  auto img = copy::testing::BuildImage(ociSpec({tarOf("hello.txt", "hello from us\n")}));
  copy::testing::WriteDirImage(tmp.path() / "src", img);
  const std::string ours = tmp.str() + "/ours";
  mustCopy({"dir:" + tmp.str() + "/src", "oci:" + ours + ":v1"});
  // umoci checks every digest and DiffID while unpacking.
  RunResult u = testutil::Run({"umoci", "unpack", "--rootless", "--image", ours + ":v1", tmp.str() + "/bundle"});
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(ReadFile(tmp.path() / "bundle" / "rootfs" / "hello.txt"), "hello from us\n");

  const std::string theirs = tmp.str() + "/theirs";
  // The steps build on one another, so the first failure ends the test and is named by its
  // subcommand, step[1]. Only the first list spells out its type; the element type of the range is
  // deduced from it.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"umoci", "init", "--layout", theirs},
        {"umoci", "new", "--image", theirs + ":base"},
        {"umoci", "unpack", "--rootless", "--image", theirs + ":base", tmp.str() + "/work"}}) {
    RunResult r = testutil::Run(step);
    ASSERT_EQ(r.status, 0) << step[1] << ": " << r.out << r.err;
  }
  // A new file in the unpacked root file system is the change that repack turns into a layer.
  testutil::WriteFile(tmp.path() / "work" / "rootfs" / "made-by-umoci", "yes\n");
  RunResult repack =
      testutil::Run({"umoci", "repack", "--image", theirs + ":base", tmp.str() + "/work"});
  ASSERT_EQ(repack.status, 0) << repack.out << repack.err;
  mustCopy({"oci:" + theirs + ":base", "dir:" + tmp.str() + "/from-umoci"});
  EXPECT_OK(copy::testing::ValidateImage(*Ref("dir:" + tmp.str() + "/from-umoci")));
  // Reads the layout as umoci left it, where the line above checks the copy our binary made from
  // it.
  EXPECT_OK(copy::testing::ValidateImage(*Ref("oci:" + theirs + ":base")));
}

// One private containerd for the suite; tests skip where it cannot run.
class ContainerdE2E : public ::testing::Test {
 protected:
  // Start explains a failure in whyNot_ and yields null, which SetUp turns into a skip. release()
  // hands ownership to the raw static pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    containerd_ = testutil::Containerd::Start(dir_->path() / "containerd", &whyNot_).release();
  }
  static void TearDownTestSuite() {
    // The daemon goes before its directory, because its files live below dir_. Deleting a null
    // pointer does nothing, so this also holds when containerd never started.
    delete containerd_;
    containerd_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests use containerd_ without
    // checking it for null.
    if (containerd_ == nullptr) GTEST_SKIP() << "no containerd for this test: " << whyNot_;
  }
  static testutil::TempDir* dir_;
  static testutil::Containerd* containerd_;
  static std::string whyNot_;
};
testutil::TempDir* ContainerdE2E::dir_ = nullptr;
testutil::Containerd* ContainerdE2E::containerd_ = nullptr;
std::string ContainerdE2E::whyNot_;

TEST_F(ContainerdE2E, ImportsOurArchiveAndExportsOneWeRead) {
  testutil::TempDir tmp;
  auto img = copy::testing::BuildImage(ociSpec({tarOf("a", "for containerd"), tarOf("b", "second")}));
  copy::testing::WriteDirImage(tmp.path() / "src", img);
  const std::string archive = tmp.str() + "/ours.tar";
  mustCopy({"dir:" + tmp.str() + "/src", "oci-archive:" + archive + ":v1"});

  // The image's name is the base name joined with the name in the archive: example.test/ferry and
  // v1 give example.test/ferry:v1.
  RunResult imp = containerd_->Ctr({"images", "import", "--base-name", "example.test/ferry", archive});
  ASSERT_EQ(imp.status, 0) << imp.out << imp.err << containerd_->Log();
  RunResult ls = containerd_->Ctr({"images", "ls", "-q"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, ::testing::HasSubstr("example.test/ferry:v1"));
  // containerd checked the content as it imported it; it holds our manifest.
  RunResult check = containerd_->Ctr({"images", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, ::testing::HasSubstr(img.manifestDigest.String()));

  const std::string exported = tmp.str() + "/theirs.tar";
  RunResult exp = containerd_->Ctr({"images", "export", exported, "example.test/ferry:v1"});
  ASSERT_EQ(exp.status, 0) << exp.out << exp.err;
  mustCopy({"oci-archive:" + exported + ":v1", "dir:" + tmp.str() + "/back"});
  EXPECT_EQ(Tree(tmp.path() / "back"), Tree(tmp.path() / "src"));
  EXPECT_OK(copy::testing::ValidateImage(*Ref("oci-archive:" + exported)));
  // The daemon is shared by the suite, so the name is taken out again.
  EXPECT_EQ(containerd_->Ctr({"images", "rm", "example.test/ferry:v1"}).status, 0);
}

// A copy killed while it writes into a layout that already holds an image
// leaves that image, and the index, as they were.
TEST(OCIE2E, KilledCopyKeepsTheOldLayout) {
  testutil::TempDir tmp;
  const std::string layout = tmp.str() + "/layout";
  auto old = copy::testing::BuildImage(ociSpec({tarOf("old", "the old image")}));
  copy::testing::WriteDirImage(tmp.path() / "old", old);
  mustCopy({"dir:" + tmp.str() + "/old", "oci:" + layout + ":old"});
  const std::string indexBefore = ReadFile(fs::path(layout) / "index.json");
  const auto treeBefore = Tree(layout);

  // A layer of random bytes, compressed slowly on the way in, keeps the
  // copy busy long enough to be killed in the middle.
  std::mt19937_64 rng(42);
  // 16 << 20 is 16777216 bytes, a multiple of 8, so the eight-byte writes below end exactly at the
  // end of the string.
  std::string noise(16 << 20, '\0');
  for (size_t i = 0; i < noise.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&noise[i], &v, 8);
  }
  auto big = copy::testing::BuildImage(
      {.format = copy::testing::Format::OCI, .layers = {copy::testing::TarArchive({{"noise", noise}})}});
  copy::testing::WriteDirImage(tmp.path() / "big", big);

  std::vector<std::string> args = {testutil::ImgferryBinary(), "--insecure-policy", "copy", "--quiet",
                                   "--dest-compress-format", "zstd", "--dest-compress-level", "19",
                                   "dir:" + tmp.str() + "/big", "oci:" + layout + ":new"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  // posix_spawn needs the closing null pointer to find the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // A file whose name begins with oci-put-blob is the sign that a blob is being written; rfind
  // from position 0 is a prefix test.
  auto writing = [&] {
    for (const auto& e : fs::directory_iterator(layout))
      if (e.path().filename().string().rfind("oci-put-blob", 0) == 0) return true;
    return false;
  };
  // The result is only kept here and asserted after waitpid. Asserting at once would leave the
  // child running, and not reaped, when the wait times out.
  bool caught = testutil::WaitUntil(writing, std::chrono::seconds(30));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(caught) << "the copy never started writing a blob";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy finished before it could be killed";

  EXPECT_EQ(ReadFile(fs::path(layout) / "index.json"), indexBefore);
  // Only the names from before are compared, so a temporary file left by the killed copy may
  // remain.
  auto after = Tree(layout);
  for (const auto& [name, content] : treeBefore) EXPECT_EQ(after[name], content) << name;
  EXPECT_OK(copy::testing::ValidateImage(*Ref("oci:" + layout + ":old")));
  expectValidLayout(layout);
  // The next copy into the layout works as if nothing had happened.
  mustCopy({"dir:" + tmp.str() + "/old", "oci:" + layout + ":again"});
  EXPECT_OK(copy::testing::ValidateImage(*Ref("oci:" + layout + ":again")));
}

}  // namespace
}  // namespace imgferry
