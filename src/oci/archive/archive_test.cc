#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "copy/copy_testing.h"
#include "internal/manifest/manifest.h"
#include "internal/private/private.h"
#include "oci/archive/oci_archive_transport.h"
#include "oci/internal/oci_testing.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry::oci::archive {
namespace {

namespace fs = std::filesystem;
using ::imgferry::oci::testing::Bg;
namespace im = ::imgferry::internal::manifest;
using copy::testing::BuildImage;
using copy::testing::BuiltImage;
using copy::testing::ValidateImage;
using testing::Ref;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::ReadFile;

BuiltImage ociImage(const std::string& content) {
  return BuildImage({.format = copy::testing::Format::OCI,
                     .layers = {copy::testing::TarArchive({{"f", content}})},
                     .compression = &pkg::compression::Gzip});
}

class OCIArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary layouts go where the test can see them.
    fs::create_directories(path("big"));
    sys.BigFilesTemporaryDir = path("big").string();
  }
  fs::path path(const std::string& name) const { return tmp.path() / name; }
  std::string archive(const std::string& file, const std::string& image = "") const {
    return "oci-archive:" + path(file).string() + ":" + image;
  }
  std::string dirImage(const std::string& name, const BuiltImage& img) {
    copy::testing::WriteDirImage(path(name), img);
    return "dir:" + path(name).string();
  }
  Result<std::string> copyTo(const std::string& dest, const std::string& src, copy::Options o = {}) {
    o.SourceCtx = &sys;
    return testing::Copy(*Ref(dest), *Ref(src), path("cache"), std::move(o), &sys);
  }
  bool noTemporaryLayoutsLeft() const { return fs::is_empty(path("big")); }

  testutil::TempDir tmp;
  types::SystemContext sys;
};

TEST_F(OCIArchiveTest, References) {
  EXPECT_EQ(Transport().Name(), "oci-archive");
  auto r = Ref(archive("a.tar", "v1"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StringWithinTransport(), path("a.tar").string() + ":v1");
  EXPECT_EQ(Ref("oci-archive:" + path("a.tar").string())->StringWithinTransport(), path("a.tar").string() + ":");
  const std::string real = fs::canonical(tmp.path()).string();
  EXPECT_EQ(r->PolicyConfigurationIdentity(), real + "/a.tar");
  EXPECT_EQ(r->PolicyConfigurationNamespaces().at(0), real + "/a.tar");
  EXPECT_EQ(r->PolicyConfigurationNamespaces().at(1), real);
  EXPECT_THAT(r->DeleteImage(Bg(), nullptr), ErrorText("Deleting images not implemented for oci: images"));

  // Replacing a file of a layout being read would break it; a new file, or
  // a source of another kind, is no concern of this transport.
  testutil::WriteFile(path("l") / "index.json", "{}");
  auto layoutSrc = Ref("oci:" + path("l").string());
  EXPECT_EQ(*Ref("oci-archive:" + (path("l") / "index.json").string())->OverwritesSource(*layoutSrc), true);
  EXPECT_EQ(*Ref("oci-archive:" + (path("l") / "new.tar").string())->OverwritesSource(*layoutSrc), false);
  EXPECT_EQ(*Ref("oci-archive:" + (path("l") / "index.json").string())->OverwritesSource(*Ref("dir:" + path("l").string())),
            false);
  EXPECT_THAT(Transport().ParseReference(path("a.tar").string() + ":bad name"), ErrorText("Invalid image bad name"));
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope("rel"),
              ErrorText("Invalid scope rel: must be an absolute path"));
}

