// Edits and conversions of image views (UpdatedImage).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/reference/reference.h"
#include "internal/image/fakes_test.h"
#include "internal/image/image.h"
#include "internal/manifest/manifest.h"
#include "manifest/docker_schema1.h"
#include "manifest/docker_schema2.h"
#include "manifest/oci.h"
#include "pkg/compression/compression.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::image {
namespace {

namespace pm = ::imgferry::manifest;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeDestination;
using testing::FakeImage;
using testing::FakeReference;
using testing::LayerOf;
using testing::Step;
using testing::V1Entry;
using testutil::ErrorIs;
using testutil::ErrorText;

// Conversions pair these types one to one: rootfs.diff.tar.gzip with layer.v1.tar+gzip,
// rootfs.diff.tar with layer.v1.tar, and the foreign types with the nondistributable ones. The two
// zstd types have no Docker counterpart, so a layer of that kind reaches schema 2 only if the edit
// recompresses or decompresses it.
constexpr std::string_view kGzipLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr std::string_view kPlainLayer = "application/vnd.docker.image.rootfs.diff.tar";
constexpr std::string_view kForeignLayer = "application/vnd.docker.image.rootfs.foreign.diff.tar";
constexpr std::string_view kForeignGzipLayer = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
constexpr std::string_view kOCILayer = "application/vnd.oci.image.layer.v1.tar";
constexpr std::string_view kOCIGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
constexpr std::string_view kOCIZstdLayer = "application/vnd.oci.image.layer.v1.tar+zstd";
constexpr std::string_view kOCINondist = "application/vnd.oci.image.layer.nondistributable.v1.tar";
constexpr std::string_view kOCINondistGzip = "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
constexpr std::string_view kOCINondistZstd = "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd";
// Schema 1 has an unsigned and a signed type. Both are accepted as a target, but the manifests
// produced here come out as the signed one whichever was asked for.
constexpr std::string_view kSchema1 = "application/vnd.docker.distribution.manifest.v1+json";
constexpr std::string_view kSchema1Signed = "application/vnd.docker.distribution.manifest.v1+prettyjws";
constexpr std::string_view kSchema2 = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kSchema2Config = "application/vnd.docker.container.image.v1+json";
constexpr std::string_view kOCI = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kOCIConfig = "application/vnd.oci.image.config.v1+json";

// The context is built on the first call and lives until the program ends, so the reference can be
// handed to calls and views without thought for its lifetime.
const Context& ctx() {
  static const Context c = Context::Background();
  return c;
}

// Gives the digest with its algorithm prefix, as manifests store it. hexOf gives the bare hex,
// which is the form schema 1 uses for its v1 IDs.
std::string digestOf(std::string_view s) { return digest::Digest::FromBytes(s).String(); }
std::string hexOf(std::string_view s) { return std::string(digest::Digest::FromBytes(s).Encoded()); }

// The argument has to be a reference that parses, because the result is dereferenced after the
// check. Short names are fine: "x/y:z" is normalised while parsing.
std::shared_ptr<const docker::reference::Named> named(std::string_view s) {
  auto n = docker::reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(n.has_value()) << s;
  return *n;
}

// A parsed view over a fake source holding one image.
struct Fixture {
  // Runs after the member initialisers, so img and ref already exist. The source reads through the
  // shared img, which is why view() can install a manifest after the source has been opened.
  Fixture() { src = std::move(*ref->NewImageSource(ctx(), nullptr)); }

  // The order matters: the manifest has to be in the fake image before the unparsed instance reads
  // it from the source. The returned reference points into this fixture, so it ends with the
  // fixture or with the next call that builds a view.
  SourcedImage& view(types::RawManifest m) {
    img->Manifest = std::move(m);
    unparsed = UnparsedInstance(*src, std::nullopt);
    auto v = SourcedFromUnparsedImage(ctx(), nullptr, *unparsed);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
    parsed = std::move(*v);
    return *parsed;
  }
  // Stores the configuration under its own digest, so that conversions which read it can fetch it
  // from the source. The layers get no blobs: the conversions tested here work from descriptors
  // alone.
  SourcedImage& schema2(const std::string& config, const std::vector<testing::Layer>& layers) {
    img->Blobs[digestOf(config)] = config;
    return view({testing::Schema2Manifest(config, layers), std::string(kSchema2)});
  }
  SourcedImage& oci(const std::string& config, const std::vector<testing::Layer>& layers,
                    std::string_view configType = kOCIConfig) {
    img->Blobs[digestOf(config)] = config;
    return view({testing::OCIManifest(config, layers, configType), std::string(kOCI)});
  }
  // Schema 1 has no separate configuration blob, so nothing is added to Blobs. Entries are given
  // oldest first, the reverse of how the manifest lists them.
  SourcedImage& schema1(const std::vector<V1Entry>& entries) {
    return view({testing::Schema1Manifest(entries), std::string(kSchema1)});
  }

