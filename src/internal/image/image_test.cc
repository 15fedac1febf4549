/*
 * Checks image views by reading manifests, signatures and configurations from a fake in-memory
 * source, and once from a real directory. A test fills a Fixture's image, wraps its source in an
 * unparsed view, usually builds a parsed view over that, and compares the answers and error texts.
 * The fake counts its calls, which is how caching and closing are observed. The fixture and the
 * unparsed view are borrowed by the views built on them, so they are declared first and outlive
 * them. The groups run from unparsed views through parsed views, manifest lists and configuration
 * fetching to schema 1 and OCI specifics.
 */
#include "internal/image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/directory_transport.h"
#include "docker/reference/reference.h"
#include "internal/image/fakes_test.h"
#include "internal/manifest/manifest.h"
#include "manifest/manifest.h"
#include "internal/signature/signature.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::image {
namespace {

namespace pm = ::imgferry::manifest;

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::HasSubstr;
using testing::FakeImage;
using testing::FakeReference;
using testing::LayerOf;
using testutil::ErrorIs;
using testutil::ErrorText;

// The constants are views of string literals, so a RawManifest, which holds its own string, gets
// them through an explicit std::string conversion.
constexpr std::string_view kGzipLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr std::string_view kOCIGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr std::string_view kSchema2 = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kOCI = "application/vnd.oci.image.manifest.v1+json";

// Built on the first call and then shared; the tests only need a context to pass along, so one
// instance serves them all.
const Context& ctx() {
  static const Context c = Context::Background();
  return c;
}

// Serves both as the key under which the fake stores a blob and as the text expected in answers,
// so the two cannot drift apart.
std::string digestOf(std::string_view s) { return digest::Digest::FromBytes(s).String(); }

// An image in a fake source, with the source opened.
struct Fixture {
  // Opens the source while the image is still empty. Tests fill img afterwards, so they rely on
  // the source reading the shared image at the time of each call.
  Fixture() {
    auto s = ref->NewImageSource(ctx(), nullptr);
    src = std::move(*s);
  }
  // A schema 2 image with config and one layer per seed, as the top level.
  std::string putSchema2(const std::string& config, std::vector<std::string> seeds = {"l1"}) {
    // Only the configuration's bytes are stored. Layers are merely described in the manifest, so a
    // view that tried to download one in these tests would find nothing.
    std::vector<testing::Layer> layers;
    for (const auto& s : seeds) layers.push_back(LayerOf(kGzipLayer, s));
    img->Blobs[digestOf(config)] = config;
    img->Manifest = {testing::Schema2Manifest(config, layers), std::string(kSchema2)};
    return img->Manifest.Bytes;
  }

