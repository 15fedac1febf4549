/*
 * Exercises the docker-archive transport from parsing its references to copying whole images. The
 * parsing test works on text alone. The others use a fixture that copies a sample "dir" image into
 * tar files in a temporary directory through copy::Image, then inspects the result with a Reader
 * or by copying it back. They also check what is left in that directory, since a failed or
 * abandoned copy must not leave a partial archive.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "copy/copy.h"
#include "docker/archive/transport.h"
#include "internal/json/json.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "testutil/images.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::docker::archive {
namespace {

namespace fs = std::filesystem;
namespace json = ::imgferry::internal::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// A failure is recorded without stopping the test, and null is returned. Callers dereference the
// result directly, so use this for text that must parse; error cases call ParseReference
// themselves.
std::shared_ptr<const types::ImageReference> parse(const std::string& s) {
  auto r = Transport().ParseReference(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << r.error().Text();
  return r ? *r : nullptr;
}

// The cast gives null for a name without a tag, so pass names that carry one.
std::shared_ptr<const reference::NamedTagged> tagged(const std::string& s) {
  auto n = reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(n.has_value());
  return std::dynamic_pointer_cast<const reference::NamedTagged>(*n);
}

TEST(DockerArchiveReference, ParsesPathsNamesAndIndexes) {
  struct Case {
    std::string in;
    std::string within;  // StringWithinTransport; empty when parsing fails
    std::string err;
  };
  // A row with an empty err must parse, and within is then its normalized text: "busybox" gains
  // its registry, "library/" and ":latest". In the other rows err is the start of the expected
  // message. A name with a digest is refused whether or not it also has a tag, with a different
  // message for each case.
  const std::vector<Case> cases = {
      {"/tmp/a.tar", "/tmp/a.tar", ""},
      {"/tmp/a.tar:busybox", "/tmp/a.tar:docker.io/library/busybox:latest", ""},
      {"/tmp/a.tar:example.com/ns/img:v1", "/tmp/a.tar:example.com/ns/img:v1", ""},
      {"/tmp/a.tar:@1", "/tmp/a.tar:@1", ""},
      {"/tmp/a.tar:@0", "/tmp/a.tar:@0", ""},
      {"", "", "docker-archive reference  isn't of the form <path>[:<reference>]"},
      {"/tmp/a.tar:@-1", "", "Invalid source index @-1: must not be negative"},
      {"/tmp/a.tar:@x", "", "Invalid source index x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"/tmp/a.tar:busybox@sha256:" + std::string(64, 'a'), "",
       "reference does not include a tag: docker.io/library/busybox@sha256:" + std::string(64, 'a')},
      {"/tmp/a.tar:busybox:v1@sha256:" + std::string(64, 'a'), "",
       "docker-archive doesn't support digest references: docker.io/library/busybox:v1@sha256:" +
           std::string(64, 'a')},
      {"/tmp/a.tar:UPPER", "", "docker-archive parsing reference: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Transport().ParseReference(c.in);
    if (c.err.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->StringWithinTransport(), c.within);
      // An archive offers no policy identity or namespaces, which fits the refusal of scopes
      // checked at the end of this test.
      EXPECT_EQ((*r)->PolicyConfigurationIdentity(), "");
      EXPECT_TRUE((*r)->PolicyConfigurationNamespaces().empty());
      // The text parses back to the same reference.
      EXPECT_EQ(parse((*r)->StringWithinTransport())->StringWithinTransport(), c.within);
    } else {
      // Matching the start is enough for the "UPPER" row, which leaves the name parser's own
      // wording open.
      EXPECT_THAT(r, ErrorText(::testing::StartsWith(c.err)));
    }
  }
  EXPECT_EQ(parse("/a.tar:busybox")->DockerReference()->String(), "docker.io/library/busybox:latest");
  // An index selects an image by position and carries no name.
  EXPECT_EQ(parse("/a.tar:@1")->DockerReference(), nullptr);
  // The first colon ends the path when a reference is parsed, so a path containing one could not
  // be written as text and read back. The constructor functions have to check this themselves, as
  // they bypass the parser.
  EXPECT_THAT(NewReference("/x:y.tar", nullptr),
              ErrorText("Invalid docker-archive: reference: colon in path \"/x:y.tar\" is not supported"));
  EXPECT_THAT(NewIndexReference("/a.tar", -2),
              ErrorText("Invalid docker-archive: reference: index @-2 must not be negative"));
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope("/a"),
              ErrorText("docker-archive: does not support any scopes except the default \"\" one"));
  EXPECT_THAT(parse("/a.tar")->DeleteImage(Context::Background(), nullptr),
              ErrorText("Deleting images not implemented for docker-archive: images"));
}

// Gives each test its own temporary directory, a policy that accepts any image, and helpers that
// copy between transports by name.
class DockerArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto policy = signature::NewPolicyContext(signature::NewInsecureAcceptAnythingPolicy());
    ASSERT_OK(policy);
    policy_ = std::move(*policy);
    // Large temporary files go into the same directory as the archives, so one left behind shows
    // up in files().
    sys_.BigFilesTemporaryDir = tmp_.str();
  }

  std::string path(const std::string& name) const { return (tmp_.path() / name).string(); }

  // Returns the result instead of asserting on it, so that tests can also check how a copy fails.
  // Without destSys both sides share sys_.
  Result<std::string> copyImage(const std::string& from, const std::string& to,
                                const types::SystemContext* destSys = nullptr) {
    ASSIGN_OR_RETURN(auto src, transports::alltransports::ParseImageName(from));
    ASSIGN_OR_RETURN(auto dst, transports::alltransports::ParseImageName(to));
    copy::Options o{.SourceCtx = &sys_, .DestinationCtx = destSys ? destSys : &sys_};
    return copy::Image(Context::Background(), *policy_, *dst, *src, &o);
  }

  std::string example() const { return "dir:" + testutil::ExampleImage().string(); }

  // A copy of the example image whose configuration names another
  // architecture (so it is another image with the same layers).
  std::string variantOfExample(const std::string& arch) {
    // The edited image is created inside the temporary directory, as "variant-arm64" for arm64, so
    // files() would list it too.
    auto dst = testutil::EditedExampleImage(tmp_.path() / ("variant-" + arch),
                                            [&](nlohmann::ordered_json& c) { c["architecture"] = arch; });
    return "dir:" + dst.string();
  }

  // File names in the temporary directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare against a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the policy context and the
  // settings that name it.
  testutil::TempDir tmp_;
  types::SystemContext sys_;
  std::unique_ptr<signature::PolicyContext> policy_;
};

// Writes one image under two names, reads it back through the second, and compares configuration
// and layers with the original.
TEST_F(DockerArchiveTest, RoundTripKeepsConfigAndDiffIDs) {
  // A separate context keeps the additional tag out of other copies, which use sys_.
  types::SystemContext dest = sys_;
  dest.DockerArchiveAdditionalTags = {tagged("example.com/other:v2")};
  ASSERT_OK(copyImage(example(), "docker-archive:" + path("a.tar") + ":busybox", &dest));
  // Reading by the additional tag shows that it leads to the same image as the name in the
  // destination reference.
  ASSERT_OK(copyImage("docker-archive:" + path("a.tar") + ":example.com/other:v2", "dir:" + path("back")));

  const fs::path src = testutil::ExampleImage();
  auto srcManifest = json::Parse(testutil::ReadFile(src / "manifest.json"));
  auto backManifest = json::Parse(testutil::ReadFile(path("back") + "/manifest.json"));
  ASSERT_OK(srcManifest);
  ASSERT_OK(backManifest);
  const std::string cfgDigest = (*srcManifest)["config"]["digest"];
  // Equal digests mean the configuration went through the archive byte for byte, although the
  // manifest around it was rebuilt.
  EXPECT_EQ((*backManifest)["config"]["digest"], cfgDigest);
  // Skips the seven characters of "sha256:"; a "dir" image names each blob by the hexadecimal part
  // alone.
  const std::string config = testutil::ReadFile(src / cfgDigest.substr(7));
  EXPECT_EQ(testutil::ReadFile(path("back") + "/" + cfgDigest.substr(7)), config);
  // The archive holds the layers uncompressed: their digests are the
  // configuration's diff IDs.
  auto diffIDs = (*json::Parse(config))["rootfs"]["diff_ids"];
  // The sizes must agree before the loop indexes both arrays with the same i.
  ASSERT_EQ((*backManifest)["layers"].size(), diffIDs.size());
  for (size_t i = 0; i < diffIDs.size(); ++i) EXPECT_EQ((*backManifest)["layers"][i]["digest"], diffIDs[i]);

  // Both names are recorded for the one image.
  auto listed = NewReaderForReference(nullptr, *parse(path("a.tar")));
  // The result is a pair: the open reader, and the given reference bound to that reader.
  ASSERT_OK(listed);
  auto images = listed->first->List();
  ASSERT_OK(images);
  ASSERT_EQ(images->size(), 1u);
  ASSERT_EQ((*images)[0].size(), 2u);
  // A reference with a name reports just that name, while the one below, parsed from a bare path,
  // reports both names of the single image.
  EXPECT_THAT(*listed->first->ManifestTagsForReference(*(*images)[0][1]),
              ElementsAre("example.com/other:v2"));
  EXPECT_THAT(*listed->first->ManifestTagsForReference(*listed->second),
              ElementsAre("docker.io/library/busybox:latest", "example.com/other:v2"));
  EXPECT_OK(listed->first->Close());
  // The exact list also proves that no temporary file outlived the two copies.
  EXPECT_THAT(files(), ElementsAre("a.tar", "back"));
  // The mask keeps the nine read, write and execute bits, so set-id and sticky bits do not affect
  // the comparison.
  EXPECT_EQ(fs::status(path("a.tar")).permissions() & fs::perms::all, fs::perms(0644));
}

// Covers what a copy does to whatever is at the target path: a non-empty file, an empty file,
// nothing at all, or a pipe.
TEST_F(DockerArchiveTest, ExistingFilesPipesAndFailedCopies) {
  // A non-empty file is never modified.
  testutil::WriteFile(path("full.tar"), "something");
  EXPECT_THAT(copyImage(example(), "docker-archive:" + path("full.tar")),
              ErrorText(HasSubstr("docker-archive doesn't support modifying existing images")));
  EXPECT_EQ(testutil::ReadFile(path("full.tar")), "something");

  // An empty file is filled.
  testutil::WriteFile(path("empty.tar"), "");
  ASSERT_OK(copyImage(example(), "docker-archive:" + path("empty.tar")));
  EXPECT_GT(fs::file_size(path("empty.tar")), 0u);

  // A failed copy into a new file leaves nothing, not even a temporary file.
  EXPECT_THAT(copyImage("dir:" + path("no-such-image"), "docker-archive:" + path("new.tar")),
              ::testing::Not(ErrorText("")));
  EXPECT_FALSE(fs::exists(path("new.tar")));
  // Checks the whole directory, because testing for new.tar alone would miss a leftover under
  // another name.
  EXPECT_THAT(files(), ElementsAre("empty.tar", "full.tar"));

  // A destination closed without a commit leaves nothing either.
  {
    // Opening a destination and closing it without writing stands for a copy given up midway.
    auto dest = parse(path("aborted.tar"))->NewImageDestination(Context::Background(), &sys_);
    ASSERT_OK(dest);
    ASSERT_OK((*dest)->Close());
  }
  EXPECT_FALSE(fs::exists(path("aborted.tar")));

  // A pipe is written in place.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing normally waits for a reader, and a pipe holds a limited amount of
  // data. Reading must therefore run alongside the copy; doing it afterwards would block.
  std::thread reader([&] { received = testutil::ReadFile(path("fifo")); });
  auto copied = copyImage(example(), "docker-archive:" + path("fifo"));
  // Joined before the assertion: a failed ASSERT_OK returns from the test, and destroying a thread
  // that is still joinable ends the process. The join also makes received complete and visible to
  // this thread.
  reader.join();
  ASSERT_OK(copied);
  // The bytes from a pipe can be read once, so they are stored in a regular file that the reader
  // can open.
  testutil::WriteFile(path("from-fifo.tar"), received);
  auto fromFifo = Reader::NewReader(nullptr, path("from-fifo.tar"));
  ASSERT_OK(fromFifo);
  EXPECT_EQ((*fromFifo)->archive()->Manifest().size(), 1u);
  EXPECT_OK((*fromFifo)->Close());

  // An index names an image already in an archive, so it makes sense for a source but not a
  // destination. Parsing accepts the text, and the error comes when the destination is opened.
  EXPECT_THAT(parse(path("x.tar") + ":@0")->NewImageDestination(Context::Background(), &sys_),
              ErrorText("Destination reference must not contain a manifest index @0"));
}

// Puts two images into one archive through a shared writer, then finds them again by name and by
// position.
TEST_F(DockerArchiveTest, OneWriterSeveralImagesListedByNameAndIndex) {
  const std::string variant = variantOfExample("arm64");
  auto w = Writer::NewWriter(&sys_, path("multi.tar"));
  ASSERT_OK(w);
  // Both references belong to the one writer, so the two copies go into the same archive. A null
  // name gives an image that can be reached by index alone.
  auto named = (*w)->NewReference(tagged("example.com/a:1"));
  auto anonymous = (*w)->NewReference(nullptr);
  ASSERT_OK(named);
  ASSERT_OK(anonymous);
  // The order of the copies fixes the indexes checked below: the named example becomes 0 and the
  // anonymous variant 1.
  for (auto [from, to] : {std::pair{example(), *named}, std::pair{variant, *anonymous}}) {
    auto src = transports::alltransports::ParseImageName(from);
    ASSERT_OK(src);
    copy::Options o{.SourceCtx = &sys_, .DestinationCtx = &sys_};
    ASSERT_OK(copy::Image(Context::Background(), *policy_, *to, **src, &o));
  }
  EXPECT_FALSE(fs::exists(path("multi.tar")));  // only complete archives appear
  // Closing the writer puts the finished archive at its path, so it must come before the reader is
  // opened.
  ASSERT_OK((*w)->Close());

  auto r = Reader::NewReader(nullptr, path("multi.tar"));
  ASSERT_OK(r);
  auto images = (*r)->List();
  ASSERT_OK(images);
  ASSERT_EQ(images->size(), 2u);
  ASSERT_EQ((*images)[0].size(), 1u);
  ASSERT_EQ((*images)[1].size(), 1u);
  EXPECT_EQ((*images)[0][0]->StringWithinTransport(), path("multi.tar") + ":example.com/a:1");
  // The image has no name, so the listing falls back to its position, counted from zero: the
  // second image is "@1".
  EXPECT_EQ((*images)[1][0]->StringWithinTransport(), path("multi.tar") + ":@1");
  EXPECT_THAT(*(*r)->ManifestTagsForReference(*(*images)[0][0]), ElementsAre("example.com/a:1"));
  EXPECT_THAT(*(*r)->ManifestTagsForReference(*(*images)[1][0]), ::testing::IsEmpty());

  // Sources opened from a listed reference read through the listing's reader.
  auto src = (*images)[1][0]->NewImageSource(Context::Background(), nullptr);
  ASSERT_OK(src);
  // Opened while src is still open, so two users share the listing's reader at the same time.
  auto img = (*images)[1][0]->NewImage(Context::Background(), nullptr);
  ASSERT_OK(img);
  auto info = (*img)->Inspect(Context::Background());
  ASSERT_OK(info);
  // The architecture set by variantOfExample is what tells the images apart, so this shows that
  // "@1" selected the second one.
  EXPECT_EQ(info->Architecture, "arm64");
  EXPECT_OK((*img)->Close());
  EXPECT_OK((*src)->Close());
  // The reader is closed last, after the image and the source that read through it.
  EXPECT_OK((*r)->Close());

  // Without a name or an index, an archive of two images is ambiguous.
  auto plain = parse(path("multi.tar"))->NewImageSource(Context::Background(), nullptr);
  // Opening succeeds even so; the ambiguity is reported once a manifest is asked for.
  ASSERT_OK(plain);
  EXPECT_THAT((*plain)->GetManifest(Context::Background(), std::nullopt),
              ErrorText("Unexpected tar manifest.json: expected 1 item, got 2"));
  EXPECT_OK((*plain)->Close());
}

// Both refusals are internal errors: the function expects a docker-archive reference that is not
// yet tied to a reader.
TEST_F(DockerArchiveTest, ReaderForReferenceChecksItsInput) {
  ASSERT_OK(copyImage(example(), "docker-archive:" + path("a.tar") + ":busybox"));
  auto opened = NewReaderForReference(nullptr, *parse(path("a.tar")));
  ASSERT_OK(opened);
  // The second half of the pair is already bound to the reader opened above, so passing it in
  // again is refused.
  EXPECT_THAT(NewReaderForReference(nullptr, *opened->second),
              ErrorText("Internal error: NewReaderForReference called for a reader-bound reference " +
                        path("a.tar")));
  // A valid reference from another transport, to reach the check of the reference's type.
  auto dir = transports::alltransports::ParseImageName(example());
  ASSERT_OK(dir);
  EXPECT_THAT(
      NewReaderForReference(nullptr, **dir),
      ErrorText("Internal error: NewReaderForReference called for a non-docker/archive ImageReference " +
                example()));
  EXPECT_OK(opened->first->Close());
}

}  // namespace
}  // namespace imgferry::docker::archive