  // Declaration order is also construction order: ref needs img, and src is opened from ref.
  // Destruction runs backwards, so the parsed view goes first and the source outlives both objects
  // made from it.
  std::shared_ptr<FakeImage> img = std::make_shared<FakeImage>();
  std::shared_ptr<FakeReference> ref = std::make_shared<FakeReference>(img);
  std::unique_ptr<private_::ImageSource> src;
  std::unique_ptr<private_::UnparsedImage> unparsed;
  std::unique_ptr<SourcedImage> parsed;
};

// The seed only determines the digest, so a test can predict the outcome with digestOf(seed). The
// size is independent of the seed's length.
types::BlobInfo edit(std::string_view seed, int64_t size = 7) {
  return types::BlobInfo{.Digest = digest::Digest::FromBytes(seed), .Size = size};
}

// A function that returns a value cannot use ASSERT, so a failure is recorded and an empty string
// returned. The caller's next parse or comparison then fails too, instead of reading an error
// result.
std::string manifestOf(types::Image& img) {
  auto m = img.Manifest(ctx());
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? m->Bytes : std::string();
}

// Validates a document with oci-image-tool (type "manifest" or "config").
void expectValidOCI(const std::string& doc, const std::string& type) {
  // The tool validates a file by path, so the document is written out first. Its exit status
  // decides, and the document is printed on failure because its digests and sizes are generated.
  testutil::TempDir dir;
  auto path = dir.path() / (type + ".json");
  testutil::WriteFile(path, doc);
  auto r = testutil::Run({"oci-image-tool", "validate", "--type", type, path.string()});
  EXPECT_EQ(r.status, 0) << type << ": " << doc << "\n" << r.out << r.err;
}

// Callers test this after their other assertions. GTEST_SKIP returns from the test, so asking
// earlier would lose those checks on machines without the tool.
bool haveOCIImageTool() { return testutil::HaveProgram("oci-image-tool"); }

// --- The conversion tables ---

TEST(ImageViewsUpdate, UnsupportedConversions) {
  struct Case {
    std::string name;
    std::string format;  // of the view
    std::string target;
  };
  // The first two cases show that naming a view's own type is an error for schema 2 and OCI. To
  // edit without converting, leave ManifestMIMEType empty, as EditsWithoutConversion does.
  const std::vector<Case> cases = {
      {"schema 2 to itself", "schema2", std::string(kSchema2)},
      {"OCI to itself", "oci", std::string(kOCI)},
      {"schema 2 to a list", "schema2", "application/vnd.docker.distribution.manifest.list.v2+json"},
      {"OCI to an index", "oci", "application/vnd.oci.image.index.v1+json"},
      {"schema 1 to an index", "schema1", "application/vnd.oci.image.index.v1+json"},
      {"schema 1 to something else", "schema1", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string config = testing::Schema2Config({{"a"}});
    // All three helpers return a SourcedImage&, so the conditional yields a reference to the view
    // held by f, not a copy. The fixture is created anew for each case and outlives v.
    SourcedImage& v = c.format == "schema2" ? f.schema2(config, {LayerOf(kGzipLayer, "a")})
                      : c.format == "oci"   ? f.oci(config, {LayerOf(kOCIGzipLayer, "a")})
                                            : f.schema1({{"a", false, "a"}});
    auto got = v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = c.target});
    EXPECT_THAT(got, ErrorText("Unsupported conversion type: " + c.target));
    EXPECT_THAT(got, ErrorIs(ErrorKind::Unsupported));
  }
}

TEST(ImageViewsUpdate, Schema1TypesAreNoConversionForSchema1) {
  // Unlike the other formats, schema 1 takes its own types as a target and treats the call as a
  // plain edit.
  for (std::string_view t : {kSchema1, kSchema1Signed}) {
    SCOPED_TRACE(t);
    Fixture f;
    SourcedImage& v = f.schema1({{"a", false, "a"}, {"b", false, "b"}});
    types::ManifestUpdateOptions options{.LayerInfos = std::vector<types::BlobInfo>{edit("new-a"), edit("new-b")},
                                         .EmbeddedDockerReference = named("quay.io/ns/renamed:v2"),
                                         .ManifestMIMEType = std::string(t)};
    auto updated = v.UpdatedImage(ctx(), options);
    ASSERT_OK(updated);
    auto m = (*updated)->Manifest(ctx());
    ASSERT_OK(m);
    // Asking for the unsigned type still gives the signed one, because the edited manifest is
    // signed again when it is serialised.
    EXPECT_EQ(m->MIMEType, kSchema1Signed);
    auto parsed = pm::Schema1FromManifest(m->Bytes);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->Name, "ns/renamed");
    EXPECT_EQ(parsed->Tag, "v2");
    ASSERT_EQ(parsed->FSLayers.size(), 2u);
    // Edits are passed oldest first while fsLayers runs newest first, so edit 0 (new-a) ends up at
    // index 1 and edit 1 (new-b) at index 0.
    EXPECT_EQ(parsed->FSLayers[0].BlobSum, digestOf("new-b"));
    EXPECT_EQ(parsed->FSLayers[1].BlobSum, digestOf("new-a"));
    // The view it was made from is unchanged.
    EXPECT_EQ(v.LayerInfos()[0].Digest.String(), digestOf("a"));
    // Guards against the rename to ns/renamed:v2 leaking back into the view that was edited.
    EXPECT_FALSE(v.EmbeddedDockerReferenceConflicts(*named("library/busybox:latest")));
  }
}

TEST(ImageViewsUpdate, EditsWithoutConversion) {
  Fixture f;
  SourcedImage& v = f.schema2(testing::Schema2Config({{"a"}}), {LayerOf(kGzipLayer, "a")});
  types::BlobInfo e = edit("plain");
  // The operation, not the blob, decides the new media type: decompressing turns the gzip layer
  // type into the plain tar type. Without it the edit would keep the old type next to the new
  // digest.
  e.CompressionOperation = types::DecompressLayer;
  // Schema 2 has no field for a name, yet passing an embedded reference is not an error, so
  // callers can set it without looking at the format first.
  auto updated = v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.LayerInfos = std::vector<types::BlobInfo>{e},
                                                                    .EmbeddedDockerReference = named("x/y:z")});
  ASSERT_OK(updated);
  auto layers = (*updated)->LayerInfos();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].Digest.String(), digestOf("plain"));
  EXPECT_EQ(layers[0].MediaType, kPlainLayer);
  EXPECT_EQ(v.LayerInfos()[0].MediaType, kGzipLayer);

  // Errors of the layer update come back as they are.
  EXPECT_THAT(v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.LayerInfos = std::vector<types::BlobInfo>{}}),
              ErrorText("Error preparing updated manifest: layer count changed from 1 to 0"));
}