  // Declaration order matters: ref is initialised from img, and the constructor body then uses ref
  // to open src. Destruction runs backwards, so the source goes before the image it reads.
  std::shared_ptr<FakeImage> img = std::make_shared<FakeImage>();
  std::shared_ptr<FakeReference> ref = std::make_shared<FakeReference>(img);
  std::unique_ptr<private_::ImageSource> src;
};

std::shared_ptr<const docker::reference::Named> named(std::string_view s) {
  auto n = docker::reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(n.has_value()) << s;
  return *n;
}

// Sets both choices explicitly, so the instance picked from a list is fixed by the test.
types::SystemContext linuxAmd64() {
  types::SystemContext sys;
  sys.ArchitectureChoice = "amd64";
  sys.OSChoice = "linux";
  return sys;
}

// --- Unparsed view ---

TEST(ImageViewsUnparsed, ManifestIsFetchedOnce) {
  Fixture f;
  std::string m = f.putSchema2(testing::Schema2Config({{"a"}}));
  auto u = UnparsedInstance(*f.src, std::nullopt);
  // The second round must be answered by the view itself; the counter below has to stay at 1.
  for (int i = 0; i < 2; i++) {
    auto got = u->Manifest(ctx());
    ASSERT_OK(got);
    EXPECT_EQ(got->Bytes, m);
    EXPECT_EQ(got->MIMEType, kSchema2);
  }
  EXPECT_EQ(f.img->GetManifestCalls, 1);
  EXPECT_EQ(u->Reference(), f.ref);
}

TEST(ImageViewsUnparsed, FetchErrorIsReturnedUnchangedAndRetried) {
  Fixture f;
  // Nothing is stored under this digest, so every fetch fails.
  auto u = UnparsedInstance(*f.src, digest::Digest::FromBytes("missing"));
  EXPECT_THAT(u->Manifest(ctx()), ErrorText(HasSubstr("not found")));
  EXPECT_THAT(u->Manifest(ctx()), ErrorIs(ErrorKind::NotFound));
  // Two failing calls make two fetches: only a successful read is kept, so an error does not stick
  // to the view.
  EXPECT_EQ(f.img->GetManifestCalls, 2);
}

TEST(ImageViewsUnparsed, DigestChecks) {
  const std::string config = testing::Schema2Config({{"a"}});
  struct Case {
    std::string name;
    bool referenceDigestMatches;  // the name's digest is the manifest's
    bool useInstance;             // ask for an instance instead
    bool instanceMatches;
    bool wantOK;
  };
  // The last two rows set the digests against each other. With a differing name digest but a
  // matching instance digest the read succeeds; with the reverse it fails. A check of the name's
  // digest when an instance was asked for would get both wrong.
  const std::vector<Case> cases = {
      {"name digest matches", true, false, false, true},
      {"name digest differs", false, false, false, false},
      {"instance digest matches", false, true, true, true},
      {"instance digest differs", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string m = f.putSchema2(config);
    std::string good = digestOf(m);
    std::string other = digestOf("something else");
    f.img->DockerReference = named("example.com/repo@" + (c.referenceDigestMatches ? good : other));
    std::optional<digest::Digest> instance;
    if (c.useInstance) {
      instance = digest::Digest::FromValidated(c.instanceMatches ? good : other);
      // The manifest is filed under the requested digest even when its bytes hash to something
      // else. The fetch therefore succeeds, and the failure can only come from the digest check.
      f.img->Instances[*instance] = f.img->Manifest;
    }
    auto u = UnparsedInstance(*f.src, instance);
    auto got = u->Manifest(ctx());
    if (c.wantOK) {
      EXPECT_OK(got);
    } else {
      // The instance digest, when given, is the one that counts.
      EXPECT_THAT(got, ErrorText("Manifest does not match provided manifest digest " + other));
      // The kind is checked as well as the text, since callers can tell a mismatch from other
      // failures by it.
      EXPECT_THAT(got, ErrorIs(ErrorKind::DigestMismatch));
    }
  }
}

TEST(ImageViewsUnparsed, SignedSchema1DigestIgnoresSignatures) {
  Fixture f;
  std::string unsigned1 = testing::Schema1Manifest({{"l1", false, "a"}});
  // Adding a signature changes the bytes, so a plain hash of the signed manifest would not equal
  // the digest of the unsigned text.
  auto signed1 = pm::AddDummyV2S1Signature(unsigned1);
  ASSERT_OK(signed1);
  f.img->Manifest = {*signed1, "application/vnd.docker.distribution.manifest.v1+prettyjws"};
  // The name carries the digest of the unsigned form while the source returns the signed one. The
  // read succeeds only if the signatures are stripped before hashing.
  f.img->DockerReference = named("example.com/repo@" + digestOf(unsigned1));
  auto u = UnparsedInstance(*f.src, std::nullopt);
  EXPECT_OK(u->Manifest(ctx()));
}

TEST(ImageViewsUnparsed, SignaturesAreCachedAndFiltered) {
  Fixture f;
  f.putSchema2(testing::Schema2Config({{"a"}}));
  auto inst = digest::Digest::FromBytes("inst");
  // Filed under the instance digest, so the view has to pass its own digest on to the source. No
  // manifest is stored for that instance, so reading signatures must not depend on reading the
  // manifest first.
  f.img->Signatures[inst] = {signature::SimpleSigningFromBlob("sig1"),
                             signature::SigstoreFromComponents("application/x", "payload", {}),
                             signature::SimpleSigningFromBlob("sig2")};
  auto u = UnparsedInstance(*f.src, inst);
  auto untrusted = u->UntrustedSignatures(ctx());
  ASSERT_OK(untrusted);
  EXPECT_EQ(untrusted->size(), 3u);
  auto simple = u->Signatures(ctx());
  ASSERT_OK(simple);
  // The sigstore entry in the middle is left out of the simple form, and the other two keep their
  // order.
  EXPECT_THAT(*simple, ElementsAre("sig1", "sig2"));
  // Both questions are answered from one fetch: the full list is kept and the filtered one derived
  // from it.
  EXPECT_EQ(f.img->GetSignaturesCalls, 1);
}

TEST(ImageViewsUnparsed, PublicUnparsedImageGetsSimpleSigningSignatures) {
  // Implements just the public interface, so the wrapper cannot hand back a private answer and has
  // to convert the plain signature strings.
  class publicOnly final : public types::UnparsedImage {
   public:
    std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
    Result<types::RawManifest> Manifest(const Context&) override { return types::RawManifest{"{}", "x"}; }
    Result<std::vector<std::string>> Signatures(const Context&) override {
      return std::vector<std::string>{"a", "b"};
    }
  } img;
  auto wrapped = FromPublicUnparsedImage(img);
  auto m = wrapped->Manifest(ctx());
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, "{}");
  auto sigs = wrapped->UntrustedSignatures(ctx());
  ASSERT_OK(sigs);
  ASSERT_EQ(sigs->size(), 2u);
  // The list holds signatures through a common base, so the cast proves which concrete form the
  // wrapper made.
  auto* first = dynamic_cast<const signature::SimpleSigning*>((*sigs)[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->UntrustedSignature(), "a");
}

// --- Parsed views ---

TEST(ImageViewsSourced, Schema2ViewAnswers) {
  Fixture f;
  const std::string config = testing::Schema2Config({{"a"}, {"b"}});
  std::string m = f.putSchema2(config, {"l1", "l2"});
  // An empty list is set rather than leaving the optional unset. The two differ: the check on lic
  // below wants the source's list passed through as present, although it has no entries.
  f.img->LayerInfosForCopy = std::vector<types::BlobInfo>{};
  auto u = UnparsedInstance(*f.src, std::nullopt);
  auto view = SourcedFromUnparsedImage(ctx(), nullptr, *u);
  ASSERT_OK(view);
  SourcedImage& v = **view;
  EXPECT_EQ(v.ManifestBlob(), m);
  EXPECT_EQ(v.ManifestMIMEType(), kSchema2);
  EXPECT_EQ(v.ConfigInfo().Digest.String(), digestOf(config));
  EXPECT_EQ(v.ConfigInfo().MediaType, "application/vnd.docker.container.image.v1+json");
  auto layers = v.LayerInfos();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].Digest.String(), digestOf("l1"));
  EXPECT_EQ(layers[1].MediaType, kGzipLayer);
  auto size = v.Size();
  ASSERT_OK(size);
  EXPECT_EQ(*size, -1);
  // Schema 2 layers cannot be encrypted, and their compression may change only for media types of
  // this format: the Docker gzip type is accepted while the OCI one is refused.
  EXPECT_FALSE(v.SupportsEncryption(ctx()));
  EXPECT_TRUE(v.CanChangeLayerCompression(kGzipLayer));
  EXPECT_FALSE(v.CanChangeLayerCompression(kOCIGzipLayer));
  // A schema 2 manifest holds no image name, so no reference can conflict with it.
  EXPECT_FALSE(v.EmbeddedDockerReferenceConflicts(*named("other/name:tag")));
  // The schema 2 configuration already lists the layers' diff IDs, so converting to OCI needs none
  // from the caller.
  EXPECT_FALSE(v.UpdatedImageNeedsLayerDiffIDs(types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kOCI)}));
  auto lic = v.LayerInfosForCopy(ctx());
  ASSERT_OK(lic);
  EXPECT_TRUE(lic->has_value());

  // The configuration is fetched once, for every question that needs it.
  auto blob = v.ConfigBlob(ctx());
  ASSERT_OK(blob);
  EXPECT_EQ(*blob, config);
  auto info = v.Inspect(ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Os, "linux");
  EXPECT_EQ(info->DockerVersion, "20.10.1");
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_THAT(info->Env, Optional(ElementsAre("PATH=/usr/bin")));
  EXPECT_EQ(info->Layers.size(), 2u);
  auto oci = v.OCIConfig(ctx());
  ASSERT_OK(oci);
  EXPECT_EQ(oci->Architecture, "amd64");
  EXPECT_THAT(oci->Config.Cmd, ElementsAre("/bin/sh"));
  // ConfigBlob, Inspect and OCIConfig have all run by now, yet the blob was downloaded once.
  // Dropping the cached bytes between them would raise this count.
  EXPECT_EQ(f.img->GetBlobCalls, 1);

  auto raw = v.Manifest(ctx());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->Bytes, m);
}

