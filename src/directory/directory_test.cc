#include "directory/directory_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/blobinfocache/blobinfocache.h"
#include "pkg/blobinfocache/none/none.h"
#include "internal/private/private.h"
#include "internal/signature/signature.h"
#include "testutil/testutil.h"

namespace imgferry::directory {
namespace {

namespace fs = std::filesystem;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::ReadFile;
using testutil::WriteFile;

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

std::shared_ptr<const types::ImageReference> mustRef(const std::string& path) {
  auto r = NewReference(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return *r;
}

TEST(DirTransport, ScopesAndNamespaces) {
  const auto& t = Transport();
  EXPECT_EQ(t.Name(), "dir");
  EXPECT_OK(t.ValidatePolicyConfigurationScope("/a/b"));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("a/b"), ErrorText("Invalid scope a/b: Must be an absolute path"));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("/"),
              ErrorText("Invalid scope \"/\": Use the generic default scope \"\""));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("/a/../b/"),
              ErrorText("Invalid scope /a/../b/: Uses non-canonical format, perhaps try /b"));

  testutil::TempDir tmp;
  std::string real = fs::canonical(tmp.path()).string();
  auto ref = mustRef(tmp.str() + "/img");
  EXPECT_EQ(ref->StringWithinTransport(), tmp.str() + "/img");
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), real + "/img");
  auto ns = ref->PolicyConfigurationNamespaces();
  ASSERT_FALSE(ns.empty());
  EXPECT_EQ(ns.front(), real);
  EXPECT_EQ(ns.back(), "/" + (++fs::path(real).begin())->string());
  EXPECT_EQ(ref->DockerReference(), nullptr);
  EXPECT_TRUE(mustRef("/x")->PolicyConfigurationNamespaces().empty());

  EXPECT_THAT(NewReference(tmp.str() + "/missing/img"), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(ref->DeleteImage(bg(), nullptr), ErrorText("Deleting images not implemented for dir: images"));
}

TEST(DirTransport, DestinationRefusesForeignDirectoriesAndReplacesOurs) {
  testutil::TempDir tmp;
  // A directory with other content is never touched.
  WriteFile(tmp.path() / "foreign" / "precious.txt", "keep me");
  auto foreign = mustRef(tmp.str() + "/foreign");
  EXPECT_THAT(foreign->NewImageDestination(bg(), nullptr),
              ErrorText("not a stowbox image directory, don't want to overwrite important data"));
  EXPECT_EQ(ReadFile(tmp.path() / "foreign" / "precious.txt"), "keep me");

  // A version file that differs even slightly is not ours either.
  for (std::string bad : {"Directory Transport Version: 1.0\n", "Directory Transport Version: 1.1"}) {
    WriteFile(tmp.path() / "v" / "version", bad);
    EXPECT_THAT(mustRef(tmp.str() + "/v")->NewImageDestination(bg(), nullptr), ErrorIs(ErrorKind::Conflict));
  }

  // An empty existing directory is used; an old image of ours is replaced.
  fs::create_directory(tmp.path() / "empty");
  EXPECT_OK(mustRef(tmp.str() + "/empty")->NewImageDestination(bg(), nullptr));
  EXPECT_EQ(ReadFile(tmp.path() / "empty" / "version"), "Directory Transport Version: 1.1\n");
  WriteFile(tmp.path() / "empty" / "signature-1", "old");
  EXPECT_OK(mustRef(tmp.str() + "/empty")->NewImageDestination(bg(), nullptr));
  EXPECT_FALSE(fs::exists(tmp.path() / "empty" / "signature-1"));

  types::SystemContext both;
  both.DirForceCompress = both.DirForceDecompress = true;
  EXPECT_THAT(mustRef(tmp.str() + "/new")->NewImageDestination(bg(), &both),
              ErrorText("Cannot compress and decompress at the same time"));
}