TEST(ImageViewsUpdate, MemoryImage) {
  Fixture f;
  SourcedImage& v = f.schema2(testing::Schema2Config({{"a"}}), {LayerOf(kGzipLayer, "a")});
  // With no options set the result is an unchanged copy held in memory, whose manifest has to
  // match the source's byte for byte. A re-serialised one could get a different digest.
  auto updated = v.UpdatedImage(ctx(), types::ManifestUpdateOptions{});
  ASSERT_OK(updated);
  types::Image& m = **updated;
  // An edited image exists nowhere but in memory. It therefore has no reference, reports -1 for
  // its size, and refuses to give signatures, since those would belong to the manifest before the
  // edit.
  EXPECT_EQ(m.Reference(), nullptr);
  auto size = m.Size();
  ASSERT_OK(size);
  EXPECT_EQ(*size, -1);
  EXPECT_THAT(m.Signatures(ctx()),
              ErrorText("Internal error: Image.Signatures() is not supported for images modified in memory"));
  auto lic = m.LayerInfosForCopy(ctx());
  ASSERT_OK(lic);
  // Success with no value means there is no replacement list and the caller should use LayerInfos.
  // It is not an error and not an empty list.
  EXPECT_FALSE(lic->has_value());
  EXPECT_EQ(manifestOf(m), v.ManifestBlob());
  // UpdatedImage returns the public interface, while CanChangeLayerCompression belongs to View.
  // The assertion stops the test before the next line could dereference a null cast.
  ASSERT_NE(dynamic_cast<View*>(&m), nullptr);
  EXPECT_TRUE(dynamic_cast<View*>(&m)->CanChangeLayerCompression(kGzipLayer));
  // Edits of edits work too.
  auto again = m.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kOCI)});
  ASSERT_OK(again);
  auto raw = (*again)->Manifest(ctx());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->MIMEType, kOCI);
}

// --- Schema 2 to schema 1 ---

// The v1 IDs of a schema 1 manifest, oldest first.
std::vector<std::string> v1IDs(const pm::Schema1& m) {
  std::vector<std::string> ids;
  for (auto it = m.ExtractedV1Compatibility.rbegin(); it != m.ExtractedV1Compatibility.rend(); ++it)
    ids.push_back(it->ID);
  return ids;
}

TEST(ImageViewsSchema2ToSchema1, EmptyLayersAreWrittenOnce) {
  const std::string empty(GzippedEmptyLayerDigest);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> wantBlobSums;  // oldest first; "E" is the empty layer, else the edit's seed
  };
  // The flag marks a history entry that has no layer in schema 2. Take the first case: the steps
  // a, env, b over two layers become three fsLayers, which the manifest lists as new-b, empty,
  // new-a.
  const std::vector<Case> cases = {
      {"one empty entry", {{"add a"}, {"env", true}, {"add b"}}, {"new-a", "E", "new-b"}},
      {"two empty entries", {{"env", true}, {"add a"}, {"label", true}, {"add b"}}, {"E", "new-a", "E", "new-b"}},
      {"newest entry empty", {{"add a"}, {"add b"}, {"cmd", true}}, {"new-a", "new-b", "E"}},
  };
  for (const auto& c : cases) {
    for (std::string_view target : {kSchema1Signed, kSchema1}) {
      SCOPED_TRACE(c.name + " to " + std::string(target));
      Fixture f;
      const std::string config = testing::Schema2Config(c.steps);
      SourcedImage& v = f.schema2(config, {LayerOf(kGzipLayer, "a"), LayerOf(kGzipLayer, "b")});
      FakeDestination dest(named("example.com/ns/repo:v1"));
      types::ManifestUpdateOptions options;
      options.ManifestMIMEType = std::string(target);
      // One edit per schema 2 layer, not per history entry. The empty entries are added by the
      // conversion, so two edits are right even where four fsLayers result.
      options.LayerInfos = std::vector<types::BlobInfo>{edit("new-a"), edit("new-b")};
      // The conversion uploads the empty layer itself and takes the name and tag from this
      // destination. The pointer is borrowed, so dest has to live through the call.
      options.InformationOnly.Destination = &dest;
      auto updated = v.UpdatedImage(ctx(), options);
      ASSERT_OK(updated);

      // The second case has two empty entries and still expects a single upload, because both
      // refer to the same blob.
      EXPECT_EQ(dest.PutBlobCalls, 1);
      ASSERT_EQ(dest.PutBlobInputs.size(), 1u);
      EXPECT_EQ(dest.PutBlobInputs[0].Digest.String(), empty);
      EXPECT_EQ(dest.PutBlobInputs[0].Size, 32);
      EXPECT_FALSE(dest.LastIsConfig);
      EXPECT_EQ(dest.Blobs[empty], GzippedEmptyLayer());

      auto raw = (*updated)->Manifest(ctx());
      ASSERT_OK(raw);
      EXPECT_EQ(raw->MIMEType, kSchema1Signed);
      // Signed with a fresh key each time it is serialised: the view keeps
      // the first bytes.
      EXPECT_EQ(manifestOf(**updated), raw->Bytes);
      EXPECT_EQ(pm::GuessMIMEType(raw->Bytes), kSchema1Signed);

      // Parsing checks the ID chain (each parent is the next older ID).
      auto parsed = pm::Schema1FromManifest(raw->Bytes);
      ASSERT_OK(parsed);
      EXPECT_EQ(parsed->Name, "ns/repo");
      EXPECT_EQ(parsed->Tag, "v1");
      EXPECT_EQ(parsed->Architecture, "amd64");
      ASSERT_EQ(parsed->FSLayers.size(), c.wantBlobSums.size());
      for (size_t i = 0; i < c.wantBlobSums.size(); i++) {
        // The two branches differ in kind, so the conditional makes a temporary string. Binding it
        // to a const reference keeps it alive to the end of the loop body.
        const std::string& want = c.wantBlobSums[i] == "E" ? empty : digestOf(c.wantBlobSums[i]);
        // The index is mirrored because the expectations run oldest first. With three entries, i =
        // 0 checks fsLayers[2] and i = 2 checks fsLayers[0].
        EXPECT_EQ(parsed->FSLayers[c.wantBlobSums.size() - 1 - i].BlobSum, want) << i;
        EXPECT_EQ(parsed->ExtractedV1Compatibility[c.wantBlobSums.size() - 1 - i].ThrowAway, c.wantBlobSums[i] == "E")
            << i;
      }
      // The oldest ID comes from the original (not the edited) blob digest.
      std::string firstBlob = c.wantBlobSums[0] == "E" ? empty : digestOf("a");
      // Drops the seven characters of "sha256:", since IDs are hashed from the bare hex.
      std::string firstHex = firstBlob.substr(7);
      // An ID is the hash of the blob's hex, a space and the parent's ID. The oldest entry has no
      // parent, so its text ends with the space, and leaving that out would change every later ID
      // in the chain.
      EXPECT_EQ(v1IDs(*parsed)[0], hexOf(firstHex + " "));
      // The newest entry carries the configuration without schema 2's
      // members, with its own ID.
      const std::string& top = parsed->History[0].V1Compatibility;
      EXPECT_THAT(top, HasSubstr("\"docker_version\":\"20.10.1\""));
      EXPECT_THAT(top, ::testing::Not(HasSubstr("rootfs")));
      EXPECT_THAT(top, ::testing::Not(HasSubstr("\"history\"")));
      EXPECT_EQ(parsed->ExtractedV1Compatibility[0].ThrowAway, c.steps.back().Empty);
      std::vector<std::string> ids = v1IDs(*parsed);
      std::string topBlob = parsed->FSLayers[0].BlobSum;
      // The top ID was computed from the original blob digest as well.
      std::string topOriginal = c.wantBlobSums.back() == "E" ? empty : digestOf("b");
      // The top ID also hashes the whole schema 2 configuration after the parent ID, which makes
      // it depend on the image's settings and not just its layers. The parent is the second newest
      // ID, at ids[size - 2]; the shortest case has three entries, so it exists.
      EXPECT_EQ(ids.back(), hexOf(topOriginal.substr(7) + " " + ids[ids.size() - 2] + " " + config));
      // Older entries hold the history's command.
      EXPECT_THAT(parsed->ExtractedV1Compatibility.back().ContainerConfig.Cmd.value_or(std::vector<std::string>{}),
                  ElementsAre(c.steps[0].CreatedBy));

      // The view it came from is unchanged.
      EXPECT_EQ(v.LayerInfos()[0].Digest.String(), digestOf("a"));
    }
  }
}