TEST(ImageViewsSourced, FromSourceOwnsAndClosesTheSource) {
  Fixture f;
  f.putSchema2(testing::Schema2Config({{"a"}}));
  // Ownership moves into the view, leaving the fixture's src null; from here only the view can
  // close the source.
  auto view = FromSource(ctx(), nullptr, std::move(f.src));
  ASSERT_OK(view);
  EXPECT_EQ((*view)->Reference(), f.ref);
  // The closing view must still be usable as a SourcedImage, which code holding just an
  // ImageCloser reaches through this cast.
  EXPECT_NE(dynamic_cast<SourcedImage*>(view->get()), nullptr);
  // Building the view leaves the source open, because later questions such as ConfigBlob still
  // read from it.
  EXPECT_EQ(f.img->CloseCalls, 0);
  EXPECT_OK((*view)->Close());
  EXPECT_EQ(f.img->CloseCalls, 1);
}

TEST(ImageViewsSourced, FromReferenceClosesTheSourceOnFailure) {
  Fixture f;
  std::string m = f.putSchema2(testing::Schema2Config({{"a"}}));
  f.img->DockerReference = named("example.com/repo@" + digestOf("other"));
  auto view = FromReference(ctx(), nullptr, f.ref);
  EXPECT_THAT(view, ErrorText("Manifest does not match provided manifest digest " + digestOf("other")));
  // FromReference opened a source of its own, apart from the fixture's, and this one close belongs
  // to it. No view is returned on failure, so the caller would have nothing to close.
  EXPECT_EQ(f.img->CloseCalls, 1);

  // A failing close is reported with the original error.
  f.img->CloseError = Error("close failed");
  view = FromReference(ctx(), nullptr, f.ref);
  EXPECT_THAT(view, ErrorText(AllOf(HasSubstr("Manifest does not match"), HasSubstr("close failed"))));
  // Joining the close error must not replace the kind of the first one, or callers would no longer
  // see a digest mismatch.
  EXPECT_THAT(view, ErrorIs(ErrorKind::DigestMismatch));

  f.img->CloseError.reset();
  // The name now carries the digest of the stored manifest, so the same reference opens
  // successfully and the caller does the closing.
  f.img->DockerReference = named("example.com/repo@" + digestOf(m));
  view = FromReference(ctx(), nullptr, f.ref);
  ASSERT_OK(view);
  EXPECT_OK((*view)->Close());
}