TEST(DirTransport, BlobsManifestsAndSignaturesRoundTrip) {
  testutil::TempDir tmp;
  auto ref = mustRef(tmp.str() + "/img");
  auto destR = ref->NewImageDestination(bg(), nullptr);
  ASSERT_OK(destR);
  auto& dest = **destR;
  auto& cache = pkg::blobinfocache::none::NoCache();
  internal::private_::PutBlobOptions opts{.Cache = &cache};

  const std::string blob = "layer bytes";
  const Digest d = Digest::FromBytes(blob);
  internal::io::StringReader in(blob);
  auto up = dest.PutBlobWithOptions(bg(), in, types::BlobInfo{.Size = -1}, opts);
  ASSERT_OK(up);
  EXPECT_EQ(up->Digest, d);
  EXPECT_EQ(up->Size, static_cast<int64_t>(blob.size()));
  std::string blobPath = tmp.str() + "/img/" + std::string(d.Encoded());
  EXPECT_EQ(ReadFile(blobPath), blob);
  struct stat st;
  ASSERT_EQ(::stat(blobPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A wrong size fails and leaves no temporary file behind.
  internal::io::StringReader in2("other");
  EXPECT_THAT(dest.PutBlobWithOptions(bg(), in2, types::BlobInfo{.Size = 99}, opts),
              ErrorText(testing::HasSubstr("Size mismatch when copying sha256:")));
  for (const auto& e : fs::directory_iterator(tmp.path() / "img"))
    EXPECT_EQ(e.path().filename().string().find("dir-put-blob"), std::string::npos) << e.path();

  internal::private_::TryReusingBlobOptions ropts{.Cache = &cache};
  auto reused = dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{.Digest = d}, ropts);
  ASSERT_OK(reused);
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ((*reused)->Size, static_cast<int64_t>(blob.size()));
  auto missing = dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{.Digest = Digest::FromBytes("x")}, ropts);
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_THAT(dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{}, ropts),
              ErrorText("Can not check for a blob with unknown digest"));

  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  ASSERT_OK(dest.PutManifest(bg(), manifest, std::nullopt));
  const Digest inst = Digest::FromBytes(manifest);
  ASSERT_OK(dest.PutManifest(bg(), manifest, inst));
  EXPECT_TRUE(fs::exists(tmp.path() / "img" / (std::string(inst.Encoded()) + ".manifest.json")));
  internal::private_::SignatureList sigs = {internal::signature::SimpleSigningFromBlob("\xa3sig-one"),
                                            internal::signature::SimpleSigningFromBlob("\xa3sig-two")};
  ASSERT_OK(dest.PutSignaturesWithFormat(bg(), sigs, std::nullopt));
  ASSERT_OK(dest.Close());

  auto srcR = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(srcR);
  auto& src = **srcR;
  auto m = src.GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, manifest);
  EXPECT_EQ(m->MIMEType, "application/vnd.oci.image.manifest.v1+json");
  auto b = src.GetBlob(bg(), types::BlobInfo{.Digest = d}, cache);
  ASSERT_OK(b);
  EXPECT_EQ(b->Size, static_cast<int64_t>(blob.size()));
  EXPECT_EQ(*internal::io::ReadAll(*b->Stream, 100), blob);

  // Reading signatures stops at the first gap.
  WriteFile(tmp.path() / "img" / "signature-4", "after a gap");
  auto got = src.GetSignaturesWithFormat(bg(), std::nullopt);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  auto* first = dynamic_cast<const internal::signature::SimpleSigning*>((*got)[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->UntrustedSignature(), "\xa3sig-one");
  auto none = src.GetSignaturesWithFormat(bg(), inst);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_OK(src.Close());
}

TEST(DirTransport, OversizedOrEndlessDocumentsFailInsteadOfFillingMemory) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "img";
  fs::create_directory(dir);
  auto ref = mustRef(dir.string());
  auto srcR = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(srcR);
  auto& src = **srcR;

  // Just at the limit is fine; one byte more is not.
  const size_t limit = 4 << 20;
  WriteFile(dir / "manifest.json", std::string(limit, ' '));
  EXPECT_OK(src.GetManifest(bg(), std::nullopt));
  WriteFile(dir / "manifest.json", std::string(limit + 1, ' '));
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::TooLarge));

  // Links to a device that never ends, as a hostile directory may hold.
  fs::remove(dir / "manifest.json");
  fs::create_symlink("/dev/zero", dir / "manifest.json");
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::TooLarge));
  fs::create_symlink("/dev/zero", dir / "signature-1");
  EXPECT_THAT(src.GetSignaturesWithFormat(bg(), std::nullopt), ErrorIs(ErrorKind::TooLarge));
  // A missing manifest still reports the file system's error.
  fs::remove(dir / "manifest.json");
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::NotFound));
}

TEST(DirTransport, DigestsNeverEscapeTheDirectory) {
  testutil::TempDir tmp;
  auto ref = std::dynamic_pointer_cast<const dirReference>(mustRef(tmp.str() + "/img"));
  ASSERT_NE(ref, nullptr);
  // A digest that did not come through validation is refused before it
  // becomes a path.
  auto hostile = Digest::FromValidated("sha256:../../../../etc/passwd");
  EXPECT_THAT(ref->layerPath(hostile), ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(ref->manifestPath(hostile), ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(ref->signaturePath(0, hostile), ErrorIs(ErrorKind::InvalidArgument));
}

TEST(DirTransport, EmptyPathIsTheWorkingDirectory) {
  testutil::TempDir tmp;
  const fs::path saved = fs::current_path();
  struct restore {
    fs::path dir;
    ~restore() { fs::current_path(dir); }
  } restoreCwd{saved};
  fs::current_path(tmp.path());

  auto ref = std::dynamic_pointer_cast<const dirReference>(mustRef(""));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->StringWithinTransport(), "");
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), fs::canonical(tmp.path()).string());
  const auto d = Digest::FromBytes("x");
  EXPECT_EQ(ref->versionPath(), "./version");
  EXPECT_EQ(*ref->manifestPath(std::nullopt), "./manifest.json");
  EXPECT_EQ(*ref->layerPath(d), "./" + std::string(d.Encoded()));
  EXPECT_EQ(*ref->signaturePath(0, std::nullopt), "./signature-1");

  // Writing works in the working directory, not in "/".
  {
    auto dest = ref->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    auto& cache = pkg::blobinfocache::none::NoCache();
    internal::io::StringReader in("x");
    ASSERT_OK((*dest)->PutBlobWithOptions(bg(), in, types::BlobInfo{.Size = -1},
                                          internal::private_::PutBlobOptions{.Cache = &cache}));
    ASSERT_OK((*dest)->Close());
  }
  for (const auto& e : fs::directory_iterator("/"))
    EXPECT_EQ(e.path().filename().string().find("dir-put-blob"), std::string::npos) << e.path();

  WriteFile(tmp.path() / "manifest.json", "{}");
  auto src = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(src);
  auto m = (*src)->GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, "{}");
  ASSERT_OK((*src)->Close());
}

}  // namespace
}  // namespace imgferry::directory