TEST(ImageViewsSchema2ToSchema1, WithoutEmptyLayersNothingIsWritten) {
  Fixture f;
  SourcedImage& v = f.schema2(testing::Schema2Config({{"a"}, {"b"}}), {LayerOf(kGzipLayer, "a"), LayerOf(kGzipLayer, "b")});
  // This destination has no reference at all, so the conversion has to cope with a null one when
  // it looks for a name and tag.
  FakeDestination dest(nullptr);
  types::ManifestUpdateOptions options{.ManifestMIMEType = std::string(kSchema1Signed)};
  options.InformationOnly.Destination = &dest;
  auto updated = v.UpdatedImage(ctx(), options);
  ASSERT_OK(updated);
  // The upload happens only when the history contains an empty entry. An image without one must
  // not leave an unneeded blob at the destination.
  EXPECT_EQ(dest.PutBlobCalls, 0);
  auto parsed = pm::Schema1FromManifest(manifestOf(**updated));
  ASSERT_OK(parsed);
  // A destination without a name gives an empty name and tag.
  EXPECT_EQ(parsed->Name, "");
  EXPECT_EQ(parsed->Tag, "");
  EXPECT_EQ(parsed->FSLayers[0].BlobSum, digestOf("b"));
}

TEST(ImageViewsSchema2ToSchema1, Failures) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int layers;
    int edits;  // -1: no LayerInfos
    std::string destFailure;  // "put" or "digest"
    std::string want;         // empty: success
  };
  // History drives the conversion: a non-empty entry takes the next layer. Three such entries over
  // two layers fail, while one entry over two layers succeeds and gives a single fsLayer. An empty
  // history fails because there would be no entry to carry the configuration.
  const std::vector<Case> cases = {
      {"more non-empty entries than layers", {{"a"}, {"b"}, {"c"}}, 2, -1, "",
       "Invalid image configuration, needs more than the 2 distributed layers"},
      {"fewer non-empty entries than layers", {{"a"}}, 2, -1, "", ""},
      {"no history", {}, 1, -1, "",
       "Cannot convert an image with 0 history entries to application/vnd.docker.distribution.manifest.v1+prettyjws"},
      {"edit count", {{"a"}}, 2, 1, "", "Error converting image: layer edits for 1 layers vs 2 existing layers"},
      {"upload fails", {{"a"}, {"e", true}}, 1, -1, "put", "uploading empty layer: disk full"},
      {"upload reports another digest", {{"a"}, {"e", true}}, 1, -1, "digest",
       "Internal error: Uploaded empty layer has digest \"" + digestOf("elsewhere") + "\" instead of " +
           std::string(GzippedEmptyLayerDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<testing::Layer> layers;
    std::vector<types::BlobInfo> edits;
    for (int i = 0; i < c.layers; i++) layers.push_back(LayerOf(kGzipLayer, "layer" + std::to_string(i)));
    // With edits at -1 this loop does not run, and the check further down leaves LayerInfos unset.
    // That differs from 0, which would pass an empty list and count as zero edits.
    for (int i = 0; i < c.edits; i++) edits.push_back(edit("edit" + std::to_string(i)));
    SourcedImage& v = f.schema2(testing::Schema2Config(c.steps), layers);
    FakeDestination dest(named("example.com/repo:tag"));
    if (c.destFailure == "put") dest.PutBlobError = Error("disk full", ErrorKind::IO);
    // Makes the destination claim a digest other than that of the bytes it was given. The manifest
    // would name the known digest, so the conversion has to stop instead of referring to a blob
    // stored under another one.
    if (c.destFailure == "digest") dest.ReportedDigest = digest::Digest::FromBytes("elsewhere");
    types::ManifestUpdateOptions options{.ManifestMIMEType = std::string(kSchema1Signed)};
    if (c.edits >= 0) options.LayerInfos = edits;
    options.InformationOnly.Destination = &dest;
    auto got = v.UpdatedImage(ctx(), options);
    if (c.want.empty()) {
      ASSERT_OK(got);
      auto parsed = pm::Schema1FromManifest(manifestOf(**got));
      ASSERT_OK(parsed);
      // One fsLayer per history entry: the case that succeeds has one step and two layers, so the
      // second layer does not appear in the result.
      EXPECT_EQ(parsed->FSLayers.size(), c.steps.size());
    } else {
      EXPECT_THAT(got, ErrorText(c.want));
    }
    // Adding "uploading empty layer" to the message must keep the error's kind, so callers can
    // still tell an I/O failure from a bad image.
    if (c.destFailure == "put") {
      EXPECT_THAT(got, ErrorIs(ErrorKind::IO));
    }
  }
}

TEST(ImageViewsSchema2ToSchema1, ConfigurationErrorsComeBackUnchanged) {
  Fixture f;
  // The manifest promises a configuration the source does not have.
  f.img->Manifest = {testing::Schema2Manifest("{\"missing\":1}", {LayerOf(kGzipLayer, "a")}), std::string(kSchema2)};
  // The view is built by hand because Fixture::schema2 would store the configuration, and this
  // test needs it to be absent.
  auto u = UnparsedInstance(*f.src, std::nullopt);
  auto v = FromUnparsedImage(ctx(), nullptr, *u);
  // Creating the view succeeds even though the configuration is missing: it is not read until the
  // conversion asks for it. The error then comes back without any prefix.
  ASSERT_OK(v);
  EXPECT_THAT((*v)->UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kSchema1)}),
              ErrorText("fake blob " + digestOf("{\"missing\":1}") + " not found"));
}