TEST(ImageViewsSourced, UnparsedViewsOfOtherOriginAreRefused) {
  // Each override returns success, so the expected Internal error concerns where the view comes
  // from and not a call that failed.
  class foreign final : public private_::UnparsedImage {
   public:
    std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
    Result<types::RawManifest> Manifest(const Context&) override { return types::RawManifest{}; }
    Result<std::vector<std::string>> Signatures(const Context&) override { return std::vector<std::string>{}; }
    Result<private_::SignatureList> UntrustedSignatures(const Context&) override { return private_::SignatureList{}; }
  } u;
  EXPECT_THAT(FromUnparsedImage(ctx(), nullptr, u), ErrorIs(ErrorKind::Internal));
}

TEST(ImageViewsSourced, FromReferenceOverADirectoryImage) {
  // The directory transport uses FromReference as its NewImage.
  testutil::TempDir dir;
  const std::string config = testing::Schema2Config({{"a"}});
  const std::string manifest = testing::Schema2Manifest(config, {LayerOf(kGzipLayer, "a")});
  testutil::WriteFile(dir.path() / "version", "Directory Transport Version: 1.1\n");
  testutil::WriteFile(dir.path() / "manifest.json", manifest);
  // The blob's file is named by the encoded part of the digest, without the algorithm prefix. No
  // layer file is written, since inspecting needs only the manifest and the configuration.
  testutil::WriteFile(dir.path() / std::string(digest::Digest::FromBytes(config).Encoded()), config);
  auto ref = directory::NewReference(dir.str());
  ASSERT_OK(ref);
  auto view = (*ref)->NewImage(ctx(), nullptr);
  ASSERT_OK(view);
  auto info = (*view)->Inspect(ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_THAT(info->Layers, ElementsAre(digest::Digest::FromBytes("a")));
  auto raw = (*view)->Manifest(ctx());
  ASSERT_OK(raw);
  // None of the files written above records a media type separately, so it has to be worked out
  // from the manifest itself.
  EXPECT_EQ(raw->MIMEType, kSchema2);
  EXPECT_OK((*view)->Close());
}

// --- Lists ---

std::string schema2List(const std::vector<std::pair<std::string, std::string>>& entries) {
  // entries: digest, architecture (all linux)
  json::Value l = json::Value::object();
  l["schemaVersion"] = 2;
  l["mediaType"] = "application/vnd.docker.distribution.manifest.list.v2+json";
  l["manifests"] = json::Value::array();
  // Every entry gives size 10, whatever the instance's real length. Resolving a list is still
  // expected to succeed, so the choice must not depend on the size.
  for (const auto& [d, arch] : entries)
    l["manifests"].push_back(
        {{"mediaType", kSchema2}, {"size", 10}, {"digest", d}, {"platform", {{"architecture", arch}, {"os", "linux"}}}});
  return json::Marshal(l);
}

// Same shape as the schema 2 list; the list's and the entries' media types differ. The entries
// always claim to be OCI manifests, even when the stored instance is schema 2.
std::string ociIndex(const std::vector<std::pair<std::string, std::string>>& entries) {
  json::Value l = json::Value::object();
  l["schemaVersion"] = 2;
  l["mediaType"] = "application/vnd.oci.image.index.v1+json";
  l["manifests"] = json::Value::array();
  for (const auto& [d, arch] : entries)
    l["manifests"].push_back(
        {{"mediaType", kOCI}, {"digest", d}, {"size", 10}, {"platform", {{"architecture", arch}, {"os", "linux"}}}});
  return json::Marshal(l);
}

TEST(ImageViewsLists, ResolvesToTheInstanceForThePlatform) {
  // Each list format holds one schema 2 and one OCI instance, so the format of the list must not
  // decide how the chosen instance is parsed.
  for (bool oci : {false, true}) {
    SCOPED_TRACE(oci ? "OCI index" : "schema 2 list");
    Fixture f;
    // The seeds differ so that configurations, manifests and digests differ too; with equal ones
    // the test could not tell which instance was chosen.
    const std::string armConfig = testing::Schema2Config({{"arm"}});
    const std::string amdConfig = testing::Schema2Config({{"amd"}});
    f.img->Blobs[digestOf(armConfig)] = armConfig;
    f.img->Blobs[digestOf(amdConfig)] = amdConfig;
    std::string armManifest = testing::Schema2Manifest(armConfig, {LayerOf(kGzipLayer, "arm-layer")});
    std::string amdManifest = testing::OCIManifest(amdConfig, {LayerOf(kOCIGzipLayer, "amd-layer")}, "application/vnd.oci.image.config.v1+json");
    auto armDigest = digest::Digest::FromBytes(armManifest);
    auto amdDigest = digest::Digest::FromBytes(amdManifest);
    f.img->Instances[armDigest] = {armManifest, std::string(kSchema2)};
    f.img->Instances[amdDigest] = {amdManifest, std::string(kOCI)};
    std::vector<std::pair<std::string, std::string>> entries = {{armDigest.String(), "arm64"},
                                                                {amdDigest.String(), "amd64"}};
    std::string list = oci ? ociIndex(entries) : schema2List(entries);
    std::string listType =
        oci ? "application/vnd.oci.image.index.v1+json" : "application/vnd.docker.distribution.manifest.list.v2+json";
    f.img->Manifest = {list, listType};

    auto u = UnparsedInstance(*f.src, std::nullopt);
    types::SystemContext sys = linuxAmd64();
    auto view = SourcedFromUnparsedImage(ctx(), &sys, *u);
    ASSERT_OK(view);
    // The top-level answers stay those of the list, while the layers below come from the amd64
    // instance.
    EXPECT_EQ((*view)->ManifestBlob(), list);
    EXPECT_EQ((*view)->ManifestMIMEType(), listType);
    auto layers = (*view)->LayerInfos();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].Digest.String(), digestOf("amd-layer"));
    EXPECT_TRUE((*view)->SupportsEncryption(ctx()));  // the chosen instance is OCI
    auto lic = (*view)->LayerInfosForCopy(ctx());
    ASSERT_OK(lic);
    ASSERT_EQ(f.img->LayerInfosForCopyAsked.size(), 1u);
    // The source was asked without an instance digest, although the view had resolved to the amd64
    // instance. What is passed on is the digest the unparsed view was made with, here none.
    EXPECT_FALSE(f.img->LayerInfosForCopyAsked[0].has_value());

    // The unparsed view is used again for another platform. The choice belongs to each parsed
    // view, so the earlier resolution must leave no trace in the shared one.
    sys.ArchitectureChoice = "arm64";
    auto armView = FromUnparsedImage(ctx(), &sys, *u);
    ASSERT_OK(armView);
    EXPECT_EQ((*armView)->LayerInfos()[0].Digest.String(), digestOf("arm-layer"));
  }
}