TEST_F(OCIArchiveTest, RoundTripKeepsManifestAndBlobs) {
  auto img = ociImage("content");
  const std::string src = dirImage("src", img);
  ASSERT_OK(copyTo(archive("a.tar", "v1"), src));
  EXPECT_TRUE(noTemporaryLayoutsLeft());
  ASSERT_OK(copyTo("dir:" + path("back").string(), archive("a.tar", "v1")));
  EXPECT_TRUE(noTemporaryLayoutsLeft());
  EXPECT_EQ(ReadFile(path("back") / "manifest.json"), img.manifest);
  for (const auto& [d, bytes] : img.blobs) EXPECT_EQ(ReadFile(path("back") / std::string(d.Encoded())), bytes);
  EXPECT_OK(ValidateImage(*Ref(archive("a.tar", "v1")), &sys));

  // GNU tar unpacks it into a layout that oci-image-tool accepts.
  fs::create_directories(path("unpacked"));
  auto x = testutil::Run({"tar", "-xf", path("a.tar").string(), "-C", path("unpacked").string()});
  ASSERT_EQ(x.status, 0) << x.err;
  if (testutil::HaveProgram("oci-image-tool")) {
    auto v = testutil::Run({"oci-image-tool", "validate", "--type", "image", path("unpacked").string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }

  // Both sides serialise blob transfers.
  auto s = Ref(archive("a.tar", "v1"))->NewImageSource(Bg(), &sys);
  ASSERT_OK(s);
  EXPECT_FALSE((*s)->HasThreadSafeGetBlob());
  EXPECT_EQ((*s)->Reference()->Transport().Name(), "oci-archive");
  EXPECT_OK((*s)->Close());
  auto d = Ref(archive("b.tar"))->NewImageDestination(Bg(), &sys);
  ASSERT_OK(d);
  EXPECT_FALSE((*d)->HasThreadSafePutBlob());
  EXPECT_EQ((*d)->DesiredLayerCompression(), types::CompressLayer);
  EXPECT_OK((*d)->Close());
  // Closed without a commit: no archive, and nothing left behind.
  EXPECT_FALSE(fs::exists(path("b.tar")));
  EXPECT_TRUE(noTemporaryLayoutsLeft());
}

TEST_F(OCIArchiveTest, ArchiveModeFollowsTheUmask) {
  const mode_t old = ::umask(027);
  auto r = copyTo(archive("a.tar"), dirImage("src", ociImage("x")));
  ::umask(old);
  ASSERT_OK(r);
  EXPECT_EQ(fs::status(path("a.tar")).permissions(), fs::perms(0640));
}

TEST_F(OCIArchiveTest, ReadErrors) {
  EXPECT_THAT(Ref(archive("missing.tar"))->NewImageSource(Bg(), &sys),
              ErrorText("creating temp directory: archive file not found: \"" +
                        fs::canonical(tmp.path()).string() + "/missing.tar\""));

  // An archive whose layout holds two images.
  ASSERT_OK(copyTo("oci:" + path("l").string() + ":a", dirImage("a", ociImage("a"))));
  ASSERT_OK(copyTo("oci:" + path("l").string() + ":b", dirImage("b", ociImage("b"))));
  auto packed = testutil::Run({"tar", "-cf", path("two.tar").string(), "-C", path("l").string(), "."});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_THAT(Ref(archive("two.tar"))->NewImageSource(Bg(), &sys),
              ErrorText("more than one image in oci, choose an image"));
  EXPECT_TRUE(noTemporaryLayoutsLeft());
  auto nope = Ref(archive("two.tar", "nope"))->NewImageSource(Bg(), &sys);
  EXPECT_THAT(nope, ErrorText("no descriptor found for reference \"nope\""));
  ASSERT_FALSE(nope.has_value());
  EXPECT_NE(nope.error().As<ImageNotFoundDetail>(), nullptr);
  EXPECT_TRUE(noTemporaryLayoutsLeft());
  EXPECT_OK(ValidateImage(*Ref(archive("two.tar", "b")), &sys));

  // A hostile archive is refused while unpacking, and leaves nothing.
  auto evil = testutil::Run({"bash", "-c",
                             "cd '" + tmp.str() + "' && mkdir -p e && ln -s / e/blobs && tar -cf evil.tar -C e blobs"});
  ASSERT_EQ(evil.status, 0) << evil.err;
  auto r = Ref(archive("evil.tar"))->NewImageSource(Bg(), &sys);
  EXPECT_THAT(r, ErrorText(::testing::AllOf(::testing::StartsWith("creating temp directory: untarring file \""),
                                            ::testing::EndsWith(": refusing archive entry \"blobs\": symbolic link"))));
  EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_TRUE(noTemporaryLayoutsLeft());
}

TEST_F(OCIArchiveTest, FailedCopyKeepsTheOldArchive) {
  ASSERT_OK(copyTo(archive("a.tar", "old"), dirImage("old", ociImage("old"))));
  const std::string before = ReadFile(path("a.tar"));

  // A source blob that does not match its digest fails the copy before the
  // commit.
  auto bad = ociImage("new");
  copy::testing::WriteDirImage(path("bad"), bad);
  testutil::WriteFile(path("bad") / std::string(bad.layerDigests[0].Encoded()), "corrupted");
  EXPECT_FALSE(copyTo(archive("a.tar", "new"), "dir:" + path("bad").string()).has_value());
  EXPECT_EQ(ReadFile(path("a.tar")), before);
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  EXPECT_TRUE(noTemporaryLayoutsLeft());

  // Reading and writing the same archive is fine: the source unpacked it
  // before the destination replaces it.
  EXPECT_EQ(*Ref(archive("a.tar", "x"))->OverwritesSource(*Ref(archive("a.tar", "old"))), false);
  ASSERT_OK(copyTo(archive("a.tar", "again"), archive("a.tar", "old")));
  EXPECT_OK(ValidateImage(*Ref(archive("a.tar", "again")), &sys));

  // A successful copy replaces the archive as a whole: only the new image.
  ASSERT_OK(copyTo(archive("a.tar", "new"), dirImage("good", ociImage("new"))));
  EXPECT_THAT(Ref(archive("a.tar", "old"))->NewImageSource(Bg(), &sys), ErrorIs(ErrorKind::ImageNotFound));
  EXPECT_OK(ValidateImage(*Ref(archive("a.tar", "new")), &sys));
}

TEST_F(OCIArchiveTest, PipesAndDevices) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Reading wants a file: a pipe without a writer is refused at once rather
  // than waited for, and so is a device that never ends.
  EXPECT_THAT(Ref(archive("fifo"))->NewImageSource(Bg(), &sys),
              ErrorText("creating temp directory: " + fs::canonical(path("fifo")).string() +
                        " is not a regular file (a named pipe)"));
  EXPECT_THAT(Ref("oci-archive:/dev/zero")->NewImageSource(Bg(), &sys),
              ErrorText("creating temp directory: /dev/zero is not a regular file (a character device)"));
  EXPECT_TRUE(noTemporaryLayoutsLeft());

  // Writing goes into the pipe itself, which stays a pipe, and its reader
  // gets the whole archive.
  auto img = ociImage("through a pipe");
  std::future<std::string> read = std::async(std::launch::async, [&] { return ReadFile(path("fifo")); });
  ASSERT_OK(copyTo(archive("fifo", "v1"), dirImage("src", img)));
  const std::string tar = read.get();
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  testutil::WriteFile(path("got.tar"), tar);
  ASSERT_OK(copyTo("dir:" + path("back").string(), archive("got.tar", "v1")));
  EXPECT_EQ(ReadFile(path("back") / "manifest.json"), img.manifest);
  EXPECT_TRUE(noTemporaryLayoutsLeft());

  // A pipe nobody reads keeps the commit waiting only as long as the copy
  // may run.
  auto r = testutil::RunImgferry({"--insecure-policy", "--command-timeout", "300ms", "copy", "-q",
                                  dirImage("src4", img), archive("fifo")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

}  // namespace
}  // namespace imgferry::oci::archive