// --- Schema 1 to schema 2 and OCI ---

const std::vector<V1Entry> kThrowawayHistory = {
    {"base", false, "ADD base"}, {"ignored", true, "ENV A=1"}, {"top", false, "RUN make"}};

TEST(ImageViewsSchema1ToSchema2, ThrowawayEntriesGetNoLayer) {
  Fixture f;
  SourcedImage& v = f.schema1(kThrowawayHistory);
  types::ManifestUpdateOptions options{.ManifestMIMEType = std::string(kSchema2)};
  // These lists have one element per fsLayer, throwaway entries included, and are matched by
  // index. Index 1 is dropped, leaving sizes 10 and 12. Only the sizes are used, as schema 1
  // records none: the digests stay those of the manifest, "base" and "top", not u0 and u2.
  options.InformationOnly.LayerInfos = {edit("u0", 10), edit("u1", 11), edit("u2", 12)};
  options.InformationOnly.LayerDiffIDs = {digest::Digest::FromBytes("d0"), digest::Digest::FromBytes("d1"),
                                          digest::Digest::FromBytes("d2")};
  auto updated = v.UpdatedImage(ctx(), options);
  ASSERT_OK(updated);
  types::Image& m = **updated;
  auto raw = m.Manifest(ctx());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->MIMEType, kSchema2);
  auto parsed = pm::Schema2FromManifest(raw->Bytes);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->SchemaVersion, 2);
  ASSERT_EQ(parsed->LayersDescriptors.size(), 2u);
  EXPECT_EQ(parsed->LayersDescriptors[0].Digest, digestOf("base"));
  EXPECT_EQ(parsed->LayersDescriptors[0].Size, 10);
  EXPECT_EQ(parsed->LayersDescriptors[1].Digest, digestOf("top"));
  EXPECT_EQ(parsed->LayersDescriptors[1].Size, 12);
  EXPECT_EQ(parsed->LayersDescriptors[1].MediaType, kGzipLayer);

  auto config = m.ConfigBlob(ctx());
  ASSERT_OK(config);
  // The configuration is generated during the conversion, so its descriptor has to be computed
  // from the same bytes that ConfigBlob returns. Otherwise a reader would reject the blob.
  EXPECT_EQ(m.ConfigInfo().Digest.String(), digestOf(*config));
  EXPECT_EQ(m.ConfigInfo().Size, static_cast<int64_t>(config->size()));
  EXPECT_EQ(m.ConfigInfo().MediaType, kSchema2Config);
  auto image = pm::Schema2ImageFromJSON(*config);
  ASSERT_OK(image);
  ASSERT_TRUE(image->RootFS.has_value());
  EXPECT_THAT(image->RootFS->DiffIDs, ElementsAre(digestOf("d0"), digestOf("d2")));
  // History keeps all three entries although only two layers remain. The middle one is marked
  // empty, so the count of non-empty entries still equals the count of diff IDs, d0 and d2.
  ASSERT_EQ(image->History.size(), 3u);
  EXPECT_EQ(image->History[0].CreatedBy, "/bin/sh -c ADD base");
  EXPECT_TRUE(image->History[1].EmptyLayer);
  EXPECT_EQ(image->Architecture, "amd64");
  // Everything needed is in the schema 1 manifest and the options, so no blob is read from the
  // source.
  EXPECT_EQ(f.img->GetBlobCalls, 0);
}

TEST(ImageViewsSchema1ToSchema2, LayerEditsOfThrowawayEntriesAreDropped) {
  Fixture f;
  SourcedImage& v = f.schema1(kThrowawayHistory);
  // No sizes or diff IDs are given here, and the conversion still succeeds. Empty InformationOnly
  // lists count as not supplied; only a non-empty list of the wrong length is refused.
  types::ManifestUpdateOptions options{
      .LayerInfos = std::vector<types::BlobInfo>{edit("e0"), edit("e1"), edit("e2")},
      .ManifestMIMEType = std::string(kSchema2)};
  auto updated = v.UpdatedImage(ctx(), options);
  ASSERT_OK(updated);
  auto layers = (*updated)->LayerInfos();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].Digest.String(), digestOf("e0"));
  EXPECT_EQ(layers[1].Digest.String(), digestOf("e2"));
  EXPECT_EQ(options.LayerInfos->size(), 3u);  // the caller's options are not touched
}