TEST(ImageViewsLists, Failures) {
  const std::string config = testing::Schema2Config({{"a"}});
  const std::string instance = testing::Schema2Manifest(config, {LayerOf(kGzipLayer, "l")});
  const std::string instanceDigest = digestOf(instance);
  const std::string wrongDigest = digestOf("not the instance");
  struct Case {
    std::string name;
    bool oci;
    std::string listedDigest;
    std::string arch;
    bool storeInstance;
    std::string want;
  };
  // The rows come in pairs, one per list format, for three stages that can fail: checking the
  // fetched bytes, choosing an entry and fetching it. In the middle pair the only entry is s390x
  // while amd64 is wanted, so nothing is fetched.
  const std::vector<Case> cases = {
      {"schema 2 list, bytes of another digest", false, wrongDigest, "amd64", true,
       "Image manifest does not match selected manifest digest " + wrongDigest},
      {"OCI index, bytes of another digest", true, wrongDigest, "amd64", true,
       "Image manifest does not match selected manifest digest " + wrongDigest},
      {"schema 2 list, no instance for the platform", false, instanceDigest, "s390x", true,
       "choosing image instance: no image found in manifest list for architecture amd64, variant \"\", OS linux"},
      {"OCI index, no instance for the platform", true, instanceDigest, "s390x", true,
       "choosing image instance: no image found in image index for architecture amd64, variant \"\", OS linux"},
      {"schema 2 list, instance missing", false, instanceDigest, "amd64", false,
       "fetching target platform image selected from manifest list: fake manifest " + instanceDigest + " not found"},
      {"OCI index, instance missing", true, instanceDigest, "amd64", false,
       "fetching target platform image selected from image index: fake manifest " + instanceDigest + " not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.img->Blobs[digestOf(config)] = config;
    // For the wrong-digest rows the instance is filed under the listed digest, so it is found but
    // hashes to instanceDigest. Without that the fetch would fail first and hide the check.
    if (c.storeInstance)
      f.img->Instances[digest::Digest::FromValidated(c.listedDigest)] = {instance, std::string(kSchema2)};
    std::vector<std::pair<std::string, std::string>> entries = {{c.listedDigest, c.arch}};
    f.img->Manifest = c.oci ? types::RawManifest{ociIndex(entries), "application/vnd.oci.image.index.v1+json"}
                            : types::RawManifest{schema2List(entries),
                                                 "application/vnd.docker.distribution.manifest.list.v2+json"};
    auto u = UnparsedInstance(*f.src, std::nullopt);
    types::SystemContext sys = linuxAmd64();
    EXPECT_THAT(FromUnparsedImage(ctx(), &sys, *u), ErrorText(c.want));
  }
}

TEST(ImageViewsLists, UnparsableListsAreWrapped) {
  Fixture f;
  // Valid JSON of the wrong shape: manifests is a string where an array is needed. The same body
  // is used for both formats, so the reported media type alone selects the parser and with it the
  // error prefix.
  f.img->Manifest = {R"({"schemaVersion":2,"manifests":"no"})",
                     "application/vnd.docker.distribution.manifest.list.v2+json"};
  auto u = UnparsedInstance(*f.src, std::nullopt);
  EXPECT_THAT(FromUnparsedImage(ctx(), nullptr, *u), ErrorText(HasSubstr("parsing schema2 manifest list: ")));
  Fixture g;
  g.img->Manifest = {R"({"schemaVersion":2,"manifests":"no"})", "application/vnd.oci.image.index.v1+json"};
  auto v = UnparsedInstance(*g.src, std::nullopt);
  EXPECT_THAT(FromUnparsedImage(ctx(), nullptr, *v), ErrorText(HasSubstr("parsing OCI1 index: ")));
}

// --- Configuration fetching ---

TEST(ImageViewsConfig, SizeLimitAndDigestCheck) {
  // 4 << 20 is 4 * 1,048,576 = 4,194,304 bytes. That size is still accepted and one byte more is
  // refused, so the limit is inclusive.
  const std::string atLimit(4 << 20, 'x');
  const std::string overLimit = atLimit + "x";
  struct Case {
    std::string name;
    std::string stored;    // bytes the source returns
    std::string promised;  // bytes the descriptor describes
    bool oci;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"4 MiB", atLimit, atLimit, false, ""},
      {"4 MiB + 1", overLimit, overLimit, false, "exceeded maximum allowed size of 4194304 bytes"},
      {"schema 2, other bytes", "{}", "{\"a\":1}", false,
       "Download config.json digest " + digestOf("{}") + " does not match expected " + digestOf("{\"a\":1}")},
      {"OCI, other bytes", "{}", "{\"a\":1}", true,
       "Download config.json digest " + digestOf("{}") + " does not match expected " + digestOf("{\"a\":1}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The bytes are filed under the promised digest, so the download itself works and a difference
    // shows only when the result is hashed.
    f.img->Blobs[digestOf(c.promised)] = c.stored;
    f.img->Manifest = c.oci ? types::RawManifest{testing::OCIManifest(c.promised, {LayerOf(kOCIGzipLayer, "l")}),
                                                 std::string(kOCI)}
                            : types::RawManifest{testing::Schema2Manifest(c.promised, {LayerOf(kGzipLayer, "l")}),
                                                 std::string(kSchema2)};
    auto u = UnparsedInstance(*f.src, std::nullopt);
    auto view = FromUnparsedImage(ctx(), nullptr, *u);
    // Building the view succeeds in every row, even for an oversized or altered configuration,
    // because the configuration is not fetched until asked for.
    ASSERT_OK(view);
    auto blob = (*view)->ConfigBlob(ctx());
    if (c.want.empty()) {
      ASSERT_OK(blob);
      // The accepted content is a run of x and not JSON, so ConfigBlob has to return the bytes
      // without parsing them.
      EXPECT_EQ(blob->size(), c.stored.size());
    } else {
      EXPECT_THAT(blob, ErrorText(c.want));
    }
  }
}

TEST(ImageViewsConfig, DescriptorOfAnotherAlgorithmNeverMatches) {
  Fixture f;
  const std::string config = "{}";
  // 128 hex digits is the length of a SHA-512 digest (512 / 4), so the descriptor is well formed
  // and the failure comes from the comparison, not from parsing.
  const std::string sha512 = "sha512:" + std::string(128, 'a');
  f.img->Blobs[sha512] = config;
  json::Value m = json::Value::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = kSchema2;
  m["config"] = {{"mediaType", "application/vnd.docker.container.image.v1+json"}, {"size", 2}, {"digest", sha512}};
  m["layers"] = json::Value::array();
  f.img->Manifest = {json::Marshal(m), std::string(kSchema2)};
  auto u = UnparsedInstance(*f.src, std::nullopt);
  auto view = FromUnparsedImage(ctx(), nullptr, *u);
  ASSERT_OK(view);
  // The download is hashed with the algorithm of FromBytes whatever the descriptor names, and the
  // two digests are then compared whole, prefix included.
  EXPECT_THAT((*view)->ConfigBlob(ctx()),
              ErrorText("Download config.json digest " + digestOf(config) + " does not match expected " + sha512));
}

// --- Schema 1 views ---

TEST(ImageViewsSchema1, Answers) {
  Fixture f;
  // Three history entries, the middle one changing no files. The view still reports it as a layer,
  // giving three in all with the base first.
  f.img->Manifest = {testing::Schema1Manifest({{"base", false, "add base"},
                                               {"empty", true, "env"},
                                               {"top", false, "add top"}},
                                              "library/busybox", "1.36"),
                     "application/vnd.docker.distribution.manifest.v1+json"};
  auto u = UnparsedInstance(*f.src, std::nullopt);
  auto view = SourcedFromUnparsedImage(ctx(), nullptr, *u);
  ASSERT_OK(view);
  SourcedImage& v = **view;
  EXPECT_TRUE(v.ConfigInfo().Digest.empty());
  auto blob = v.ConfigBlob(ctx());
  ASSERT_OK(blob);
  // Schema 1 has no separate configuration blob, so the view answers with an empty digest and
  // empty bytes rather than an error. Callers must not take empty bytes for a parsable
  // configuration.
  EXPECT_TRUE(blob->empty());
  auto layers = v.LayerInfos();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].Digest.String(), digestOf("base"));
  EXPECT_EQ(layers[2].Digest.String(), digestOf("top"));
  // Schema 1 manifests do not record layer sizes, hence -1 instead of a real length.
  EXPECT_EQ(layers[0].Size, -1);
  EXPECT_TRUE(v.CanChangeLayerCompression("anything"));
  EXPECT_FALSE(v.SupportsEncryption(ctx()));

  EXPECT_FALSE(v.EmbeddedDockerReferenceConflicts(*named("docker.io/library/busybox:1.36")));
  EXPECT_TRUE(v.EmbeddedDockerReferenceConflicts(*named("docker.io/library/busybox:latest")));
  EXPECT_TRUE(v.EmbeddedDockerReferenceConflicts(*named("docker.io/library/busybox")));  // tag "" differs
  EXPECT_TRUE(v.EmbeddedDockerReferenceConflicts(*named("quay.io/other/busybox:1.36")));
  EXPECT_FALSE(v.EmbeddedDockerReferenceConflicts(*named("quay.io/library/busybox:1.36")));  // only the path counts

  // Schema 2 and OCI configurations must list diff IDs, which schema 1 does not carry, so the
  // caller has to supply them for either target. Keeping the format, by an empty option or by
  // naming schema 1, needs none.
  for (std::string_view t : {kSchema2, kOCI})
    EXPECT_TRUE(v.UpdatedImageNeedsLayerDiffIDs(types::ManifestUpdateOptions{.ManifestMIMEType = std::string(t)}));
  EXPECT_FALSE(v.UpdatedImageNeedsLayerDiffIDs(types::ManifestUpdateOptions{}));
  EXPECT_FALSE(v.UpdatedImageNeedsLayerDiffIDs(
      types::ManifestUpdateOptions{.ManifestMIMEType = "application/vnd.docker.distribution.manifest.v1+json"}));

  auto info = v.Inspect(ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->Tag, "1.36");
  EXPECT_EQ(info->DockerVersion, "18.09.7");
  EXPECT_THAT(info->Env, Optional(ElementsAre("A=1")));

  // The OCI configuration comes from the schema 2 form, whose diff IDs are
  // unknown here: one empty text per non-empty layer.
  auto oci = v.OCIConfig(ctx());
  ASSERT_OK(oci);
  ASSERT_TRUE(oci->RootFS.DiffIDs.has_value());
  EXPECT_THAT(*oci->RootFS.DiffIDs, ElementsAre("", ""));
  // History keeps all three entries, the empty one included, while the diff IDs above count only
  // the two that change files.
  EXPECT_EQ(oci->History.size(), 3u);
  EXPECT_THAT(oci->Config.Cmd, ElementsAre("sh"));
  // Everything above, the converted configuration included, was derived from the manifest alone.
  EXPECT_EQ(f.img->GetBlobCalls, 0);
}

// --- OCI views ---

TEST(ImageViewsOCI, ArtifactsAreRefusedImageOperations) {
  struct Case {
    std::string name;
    std::string configType;
    std::string artifactType;
    std::string want;
  };
  // The artifact type is reported when there is one, otherwise the configuration's type. A Docker
  // configuration inside an OCI manifest gets a message of its own but is refused in the same
  // operations.
  const std::vector<Case> cases = {
      {"artifact type named", "application/vnd.oci.empty.v1+json", "application/vnd.example.thing",
       "unsupported image-specific operation on artifact with type \"application/vnd.example.thing\""},
      {"config type named", "application/vnd.example.config", "",
       "unsupported image-specific operation on artifact with type \"application/vnd.example.config\""},
      {"schema 2 config in OCI", "application/vnd.docker.container.image.v1+json", "",
       "invalid mixed OCI image with Docker v2s2 config (\"application/vnd.docker.container.image.v1+json\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string config = "{}";
    f.img->Blobs[digestOf(config)] = config;
    f.img->Manifest = {testing::OCIManifest(config, {LayerOf(kOCIGzipLayer, "l")}, c.configType, c.artifactType),
                       std::string(kOCI)};
    auto u = UnparsedInstance(*f.src, std::nullopt);
    auto view = FromUnparsedImage(ctx(), nullptr, *u);
    // An artifact still gets a view; the refusal comes with each operation that needs an image
    // configuration, so callers must check those results too.
    ASSERT_OK(view);
    EXPECT_THAT((*view)->Inspect(ctx()), ErrorText(c.want));
    auto oci = (*view)->OCIConfig(ctx());
    EXPECT_THAT(oci, ErrorText(c.want));
    // Callers recognise the refusal by its detail.
    ASSERT_FALSE(oci.has_value());
    // The typed detail is present for the mixed Docker case as well, although its message is
    // worded differently.
    EXPECT_NE(oci.error().As<internal::manifest::NonImageArtifactError>(), nullptr);
    // Conversion to each of the Docker formats is refused with the same text, as it would need a
    // real image configuration.
    for (std::string_view t : {kSchema2, std::string_view("application/vnd.docker.distribution.manifest.v1+json"),
                               std::string_view("application/vnd.docker.distribution.manifest.v1+prettyjws")})
      EXPECT_THAT((*view)->UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(t)}),
                  ErrorText(c.want));
    // The blob itself can still be read.
    EXPECT_OK((*view)->ConfigBlob(ctx()));
    auto v = dynamic_cast<View*>(view->get());
    ASSERT_NE(v, nullptr);
    // The layer type is one that OCI images use, so the answer is false because of the
    // configuration's type and not the layer's.
    EXPECT_FALSE(v->CanChangeLayerCompression(kOCIGzipLayer));
  }
}