TEST(ImageViewsSchema1ToSchema2, Failures) {
  struct Case {
    std::string name;
    types::ManifestUpdateOptions options;
    std::string want;
  };
  // The first case passes two blobs for a history with two real layers and is still refused,
  // because the count must match the three fsLayers before throwaway entries are removed. With
  // fewer elements the indexes could no longer be matched to entries.
  std::vector<Case> cases = {
      {"uploaded count", {}, "Internal error: uploaded 2 blobs, but schema1 manifest has 3 fsLayers"},
      {"diff ID count", {}, "Internal error: collected 1 DiffID values, but schema1 manifest has 3 fsLayers"},
      {"edit count", {}, "Error converting image: layer edits for 1 layers vs 3 existing layers"},
  };
  cases[0].options.InformationOnly.LayerInfos = {edit("a"), edit("b")};
  cases[1].options.InformationOnly.LayerDiffIDs = {digest::Digest::FromBytes("d")};
  cases[2].options.LayerInfos = std::vector<types::BlobInfo>{edit("a")};
  for (auto& c : cases) {
    // Both targets must report the same message, so a caller sees no difference between the two
    // conversions.
    for (std::string_view target : {kSchema2, kOCI}) {
      SCOPED_TRACE(c.name + " to " + std::string(target));
      Fixture f;
      SourcedImage& v = f.schema1(kThrowawayHistory);
      // The options are shared by both rounds of the inner loop, so the target is overwritten each
      // time. This is why the outer loop variable is not const.
      c.options.ManifestMIMEType = std::string(target);
      EXPECT_THAT(v.UpdatedImage(ctx(), c.options), ErrorText(c.want));
    }
  }
}

TEST(ImageViewsSchema1ToOCI, ProducesValidOCIDocuments) {
  Fixture f;
  SourcedImage& v = f.schema1(kThrowawayHistory);
  types::ManifestUpdateOptions options{.ManifestMIMEType = std::string(kOCI)};
  // One diff ID per fsLayer again. The one for the ignored entry is left out of the configuration,
  // which is then checked to hold just d0 and d2.
  options.InformationOnly.LayerDiffIDs = {digest::Digest::FromBytes("d0"), digest::Digest::FromBytes("d1"),
                                          digest::Digest::FromBytes("d2")};
  auto updated = v.UpdatedImage(ctx(), options);
  ASSERT_OK(updated);
  types::Image& m = **updated;
  auto raw = m.Manifest(ctx());
  ASSERT_OK(raw);
  EXPECT_EQ(raw->MIMEType, kOCI);
  auto parsed = pm::OCI1FromManifest(raw->Bytes);
  ASSERT_OK(parsed);
  ASSERT_EQ(parsed->Layers.size(), 2u);
  EXPECT_EQ(parsed->Layers[0].MediaType, kOCIGzipLayer);
  EXPECT_EQ(parsed->Config.MediaType, kOCIConfig);
  auto config = m.ConfigBlob(ctx());
  ASSERT_OK(config);
  EXPECT_EQ(parsed->Config.Digest, digestOf(*config));
  auto oci = m.OCIConfig(ctx());
  ASSERT_OK(oci);
  EXPECT_THAT(oci->RootFS.DiffIDs.value_or(std::vector<std::string>{}), ElementsAre(digestOf("d0"), digestOf("d2")));
  EXPECT_TRUE(m.SupportsEncryption(ctx()));

  // The OCI view has no source; converting it on to schema 2 keeps the
  // configuration it holds.
  auto s2 = m.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kSchema2)});
  ASSERT_OK(s2);
  auto s2config = (*s2)->ConfigBlob(ctx());
  ASSERT_OK(s2config);
  // Going from OCI to schema 2 passes the configuration through byte for byte. Only the media type
  // in its descriptor changes, so its digest stays the same.
  EXPECT_EQ(*s2config, *config);

  if (!haveOCIImageTool()) GTEST_SKIP() << "oci-image-tool is not installed";
  expectValidOCI(raw->Bytes, "manifest");
  expectValidOCI(*config, "config");
}

// --- Schema 2 to OCI ---

TEST(ImageViewsSchema2ToOCI, NewConfigurationAndLayerTypes) {
  Fixture f;
  // Members the OCI configuration does not model are dropped.
  const std::string config = testing::Schema2Config({{"a"}, {"b"}, {"c"}, {"d"}});
  std::vector<testing::Layer> layers = {LayerOf(kGzipLayer, "a"), LayerOf(kPlainLayer, "b"),
                                        LayerOf(kForeignLayer, "c"), LayerOf(kForeignGzipLayer, "d")};
  // The blob is stored here directly because the manifest is altered before parsing, which
  // Fixture::schema2 leaves no room for.
  f.img->Blobs[digestOf(config)] = config;
  json::Value doc = json::Parse(testing::Schema2Manifest(config, layers)).value();
  // Foreign layers are fetched from their URLs rather than from the registry, so a conversion that
  // lost this list would leave the layer without a place to get it from.
  doc["layers"][2]["urls"] = json::Value::array({"https://example.com/c"});
  SourcedImage& v = f.view({json::Marshal(doc), std::string(kSchema2)});

  auto updated = v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kOCI)});
  ASSERT_OK(updated);
  types::Image& m = **updated;
  auto raw = m.Manifest(ctx());
  ASSERT_OK(raw);
  auto parsed = pm::OCI1FromManifest(raw->Bytes);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->SchemaVersion, 2);
  EXPECT_EQ(parsed->MediaType, kOCI);
  ASSERT_EQ(parsed->Layers.size(), 4u);
  EXPECT_EQ(parsed->Layers[0].MediaType, kOCIGzipLayer);
  EXPECT_EQ(parsed->Layers[1].MediaType, kOCILayer);
  EXPECT_EQ(parsed->Layers[2].MediaType, kOCINondist);
  EXPECT_THAT(parsed->Layers[2].URLs, ElementsAre("https://example.com/c"));
  EXPECT_EQ(parsed->Layers[3].MediaType, kOCINondistGzip);
  EXPECT_EQ(parsed->Layers[3].Digest, digestOf("d"));
  EXPECT_EQ(parsed->Layers[3].Size, 100);

  // A new configuration with a new digest.
  EXPECT_NE(m.ConfigInfo().Digest, v.ConfigInfo().Digest);
  EXPECT_EQ(m.ConfigInfo().MediaType, kOCIConfig);
  auto newConfig = m.ConfigBlob(ctx());
  ASSERT_OK(newConfig);
  EXPECT_EQ(m.ConfigInfo().Digest.String(), digestOf(*newConfig));
  EXPECT_EQ(m.ConfigInfo().Size, static_cast<int64_t>(newConfig->size()));
  EXPECT_THAT(*newConfig, ::testing::Not(HasSubstr("docker_version")));
  // The bare word also catches longer member names that contain it, such as container_config.
  EXPECT_THAT(*newConfig, ::testing::Not(HasSubstr("container")));
  EXPECT_THAT(*newConfig, HasSubstr("\"diff_ids\""));
  auto info = m.Inspect(ctx());
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "amd64");
  // The source's configuration is read once, for the conversion. ConfigBlob and Inspect on the
  // result are then answered from the new configuration in memory, which the source does not have.
  EXPECT_EQ(f.img->GetBlobCalls, 1);

  if (!haveOCIImageTool()) GTEST_SKIP() << "oci-image-tool is not installed";
  expectValidOCI(raw->Bytes, "manifest");
  expectValidOCI(*newConfig, "config");
}