TEST(ImageViewsOCI, Inspect) {
  Fixture f;
  // The configuration lists no diff IDs while the manifest has one layer. The single LayersData
  // entry expected below therefore has to come from the manifest.
  const std::string config =
      R"({"created":"2021-03-04T05:06:07Z","author":"me","architecture":"arm64","variant":"v8","os":"linux",)"
      R"("docker_version":"24.0","config":{"Env":["X=1"],"Labels":{"k":"v"}},"rootfs":{"type":"layers","diff_ids":[]}})";
  f.img->Blobs[digestOf(config)] = config;
  f.img->Manifest = {testing::OCIManifest(config, {LayerOf(kOCIGzipLayer, "l")}), std::string(kOCI)};
  auto u = UnparsedInstance(*f.src, std::nullopt);
  auto view = FromUnparsedImage(ctx(), nullptr, *u);
  ASSERT_OK(view);
  auto info = (*view)->Inspect(ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "arm64");
  EXPECT_EQ(info->Variant, "v8");
  EXPECT_EQ(info->Author, "me");
  EXPECT_EQ(info->DockerVersion, "24.0");
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_EQ(info->LayersData.size(), 1u);
  EXPECT_EQ(info->LayersData[0].MIMEType, kOCIGzipLayer);
  EXPECT_TRUE((*view)->SupportsEncryption(ctx()));
}

}  // namespace
}  // namespace imgferry::internal::image