TEST(ImageViewsSchema2ToOCI, NonLayerTypesAreRefused) {
  Fixture f;
  // The schema 2 parser accepts any of its media types for a layer.
  SourcedImage& v = f.schema2(testing::Schema2Config({{"a"}}), {LayerOf(kSchema2Config, "a")});
  EXPECT_THAT(v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kOCI)}),
              ErrorText("Unknown media type during manifest conversion: \"application/vnd.docker.container.image.v1+json\""));
}

// --- OCI to schema 2 and schema 1 ---

TEST(ImageViewsOCIToSchema2, ConfigurationIsKept) {
  Fixture f;
  const std::string config = testing::Schema2Config({{"a"}, {"b"}, {"c"}, {"d"}});
  SourcedImage& v = f.oci(config, {LayerOf(kOCIGzipLayer, "a"), LayerOf(kOCILayer, "b"), LayerOf(kOCINondist, "c"),
                                   LayerOf(kOCINondistGzip, "d")});
  auto updated = v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.ManifestMIMEType = std::string(kSchema2)});
  ASSERT_OK(updated);
  types::Image& m = **updated;
  // Unlike schema 2 to OCI, this direction does not rewrite the configuration, so digest and size
  // have to be those of the source view while the media type changes.
  EXPECT_EQ(m.ConfigInfo().Digest, v.ConfigInfo().Digest);
  EXPECT_EQ(m.ConfigInfo().Size, v.ConfigInfo().Size);
  EXPECT_EQ(m.ConfigInfo().MediaType, kSchema2Config);
  auto parsed = pm::Schema2FromManifest(manifestOf(m));
  ASSERT_OK(parsed);
  ASSERT_EQ(parsed->LayersDescriptors.size(), 4u);
  EXPECT_EQ(parsed->LayersDescriptors[0].MediaType, kGzipLayer);
  EXPECT_EQ(parsed->LayersDescriptors[1].MediaType, kPlainLayer);
  EXPECT_EQ(parsed->LayersDescriptors[2].MediaType, kForeignLayer);
  EXPECT_EQ(parsed->LayersDescriptors[3].MediaType, kForeignGzipLayer);
  // The unchanged configuration is fetched from the source and verified.
  EXPECT_EQ(f.img->GetBlobCalls, 0);
  // The first read happens here and not during the conversion, so the converted view still depends
  // on the original source being open.
  auto blob = m.ConfigBlob(ctx());
  ASSERT_OK(blob);
  EXPECT_EQ(*blob, config);
  EXPECT_EQ(f.img->GetBlobCalls, 1);
}

TEST(ImageViewsOCIToSchema2, OCIOnlyLayerFeatures) {
  const auto* gzip = &pkg::compression::Gzip;
  const auto* zstd = &pkg::compression::Zstd;
  struct Case {
    std::string name;
    std::string layerType;
    types::LayerCompression op;
    const pkg::compression::types::Algorithm* algorithm;
    types::LayerCrypto crypto;
    // When false, LayerInfos stays unset, so the types in the manifest itself are converted. The
    // operation fields of the case are then not used.
    bool withEdits;
    std::string wantType;  // empty: wantError
    std::string wantError;
  };
  const std::string zstdError =
      "Error during manifest conversion: \"application/vnd.oci.image.layer.v1.tar+zstd\": zstd compression is not "
      "supported for docker images";
  // Decryption is applied to the type before conversion, recompression after it. So gzip+encrypted
  // with CryptoDecrypt becomes the Docker gzip type, but zstd+encrypted is refused even when it is
  // to be recompressed to gzip: the error names the type without "+encrypted" and still with zstd.
  // Unencrypted zstd passes if the edit compresses with gzip or decompresses.
  const std::vector<Case> cases = {
      {"zstd kept", std::string(kOCIZstdLayer), types::KeepCompression, nullptr, types::KeepCrypto, true, "", zstdError},
      {"zstd without edits", std::string(kOCIZstdLayer), types::KeepCompression, nullptr, types::KeepCrypto, false, "",
       zstdError},
      {"zstd kept as zstd", std::string(kOCIZstdLayer), types::KeepCompression, zstd, types::KeepCrypto, true, "",
       zstdError},
      {"zstd recompressed", std::string(kOCIZstdLayer), types::CompressLayer, gzip, types::KeepCrypto, true,
       std::string(kGzipLayer), ""},
      {"zstd decompressed", std::string(kOCIZstdLayer), types::DecompressLayer, nullptr, types::KeepCrypto, true,
       std::string(kPlainLayer), ""},
      {"non-distributable zstd recompressed", std::string(kOCINondistZstd), types::CompressLayer, gzip,
       types::KeepCrypto, true, std::string(kForeignGzipLayer), ""},
      {"encrypted, decrypted", std::string(kOCIGzipLayer) + "+encrypted", types::KeepCompression, nullptr,
       types::CryptoDecrypt, true, std::string(kGzipLayer), ""},
      {"encrypted zstd, decrypted and recompressed", std::string(kOCIZstdLayer) + "+encrypted", types::CompressLayer,
       gzip, types::CryptoDecrypt, true, "", zstdError},
      {"encrypted, kept", std::string(kOCIGzipLayer) + "+encrypted", types::KeepCompression, nullptr,
       types::KeepCrypto, true, "",
       "during manifest conversion: encrypted layers (\"application/vnd.oci.image.layer.v1.tar+gzip+encrypted\") are "
       "not supported in docker images"},
      {"encrypted non-distributable", std::string(kOCINondist) + "+encrypted", types::KeepCompression, nullptr,
       types::KeepCrypto, false, "",
       "during manifest conversion: encrypted layers (\"application/vnd.oci.image.layer.nondistributable.v1.tar+"
       "encrypted\") are not supported in docker images"},
      {"unknown type", "application/vnd.example.layer", types::KeepCompression, nullptr, types::KeepCrypto, true, "",
       "Unknown media type during manifest conversion: \"application/vnd.example.layer\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SourcedImage& v = f.oci(testing::Schema2Config({{"a"}, {"b"}}),
                            {LayerOf(c.layerType, "odd"), LayerOf(kOCIGzipLayer, "plain")});
    types::ManifestUpdateOptions options{.ManifestMIMEType = std::string(kSchema2)};
    if (c.withEdits) {
      types::BlobInfo first = edit("odd-new", 55);
      first.CompressionOperation = c.op;
      first.CompressionAlgorithm = c.algorithm;
      first.CryptoOperation = c.crypto;
      // The operations apply to the first layer only. The second is an ordinary gzip layer, there
      // to show that special handling of its neighbour leaves it alone.
      options.LayerInfos = std::vector<types::BlobInfo>{first, edit("plain-new", 66)};
    }
    auto got = v.UpdatedImage(ctx(), options);
    if (c.wantType.empty()) {
      EXPECT_THAT(got, ErrorText(c.wantError));
      continue;
    }
    ASSERT_OK(got);
    auto layers = (*got)->LayerInfos();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].MediaType, c.wantType);
    // Digest and size have to come from the edit even when the type took a special path, since
    // they describe the blob that was really written.
    EXPECT_EQ(layers[0].Digest.String(), digestOf("odd-new"));
    EXPECT_EQ(layers[0].Size, 55);
    EXPECT_EQ(layers[1].MediaType, kGzipLayer);
    EXPECT_EQ(layers[1].Digest.String(), digestOf("plain-new"));
    // The source view still describes the original layers.
    EXPECT_EQ(v.LayerInfos()[0].MediaType, c.layerType);
  }
}

TEST(ImageViewsOCIToSchema2, EditCountIsChecked) {
  Fixture f;
  SourcedImage& v = f.oci(testing::Schema2Config({{"a"}}), {LayerOf(kOCIZstdLayer, "a")});
  // An empty list is a set value with zero edits, not the same as no list. The count is checked in
  // the decryption step, so this error comes before the one the zstd layer would cause.
  EXPECT_THAT(v.UpdatedImage(ctx(), types::ManifestUpdateOptions{.LayerInfos = std::vector<types::BlobInfo>{},
                                                                 .ManifestMIMEType = std::string(kSchema2)}),
              ErrorText("preparing to decrypt before conversion: 1 layers vs. 0 layer edits"));
}

TEST(ImageViewsOCIToSchema1, GoesThroughSchema2) {
  Fixture f;
  SourcedImage& v = f.oci(testing::Schema2Config({{"a"}, {"empty", true}, {"b"}}),
                          {LayerOf(kOCIZstdLayer, "a"), LayerOf(kOCIGzipLayer, "b")});
  FakeDestination dest(named("registry.example/x/y:1"));
  types::BlobInfo recompress = edit("a-gz");
  // The image passes through schema 2 on its way, where zstd is refused. Without this operation
  // the conversion would fail, although schema 1 itself names no compression for its layers.
  recompress.CompressionOperation = types::CompressLayer;
  recompress.CompressionAlgorithm = &pkg::compression::Gzip;
  types::ManifestUpdateOptions options{.LayerInfos = std::vector<types::BlobInfo>{recompress, edit("b-new")},
                                       .ManifestMIMEType = std::string(kSchema1)};
  // The destination has to be handed on to the second step, from schema 2 to schema 1, as that is
  // where the empty layer is uploaded.
  options.InformationOnly.Destination = &dest;
  auto got = v.UpdatedImage(ctx(), options);
  ASSERT_OK(got);
  EXPECT_EQ(dest.PutBlobCalls, 1);
  auto parsed = pm::Schema1FromManifest(manifestOf(**got));
  ASSERT_OK(parsed);
  // Two layers and one empty history entry give three fsLayers. Newest first they are b-new, the
  // empty layer and a-gz, so the edits made on the OCI side have survived both steps.
  ASSERT_EQ(parsed->FSLayers.size(), 3u);
  EXPECT_EQ(parsed->FSLayers[0].BlobSum, digestOf("b-new"));
  EXPECT_EQ(parsed->FSLayers[1].BlobSum, GzippedEmptyLayerDigest);
  EXPECT_EQ(parsed->FSLayers[2].BlobSum, digestOf("a-gz"));
  EXPECT_EQ(parsed->Name, "x/y");
}

// --- The empty layer ---

TEST(ImageViewsEmptyLayer, IsAGzippedEmptyTarArchive) {
  // The size and digest are published as constants next to the bytes, and manifests are written
  // from them. These two checks keep the three in agreement and need no outside program, so they
  // run before the possible skip.
  EXPECT_EQ(GzippedEmptyLayer().size(), 32u);
  EXPECT_EQ(digestOf(GzippedEmptyLayer()), GzippedEmptyLayerDigest);
  if (!testutil::HaveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  auto r = testutil::Run({"gzip", "-dc"}, std::string(GzippedEmptyLayer()));
  EXPECT_EQ(r.status, 0) << r.err;
  // A tar archive ends with two blocks of 512 zero bytes, so one without members is exactly 1024
  // zero bytes.
  EXPECT_EQ(r.out, std::string(1024, '\0'));
}

}  // namespace
}  // namespace imgferry::internal::image
