/*
 * Exercises manifest lists in their two formats, the OCI image index and the Docker schema 2 list:
 * parsing, writing back, picking an instance for a platform, editing entries and converting
 * between formats. Input comes from the multi-arch fixture files, from short inline JSON, or from
 * the four-entry index that compressionIndex builds. Where the result depends on the machine, a
 * test puts a ScopedHostPlatformForTesting in place first and keeps it alive during the call. Many
 * tests run the same checks over both formats, so a difference in behaviour or wording between
 * them shows up as a failure.
 */
#include "internal/manifest/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/oci_index.h"
#include "internal/manifest/platform.h"
#include "pkg/compression/compression.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::manifest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Reads from the source tree rather than the build directory, so the tests need the checked-out
// testdata at run time.
std::string fixture(const std::string& rel) {
  return testutil::ReadFile(testutil::SourceDir() / "src/manifest/testdata" / rel);
}

// Hashes the file's bytes instead of storing a digest here. Changing even one byte of a manifest
// fixture therefore also means updating the digest that index.json and list.json record for it.
digest::Digest fixtureDigest(const std::string& rel) { return digest::Digest::FromBytes(fixture(rel)); }

// Repeats one character 64 times, so d('a') is "sha256:" followed by 64 times "a". Only 0-9 and
// a-f give a well-formed digest. FromValidated itself accepts malformed text, which the edit tests
// use to build bad digests such as "sha256:zz".
digest::Digest d(char c) { return digest::Digest::FromValidated("sha256:" + std::string(64, c)); }

// A processor description file for pretend machines.
class cpuInfoFile {
 public:
  // The body can call path() because dir_ is a member and so is already constructed when the body
  // runs.
  explicit cpuInfoFile(const std::string& content) { testutil::WriteFile(path(), content); }
  std::string path() const { return (dir_.path() / "cpuinfo").string(); }

 private:
  // Ties the directory to this object, so an instance has to outlive each use of the path it
  // handed out. The tests declare theirs at the top of the body for that reason.
  testutil::TempDir dir_;
};

// Writes each platform as OS/architecture, plus the variant if there is one, and keeps the order
// given. Comparing the text thus checks the order of preference as well as the contents. OS
// version and features are left out.
std::string platformsText(const std::vector<ocispec::Platform>& ps) {
  std::string out;
  for (const auto& p : ps) {
    // The text is empty only before the first platform, since each entry adds at least a slash, so
    // this puts a blank between entries and none at the ends.
    if (!out.empty()) out += " ";
    out += p.OS + "/" + p.Architecture + (p.Variant.empty() ? "" : "/" + p.Variant);
  }
  return out;
}

TEST(VariantFromCPUInfo, Values) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The four "?(n)" values pin both edges of a range: 12 and 17 still mean v7, while 11 and 18 are
  // unknown. Letters after the digit, as in "7M" or "5tej", do not change the variant. Unknown or
  // empty values give an empty text, not a guess.
  const std::vector<Case> cases = {
      {"8", "v8"},      {"AArch64", "v8"}, {"7", "v7"},      {"7M", "v7"},  {"?(12)", "v7"}, {"?(17)", "v7"},
      {"?(18)", ""},    {"?(11)", ""},     {"6", "v6"},      {"6TEJ", "v6"}, {"5", "v5"},    {"5t", "v5"},
      {"5te", "v5"},    {"5tej", "v5"},    {"4", "v4"},      {"4t", "v4"},  {"3", "v3"},    {"9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value sits between other lines on purpose. The "CPU variant" line after it must not be
    // mistaken for the answer, although its key also starts with "CPU".
    EXPECT_EQ(VariantFromCPUInfo("processor\t: 0\nBogoMIPS\t: 50.00\nCPU architecture: " + c.value + "\nCPU variant\t: 0x3\n"),
              c.want);
  }
  // The key matches ignoring case and surrounding blanks; the first line counts.
  EXPECT_EQ(VariantFromCPUInfo("  cpu ARCHITECTURE  :  7  \nCPU architecture: 8\n"), "v7");
  // A description without an architecture line, or an empty one, gives an empty variant and no
  // error.
  EXPECT_EQ(VariantFromCPUInfo("processor: 0\n"), "");
  EXPECT_EQ(VariantFromCPUInfo(""), "");
}

TEST(WantedPlatforms, Cases) {
  cpuInfoFile arm64cpu("processor\t: 0\nCPU architecture: 8\n");
  cpuInfoFile armv7cpu("processor\t: 0\nCPU architecture: 7\n");
  // The third part of host is the path of the processor description. In these cases "/nonexistent"
  // stands for a machine where the variant cannot be detected.
  struct Case {
    std::string name;
    HostPlatform host;
    types::SystemContext sys;
    std::string want;
  };
  // The order in each expected text is the order in which instances are tried. A known arm variant
  // comes first, followed by the older ones and then plain arm: v7 gives v7, v6, v5, none. Without
  // a variant, plain arm leads and the variants follow from newest to oldest. An unknown variant
  // such as v9 has no older ones, so only itself and plain arm remain. Choosing an architecture
  // turns detection off, even if a readable processor file is there.
  const std::vector<Case> cases = {
      {"amd64 machine", {"linux", "amd64", "/nonexistent"}, {}, "linux/amd64"},
      {"arm64 machine", {"linux", "arm64", arm64cpu.path()}, {}, "linux/arm64/v8 linux/arm64"},
      {"arm64 machine without cpuinfo", {"linux", "arm64", "/nonexistent"}, {}, "linux/arm64 linux/arm64/v8"},
      {"armv7 machine", {"linux", "arm", armv7cpu.path()}, {}, "linux/arm/v7 linux/arm/v6 linux/arm/v5 linux/arm"},
      {"arm chosen, no variant", {"linux", "amd64", arm64cpu.path()}, {.ArchitectureChoice = "arm"},
       "linux/arm linux/arm/v8 linux/arm/v7 linux/arm/v6 linux/arm/v5"},
      {"arm chosen with v6", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm", .VariantChoice = "v6"},
       "linux/arm/v6 linux/arm/v5 linux/arm"},
      {"arm with unknown variant", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm", .VariantChoice = "v9"},
       "linux/arm/v9 linux/arm"},
      {"variant without architecture", {"linux", "amd64", ""}, {.VariantChoice = "v3"}, "linux/amd64/v3 linux/amd64"},
      {"chosen architecture skips detection", {"linux", "arm", armv7cpu.path()}, {.ArchitectureChoice = "arm64"},
       "linux/arm64 linux/arm64/v8"},
      {"OS choice", {"linux", "amd64", ""}, {.OSChoice = "windows"}, "windows/amd64"},
      {"variant choice replaces detected", {"linux", "arm", armv7cpu.path()}, {.VariantChoice = "v8"},
       "linux/arm/v8 linux/arm/v7 linux/arm/v6 linux/arm/v5 linux/arm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that each case runs under its own machine; it has to exist before
    // WantedPlatforms is called on the next line.
    ScopedHostPlatformForTesting host(c.host);
    EXPECT_EQ(platformsText(WantedPlatforms(&c.sys)), c.want);
  }
  ScopedHostPlatformForTesting host({"linux", "amd64", ""});
  // A null context means that no choices were made and gives the same result as the empty one in
  // the first case.
  EXPECT_EQ(platformsText(WantedPlatforms(nullptr)), "linux/amd64");
}

TEST(MatchesPlatform, IgnoresVersionAndFeatures) {
  ocispec::Platform wanted{.Architecture = "arm", .OS = "linux", .Variant = "v7"};
  // OS version and features are set only on the candidate, and it still matches, because just
  // architecture, OS and variant are compared.
  EXPECT_TRUE(MatchesPlatform({.Architecture = "arm", .OS = "linux", .OSVersion = "5", .OSFeatures = {"x"}, .Variant = "v7"},
                              wanted));
  // An entry without a variant does not satisfy a wanted v7. The fallback to plain arm comes from
  // WantedPlatforms listing it separately, not from loose matching here.
  EXPECT_FALSE(MatchesPlatform({.Architecture = "arm", .OS = "linux"}, wanted));
  EXPECT_FALSE(MatchesPlatform({.Architecture = "arm64", .OS = "linux", .Variant = "v7"}, wanted));
  EXPECT_FALSE(MatchesPlatform({.Architecture = "arm", .OS = "windows", .Variant = "v7"}, wanted));
}

// A digest is taken over exact bytes, so reading and rewriting a list must not change spacing or
// field order. Otherwise an untouched list would get a new digest.
TEST(ListFromBlob, FixturesRoundTripByteForByte) {
  for (const auto& [file, type] : std::vector<std::pair<std::string, std::string_view>>{
           {"multi-arch-index/index.json", MediaTypeImageIndex}, {"multi-arch-index/list.json", DockerV2ListMediaType}}) {
    SCOPED_TRACE(file);
    std::string doc = fixture(file);
    auto list = ListFromBlob(doc, type);
    ASSERT_OK(list);
    EXPECT_EQ((*list)->MIMEType(), type);
    auto out = (*list)->Serialize();
    ASSERT_OK(out);
    EXPECT_EQ(*out, doc);
    EXPECT_EQ((*list)->Instances().size(), 4u);
    // The copy has to reproduce the same bytes too, so cloning may not lose or reorder anything
    // that the fixtures contain.
    auto clone = (*list)->Clone();
    auto cloneOut = clone->Serialize();
    ASSERT_OK(cloneOut);
    EXPECT_EQ(*cloneOut, doc);
  }
}

TEST(ListFromBlob, Errors) {
  // The media type decides here: "{}" would be accepted as an index, as the Defaults test shows,
  // but a single-image type is refused.
  EXPECT_THAT(ListFromBlob("{}", MediaTypeImageManifest),
              ErrorText("Treating single images as manifest lists is not implemented"));
  EXPECT_THAT(ListFromBlob("{}", "application/json"),
              ErrorText("Treating single images as manifest lists is not implemented"));  // normalised to schema 1
  // Only the start of the message is compared, since the rest is the JSON parser's own text. The
  // rejected input is quoted in the message.
  EXPECT_THAT(ListFromBlob("{", MediaTypeImageIndex), ErrorText(testing::StartsWith("unmarshaling OCI1Index \"{\": ")));
  EXPECT_THAT(ListFromBlob("[]", DockerV2ListMediaType),
              ErrorText(testing::StartsWith("unmarshaling Schema2List \"[]\": ")));
  // An index that also has "layers" could be taken for an image by another reader, so it is
  // rejected. The empty array is enough, because the check asks whether the field is there and not
  // null, not whether it holds anything.
  EXPECT_THAT(ListFromBlob(R"({"manifests":[],"layers":[]})", MediaTypeImageIndex),
              ErrorText("rejecting ambiguous manifest, unexpected fields []string{\"layers\"} in supposedly "
                        "application/vnd.oci.image.index.v1+json"));
  EXPECT_THAT(ListFromBlob(R"({"manifests":[],"config":{}})", DockerV2ListMediaType),
              ErrorText(HasSubstr("unexpected fields []string{\"config\"}")));
  // A platform given as text instead of an object is reported as a syntax error, even though the
  // JSON itself is well formed.
  EXPECT_THAT(ListFromBlob(R"({"manifests":[{"platform":"linux"}]})", DockerV2ListMediaType),
              ErrorIs(ErrorKind::Syntax));
}

TEST(ListFromBlob, Defaults) {
  // Both fields are absent from the input, so the index fills them in: version 2 and its own media
  // type.
  auto index = OCI1IndexFromManifest("{}");
  ASSERT_OK(index);
  EXPECT_EQ(index->SchemaVersion, 2);
  EXPECT_EQ(index->MediaType, MediaTypeImageIndex);
  auto out = index->Serialize();
  ASSERT_OK(out);
  // An index without entries is written with an empty array; the field is neither dropped nor
  // written as null.
  EXPECT_EQ(*out, R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})");
  auto list = Schema2ListFromManifest(R"({"schemaVersion":2,"manifests":[]})");
  ASSERT_OK(list);
  // Unlike the index, a schema 2 list keeps a missing media type empty, so code that branches on
  // MIMEType() has to expect an empty text here.
  EXPECT_EQ(list->MIMEType(), "");
}

TEST(ChooseInstance, MultiArchFixture) {
  cpuInfoFile arm64cpu("CPU architecture: 8\n");
  cpuInfoFile armv7cpu("CPU architecture: 7\n");
  cpuInfoFile armv8cpu("CPU architecture: 8\n");
  cpuInfoFile armv6cpu("CPU architecture: 6TEJ\n");
  // An empty wantManifest marks a case that must fail, and only then is wantError looked at.
  struct Case {
    std::string name;
    HostPlatform host;
    types::SystemContext sys;
    std::string wantManifest;  // fixture file of the chosen instance; empty: failure
    std::string wantError;     // the index's message; the list says "manifest list" instead of "image index"
  };
  // The cases follow the order that WantedPlatforms gives. Plain arm on amd64 tries arm without a
  // variant, finds no such entry and then takes v8, the first variant in line. A v6 machine tries
  // v6, v5 and plain arm, none of which the fixture has, and must not be given the v7 image. The
  // error names the variant that was asked for or detected, not the last one tried, so "6TEJ" is
  // reported as "v6".
  const std::vector<Case> cases = {
      {"amd64 machine", {"linux", "amd64", ""}, {}, "manifest-amd64.json", ""},
      {"arm64 machine", {"linux", "arm64", arm64cpu.path()}, {}, "manifest-arm64-v8.json", ""},
      {"arm64 machine, variant unknown", {"linux", "arm64", "/nonexistent"}, {}, "manifest-arm64-v8.json", ""},
      {"armv7 machine", {"linux", "arm", armv7cpu.path()}, {}, "manifest-arm-v7.json", ""},
      {"armv8 machine in 32-bit mode", {"linux", "arm", armv8cpu.path()}, {}, "manifest-arm-v8.json", ""},
      {"armv6 machine: nothing it can run", {"linux", "arm", armv6cpu.path()}, {}, "",
       "no image found in image index for architecture arm, variant \"v6\", OS linux"},
      {"arm without variant prefers the most capable", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm"},
       "manifest-arm-v8.json", ""},
      {"arm/v7 chosen", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm", .VariantChoice = "v7"},
       "manifest-arm-v7.json", ""},
      {"variant missing from the list", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm", .VariantChoice = "v5"},
       "", "no image found in image index for architecture arm, variant \"v5\", OS linux"},
      {"unknown variant of arm64", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm64", .VariantChoice = "v9"},
       "", "no image found in image index for architecture arm64, variant \"v9\", OS linux"},
      {"arm64/v8 chosen from amd64", {"linux", "amd64", ""}, {.ArchitectureChoice = "arm64"},
       "manifest-arm64-v8.json", ""},
      {"other OS", {"linux", "amd64", ""}, {.OSChoice = "windows"}, "",
       "no image found in image index for architecture amd64, variant \"\", OS windows"},
      {"unknown architecture", {"linux", "riscv64", ""}, {}, "",
       "no image found in image index for architecture riscv64, variant \"\", OS linux"},
  };
  // Both lists are parsed once and shared by all the cases, which works because they are only
  // reached through const pointers below.
  auto index = ListFromBlob(fixture("multi-arch-index/index.json"), MediaTypeImageIndex);
  auto list = ListFromBlob(fixture("multi-arch-index/list.json"), DockerV2ListMediaType);
  ASSERT_OK(index);
  ASSERT_OK(list);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHostPlatformForTesting host(c.host);
    // The two fixtures describe the same images, so each case must pick the same digest from both
    // or fail in both.
    for (const List* l : std::vector<const List*>{index->get(), list->get()}) {
      auto got = l->ChooseInstance(&c.sys);
      if (c.wantManifest.empty()) {
        std::string want = c.wantError;
        // The number 11 is the length of "image index". Each failing case needs that phrase in its
        // wantError: without it find returns npos and replace throws std::out_of_range.
        if (l == list->get()) want.replace(want.find("image index"), 11, "manifest list");
        EXPECT_THAT(got, ErrorText(want));
        // The kind is checked as well as the text, so callers can tell a list without a suitable
        // image from other failures.
        EXPECT_THAT(got, ErrorIs(ErrorKind::NotFound));
      } else {
        ASSERT_OK(got);
        EXPECT_EQ(*got, fixtureDigest("multi-arch-index/" + c.wantManifest)) << l->MIMEType();
      }
    }
  }
}

TEST(ChooseInstance, Schema2ListNeedsExactVariant) {
  // An amd64 machine wants no variant; an entry with one does not match.
  auto list = Schema2ListFromManifest(
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[{"mediaType":"m","size":1,"digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111","platform":{"architecture":"amd64","os":"linux","variant":"v2"}}]})");
  ASSERT_OK(list);
  ScopedHostPlatformForTesting host({"linux", "amd64", ""});
  // The only wanted platform is linux/amd64 with an empty variant, and the only entry is
  // linux/amd64/v2. There is no fallback to an entry that is merely close, so the choice fails.
  EXPECT_THAT(list->ChooseInstance(nullptr),
              ErrorText("no image found in manifest list for architecture amd64, variant \"\", OS linux"));
}

// An index over: 0 gzip amd64, 1 zstd amd64, 2 no platform, 3 arm64.
OCI1Index compressionIndex() {
  // Each digest repeats the entry's position, so d('2') in an assertion means the entry that
  // started at position 2, wherever edits have moved it since. All four share one media type; the
  // annotation on entry 1 is all that marks it as zstd.
  std::vector<ocispec::Descriptor> entries = {
      {.MediaType = std::string(MediaTypeImageManifest), .Digest = d('0').String(), .Size = 1,
       .Platform = ocispec::Platform{.Architecture = "amd64", .OS = "linux"}},
      {.MediaType = std::string(MediaTypeImageManifest), .Digest = d('1').String(), .Size = 1,
       .Annotations = {{std::string(OCI1InstanceAnnotationCompressionZSTD), "true"}},
       .Platform = ocispec::Platform{.Architecture = "amd64", .OS = "linux"}},
      {.MediaType = std::string(MediaTypeImageManifest), .Digest = d('2').String(), .Size = 1},
      {.MediaType = std::string(MediaTypeImageManifest), .Digest = d('3').String(), .Size = 1,
       .Platform = ocispec::Platform{.Architecture = "arm64", .OS = "linux"}},
  };
  return OCI1IndexPublicFromComponents(entries, {});
}

TEST(ChooseInstance, IndexCompressionPreference) {
  ScopedHostPlatformForTesting host({"linux", "amd64", ""});
  OCI1Index index = compressionIndex();
  auto def = index.ChooseInstance(nullptr);
  ASSERT_OK(def);
  // Entries 0 and 1 have the same platform, and with no preference given the zstd one wins
  // although it comes second.
  EXPECT_EQ(*def, d('1'));
  struct Case {
    types::OptionalBool preferGzip;
    char want;
  };
  // Only an explicit yes selects gzip. Unset behaves like no, which matches the plain
  // ChooseInstance call above.
  for (const auto& c : std::vector<Case>{{types::OptionalBoolYes, '0'}, {types::OptionalBoolNo, '1'}, {types::OptionalBoolUnset, '1'}}) {
    SCOPED_TRACE(static_cast<int>(c.preferGzip));
    auto got = index.ChooseInstanceByCompression(nullptr, c.preferGzip);
    ASSERT_OK(got);
    EXPECT_EQ(*got, d(c.want));
  }
  // Only the zstd annotation with the exact value "true" counts.
  index.Manifests[1].Annotations[std::string(OCI1InstanceAnnotationCompressionZSTD)] = "TRUE";
  auto plain = index.ChooseInstance(nullptr);
  ASSERT_OK(plain);
  // With the mark no longer recognised, both amd64 entries count as gzip and rank alike, so the
  // earlier one is chosen.
  EXPECT_EQ(*plain, d('0'));
}

TEST(ChooseInstance, IndexEntryWithoutPlatformIsTheLastResort) {
  OCI1Index index = compressionIndex();
  {
    // The block ends this host's lifetime before the next one is installed. No entry names s390x,
    // so the choice falls to entry 2, which has no platform.
    ScopedHostPlatformForTesting host({"linux", "s390x", ""});
    auto got = index.ChooseInstance(nullptr);
    ASSERT_OK(got);
    EXPECT_EQ(*got, d('2'));
  }
  {
    ScopedHostPlatformForTesting host({"linux", "arm64", "/nonexistent"});
    auto got = index.ChooseInstance(nullptr);
    ASSERT_OK(got);
    // Entry 2 comes earlier in the list, yet the real platform match at position 3 wins. Position
    // matters only between entries that rank the same.
    EXPECT_EQ(*got, d('3'));
  }
  // A schema 2 list has no such entries.
  auto converted = index.ConvertToMIMEType(DockerV2ListMediaType);
  ASSERT_OK(converted);
  ScopedHostPlatformForTesting host({"linux", "s390x", ""});
  EXPECT_THAT((*converted)->ChooseInstance(nullptr), ErrorIs(ErrorKind::NotFound));
}

TEST(ListInstance, Records) {
  OCI1Index index = compressionIndex();
  auto zstd = index.Instance(d('1'));
  ASSERT_OK(zstd);
  // The name is derived from the entry's annotation; the media type is the same as that of the
  // gzip entries.
  EXPECT_THAT(zstd->ReadOnly.CompressionAlgorithmNames, ElementsAre("zstd"));
  EXPECT_EQ(zstd->ReadOnly.Platform->Architecture, "amd64");
  auto gzip = index.Instance(d('2'));
  ASSERT_OK(gzip);
  // An entry without the zstd mark is reported as gzip, even when it has no platform either.
  EXPECT_THAT(gzip->ReadOnly.CompressionAlgorithmNames, ElementsAre("gzip"));
  EXPECT_FALSE(gzip->ReadOnly.Platform.has_value());
  // The wording differs between the formats; the schema 2 list's version is checked at the end of
  // this test.
  EXPECT_THAT(index.Instance(d('9')),
              ErrorText("unable to find instance " + d('9').String() + " in OCI1Index"));

  auto list = ListFromBlob(fixture("multi-arch-index/list.json"), DockerV2ListMediaType);
  ASSERT_OK(list);
  digest::Digest armv7 = fixtureDigest("multi-arch-index/manifest-arm-v7.json");
  auto u = (*list)->Instance(armv7);
  ASSERT_OK(u);
  EXPECT_EQ(u->Digest, armv7);
  // The size is the one recorded in list.json, as no manifest file is passed in that could be
  // measured.
  EXPECT_EQ(u->Size, 400);
  EXPECT_EQ(u->MediaType, MediaTypeImageManifest);
  EXPECT_EQ(u->ReadOnly.Platform->Variant, "v7");
  EXPECT_THAT(u->ReadOnly.CompressionAlgorithmNames, ElementsAre("gzip"));
  EXPECT_THAT((*list)->Instance(d('9')),
              ErrorText("unable to find instance " + d('9').String() + " passed to Schema2List.Instances"));
}

TEST(EditInstances, UpdateInBothFormats) {
  for (std::string file : {"multi-arch-index/index.json", "multi-arch-index/list.json"}) {
    SCOPED_TRACE(file);
    std::string doc = fixture(file);
    // GuessMIMEType takes the type from the document, so the loop needs only file names to cover
    // both formats.
    auto list = ListFromBlob(doc, GuessMIMEType(doc));
    ASSERT_OK(list);
    // Error messages start with the name of the list type, and this is the only part of the
    // expectations below that depends on the format.
    std::string prefix = (*list)->MIMEType() == MediaTypeImageIndex ? "OCI1Index" : "Schema2List";
    std::vector<digest::Digest> before = (*list)->Instances();

    std::vector<ListUpdate> updates;
    // Builds one update for each instance, matched by position: entry 0 becomes d('a') with size
    // 10, and entry 2 becomes d('c') with size 12, which the checks below look up.
    for (size_t i = 0; i < before.size(); i++)
      updates.push_back({.Digest = d(static_cast<char>('a' + i)), .Size = 10 + static_cast<int64_t>(i),
                         .MediaType = std::string(DockerV2Schema2MediaType)});
    ASSERT_OK((*list)->UpdateInstances(updates));
    EXPECT_THAT((*list)->Instances(), ElementsAre(d('a'), d('b'), d('c'), d('d')));
    auto inst = (*list)->Instance(d('c'));
    ASSERT_OK(inst);
    EXPECT_EQ(inst->Size, 12);
    EXPECT_EQ(inst->MediaType, DockerV2Schema2MediaType);
    EXPECT_EQ(inst->ReadOnly.Platform->Variant, "v7");  // platforms stay

    // UpdateInstances replaces the whole set, so one update for four instances is refused.
    // EditInstances is the way to change single entries.
    EXPECT_THAT((*list)->UpdateInstances({updates[0]}), ErrorIs(ErrorKind::InvalidArgument));

    struct Case {
      std::string name;
      ListEdit edit;
      std::string want;
    };
    // These cases share the list changed above, so they rely on d('a') still being there and on
    // none of them altering it. An edit whose operation was never set has the value 0, which is
    // refused just like the unknown 7.
    const std::vector<Case> cases = {
        {"bad old digest", {.ListOperation = UpdateListInstance, .UpdateOldDigest = digest::Digest::FromValidated("sha256:zz"), .UpdateDigest = d('e')},
         prefix + ".EditInstances: Attempting to update sha256:zz which is an invalid digest: "},
        {"bad new digest", {.ListOperation = UpdateListInstance, .UpdateOldDigest = d('a'), .UpdateDigest = digest::Digest::FromValidated("x")},
         prefix + ".EditInstances: Modified digest x is an invalid digest: "},
        {"not found", {.ListOperation = UpdateListInstance, .UpdateOldDigest = d('9'), .UpdateDigest = d('e')},
         prefix + ".EditInstances: digest " + d('9').String() + " not found"},
        {"invalid operation", {.ListOperation = static_cast<ListOp>(7)}, "internal error: invalid operation: 7"},
        {"zero operation", {}, "internal error: invalid operation: 0"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Compares beginnings only, because for bad digests the validator's own explanation follows
      // the colon.
      EXPECT_THAT((*list)->EditInstances({c.edit}), ErrorText(testing::StartsWith(c.want)));
    }

    // The digest is replaced before the size and media type are checked.
    EXPECT_THAT((*list)->EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('a'),
                                         .UpdateDigest = d('e'), .UpdateSize = -1, .UpdateMediaType = "m/t"}}),
                ErrorText("update 1 of 1 passed to " + prefix + ".UpdateInstances had an invalid size (-1)"));
    // The failed call has still changed the list: entry 0 now carries d('e'). The second edit of
    // the next call depends on that when it looks up d('e').
    EXPECT_EQ((*list)->Instances()[0], d('e'));
    // The missing media type of the first edit is what gets reported, together with the entry's
    // current type. The "1 of 2" counts the edits in this call, not the four entries of the list.
    EXPECT_THAT(
        (*list)->EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('b'), .UpdateDigest = d('b'), .UpdateSize = 1},
                                {.ListOperation = UpdateListInstance, .UpdateOldDigest = d('e'), .UpdateDigest = d('f'), .UpdateSize = 1}}),
        ErrorText("update 1 of 2 passed to " + prefix +
                  ".UpdateInstances had no media type (was \"application/vnd.docker.distribution.manifest.v2+json\")"));
  }
}

TEST(EditInstances, AddToSchema2List) {
  auto list = Schema2ListFromManifest(fixture("multi-arch-index/list.json"));
  ASSERT_OK(list);
  // Entries of a schema 2 list need a platform, so an add without one fails instead of writing an
  // empty platform.
  EXPECT_THAT(list->EditInstances({{.ListOperation = AddListInstance, .AddDigest = d('a'), .AddSize = 1, .AddMediaType = "m"}}),
              ErrorText("adding a schema2 list instance with no platform specified is not supported"));
  // Annotations and compression algorithms may be passed, but this format does not write them. The
  // call succeeds and the JSON checked below contains neither.
  ASSERT_OK(list->EditInstances({{.ListOperation = AddListInstance,
                                  .AddDigest = d('a'),
                                  .AddSize = 5,
                                  .AddMediaType = std::string(DockerV2Schema2MediaType),
                                  .AddPlatform = ocispec::Platform{.Architecture = "ppc64le", .OS = "linux", .OSVersion = "1", .OSFeatures = {"f"}, .Variant = "p"},
                                  .AddAnnotations = std::map<std::string, std::string>{{"ignored", "yes"}},
                                  .AddCompressionAlgorithms = {&pkg::compression::Zstd}}}));
  // Four entries from the fixture plus one. The refused add above left nothing behind.
  ASSERT_EQ(list->Manifests.size(), 5u);
  auto out = list->Serialize();
  ASSERT_OK(out);
  // The new entry comes last, so the document must end with it. In this format size is written
  // before digest, the reverse of the index's order.
  EXPECT_TRUE(out->ends_with(R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json","size":5,"digest":")" +
                             d('a').String() +
                             R"(","platform":{"architecture":"ppc64le","os":"linux","os.version":"1","os.features":["f"],"variant":"p"}}]})"))
      << *out;
}

TEST(EditInstances, IndexAddsZstdClonesAfterGzip) {
  OCI1Index index = compressionIndex();  // 0 gzip, 1 zstd, 2, 3
  // Adding a zstd instance first and a gzip one second: zstd ones still end
  // up after all the others, each group keeping its order.
  ASSERT_OK(index.EditInstances({
      {.ListOperation = AddListInstance, .AddDigest = d('4'), .AddSize = 4, .AddMediaType = std::string(MediaTypeImageManifest),
       .AddPlatform = ocispec::Platform{.Architecture = "arm64", .OS = "linux"},
       .AddCompressionAlgorithms = {&pkg::compression::Zstd}},
      {.ListOperation = AddListInstance, .AddDigest = d('5'), .AddSize = 5, .AddMediaType = std::string(MediaTypeImageManifest),
       .AddAnnotations = std::map<std::string, std::string>{{"a", "b"}},
       .AddCompressionAlgorithms = {&pkg::compression::Gzip}},
  }));
  // Starting from 0, 1, 2, 3 with 4 and 5 added, the unmarked entries 0, 2, 3, 5 come first and
  // the zstd ones 1, 4 after them. Clients that take the first match without knowing the
  // annotation thus get gzip.
  EXPECT_THAT(index.Instances(), ElementsAre(d('0'), d('2'), d('3'), d('5'), d('1'), d('4')));
  auto added = index.Instance(d('4'));
  ASSERT_OK(added);
  // The annotation comes from the Zstd algorithm in the edit, as the caller passed no annotations
  // for this entry.
  EXPECT_EQ(added->ReadOnly.Annotations.at(std::string(OCI1InstanceAnnotationCompressionZSTD)), "true");
  auto gz = index.Instance(d('5'));
  ASSERT_OK(gz);
  // Gzip adds no mark of its own, so only the caller's annotations are there.
  EXPECT_EQ(gz->ReadOnly.Annotations, (std::map<std::string, std::string>{{"a", "b"}}));

  // zstd:chunked is another algorithm and does not mark the instance.
  OCI1Index other = compressionIndex();
  ASSERT_OK(other.EditInstances({{.ListOperation = AddListInstance, .AddDigest = d('6'), .AddSize = 1, .AddMediaType = "m",
                                  .AddCompressionAlgorithms = {&pkg::compression::ZstdChunked}}}));
  auto chunked = other.Instance(d('6'));
  ASSERT_OK(chunked);
  EXPECT_TRUE(chunked->ReadOnly.Annotations.empty());
  // The new entry is not marked as zstd, yet the add still moves entry 1 from the second place to
  // the end.
  EXPECT_EQ(other.Instances().back(), d('1'));  // adding sorts
}

TEST(EditInstances, IndexAnnotationUpdates) {
  OCI1Index index = compressionIndex();
  // A digest update alone keeps the order, even with a zstd instance in front.
  std::swap(index.Manifests[0], index.Manifests[1]);  // 1 zstd, 0 gzip, 2, 3
  ASSERT_OK(index.EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('0'), .UpdateDigest = d('7'),
                                  .UpdateSize = 3, .UpdateMediaType = "m"}}));
  // Entry 0 became 7 in place and the zstd entry stayed in front, so this edit did not sort.
  EXPECT_THAT(index.Instances(), ElementsAre(d('1'), d('7'), d('2'), d('3')));

  // Merging annotations (and sorting, since annotations changed).
  index.Manifests[1].Annotations = {{"keep", "1"}, {"change", "old"}};
  ASSERT_OK(index.EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('7'), .UpdateDigest = d('7'),
                                  .UpdateSize = 3, .UpdateMediaType = "m",
                                  .UpdateAnnotations = std::map<std::string, std::string>{{"change", "new"}, {"add", "2"}}}}));
  // Entry 1 is marked as zstd and moves behind 7, 2 and 3, which keep their order.
  EXPECT_THAT(index.Instances(), ElementsAre(d('7'), d('2'), d('3'), d('1')));
  auto merged = index.Instance(d('7'));
  ASSERT_OK(merged);
  // "change" takes the new value, "add" is new, and "keep" survives because the edit does not
  // mention it.
  EXPECT_EQ(merged->ReadOnly.Annotations,
            (std::map<std::string, std::string>{{"add", "2"}, {"change", "new"}, {"keep", "1"}}));

  // Replacing them, then marking the instance as zstd.
  ASSERT_OK(index.EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('7'), .UpdateDigest = d('7'),
                                  .UpdateSize = 3, .UpdateMediaType = "m", .UpdateAffectAnnotations = true,
                                  .UpdateAnnotations = std::map<std::string, std::string>{{"only", "this"}},
                                  .UpdateCompressionAlgorithms = {&pkg::compression::Zstd}}}));
  auto replaced = index.Instance(d('7'));
  ASSERT_OK(replaced);
  // With UpdateAffectAnnotations set, the three earlier annotations are gone. The zstd mark is
  // there beside the caller's map, so the replacement does not wipe it out.
  EXPECT_EQ(replaced->ReadOnly.Annotations,
            (std::map<std::string, std::string>{{"only", "this"}, {std::string(OCI1InstanceAnnotationCompressionZSTD), "true"}}));
  // Entry 7 now belongs to the zstd group. It stays ahead of entry 1 because it was ahead before
  // the sort, which keeps the order within a group.
  EXPECT_THAT(index.Instances(), ElementsAre(d('2'), d('3'), d('7'), d('1')));

  // Another algorithm never removes the zstd mark.
  ASSERT_OK(index.EditInstances({{.ListOperation = UpdateListInstance, .UpdateOldDigest = d('7'), .UpdateDigest = d('7'),
                                  .UpdateSize = 3, .UpdateMediaType = "m",
                                  .UpdateCompressionAlgorithms = {&pkg::compression::Gzip}}}));
  auto still = index.Instance(d('7'));
  ASSERT_OK(still);
  // The update named only gzip, but the annotation is still there and decides the reported name.
  EXPECT_THAT(still->ReadOnly.CompressionAlgorithmNames, ElementsAre("zstd"));
}

TEST(EditInstances, FailedEditAddsNothing) {
  OCI1Index index = compressionIndex();
  auto r = index.EditInstances({
      {.ListOperation = AddListInstance, .AddDigest = d('8'), .AddSize = 1, .AddMediaType = "m"},
      {.ListOperation = UpdateListInstance, .UpdateOldDigest = d('0'), .UpdateDigest = d('9'), .UpdateSize = 1, .UpdateMediaType = "m"},
      {.ListOperation = UpdateListInstance, .UpdateOldDigest = d('5'), .UpdateDigest = d('9')},
  });
  EXPECT_THAT(r, ErrorIs(ErrorKind::NotFound));
  // The third edit fails because d('5') is not in the list. By then the second has turned 0 into
  // 9, which stays, while the add of 8 is dropped. A failed call can therefore leave changes
  // behind, and a caller that needs the old list has to keep a copy.
  EXPECT_THAT(index.Instances(), ElementsAre(d('9'), d('1'), d('2'), d('3')));
}

TEST(ConvertToMIMEType, BetweenFormats) {
  // Fixes what "this machine" means, since the conversion to a schema 2 list below fills in the
  // platform of entry 2 from the host.
  ScopedHostPlatformForTesting host({"linux", "amd64", ""});
  // Schema 2 list to OCI index: "features" go, everything else stays.
  auto list = Schema2ListFromManifest(
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[{"mediaType":"application/vnd.docker.distribution.manifest.v2+json","size":7,"digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111","urls":["http://u"],"platform":{"architecture":"arm","os":"linux","os.version":"10","os.features":["win32k"],"variant":"v7","features":["sse4"]}}]})");
  ASSERT_OK(list);
  auto index = list->ConvertToMIMEType(MediaTypeImageIndex);
  ASSERT_OK(index);
  auto indexBytes = (*index)->Serialize();
  ASSERT_OK(indexBytes);
  // Compares the full text, so it also pins the index's field order, with digest before size. The
  // entry keeps its Docker media type: only the list is converted, not the images it points to.
  EXPECT_EQ(*indexBytes,
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.docker.distribution.manifest.v2+json","digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111","size":7,"urls":["http://u"],"platform":{"architecture":"arm","os":"linux","os.version":"10","os.features":["win32k"],"variant":"v7"}}]})");

  // And back; an entry without a platform gets this machine's.
  OCI1Index withAnnotations = compressionIndex();
  // Annotations and an artifact type on the index itself have no counterpart in a schema 2 list.
  // The checks below make sure that both disappear.
  withAnnotations.Annotations = {{"x", "y"}};
  withAnnotations.ArtifactType = "a/b";
  auto back = withAnnotations.ConvertToMIMEType(DockerV2ListMediaType);
  ASSERT_OK(back);
  auto backBytes = (*back)->Serialize();
  ASSERT_OK(backBytes);
  EXPECT_EQ((*back)->MIMEType(), DockerV2ListMediaType);
  // Entry 2 had no platform and received linux/amd64 from the host set at the top. The closing
  // braces in the pattern show that no variant was added.
  EXPECT_THAT(*backBytes, HasSubstr(R"("digest":")" + d('2').String() + R"(","platform":{"architecture":"amd64","os":"linux"}})"));
  // This covers the index's own annotation and also the zstd mark on entry 1, so the compression
  // preference is lost in this direction.
  EXPECT_EQ(backBytes->find("annotations"), std::string::npos);
  EXPECT_EQ(backBytes->find("a/b"), std::string::npos);

  // Same format: an independent copy.
  auto same = withAnnotations.ConvertToMIMEType(MediaTypeImageIndex);
  ASSERT_OK(same);
  // Emptying the source after the conversion shows whether the two share entries; the result must
  // still have all four.
  withAnnotations.Manifests.clear();
  EXPECT_EQ((*same)->Instances().size(), 4u);

  // The message names the kind of the source list, so each format has its own wording to check.
  EXPECT_THAT(list->ConvertToMIMEType(DockerV2Schema2MediaType),
              ErrorText("Can not convert manifest list to MIME type \"application/vnd.docker.distribution.manifest.v2+json\", "
                        "which is not a list type"));
  // The index has no entries left at this point. The target type is refused all the same, so the
  // refusal does not depend on the contents.
  EXPECT_THAT(withAnnotations.ConvertToMIMEType(MediaTypeImageManifest),
              ErrorText("Can not convert image index to MIME type \"application/vnd.oci.image.manifest.v1+json\", which is "
                        "not a list type"));
}

TEST(ListValidation, WrittenIndexesPassOCIImageTool) {
  // Uses an external program as a second opinion on the JSON. Machines without it skip the test
  // instead of failing it.
  if (!testutil::HaveProgram("oci-image-tool")) GTEST_SKIP() << "oci-image-tool is not installed";
  testutil::TempDir dir;
  auto list = ListFromBlob(fixture("multi-arch-index/list.json"), DockerV2ListMediaType);
  ASSERT_OK(list);
  auto converted = (*list)->ConvertToMIMEType(MediaTypeImageIndex);
  ASSERT_OK(converted);
  // This index covers what the converted fixture may lack: an entry without a platform, zstd marks
  // and, further down, an annotation on the index itself.
  OCI1Index edited = compressionIndex();
  ASSERT_OK(edited.EditInstances({{.ListOperation = AddListInstance, .AddDigest = d('4'), .AddSize = 4,
                                   .AddMediaType = std::string(MediaTypeImageManifest),
                                   .AddPlatform = ocispec::Platform{.Architecture = "arm", .OS = "linux", .Variant = "v7"},
                                   .AddCompressionAlgorithms = {&pkg::compression::Zstd}}}));
  edited.Annotations = {{"org.opencontainers.image.ref.name", "latest"}};
  int n = 0;
  // Holds plain pointers that own nothing; converted and edited outlive the loop.
  for (const List* l : std::vector<const List*>{converted->get(), &edited}) {
    auto bytes = l->Serialize();
    ASSERT_OK(bytes);
    // The counter gives each index its own file, index0.json and index1.json, in the same
    // directory.
    std::string path = (dir.path() / ("index" + std::to_string(n++) + ".json")).string();
    testutil::WriteFile(path, *bytes);
    auto r = testutil::Run({"oci-image-tool", "validate", "--type", "imageIndex", path});
    // On failure the JSON and the tool's output are printed, as the exit status alone would not
    // say which rule was broken.
    EXPECT_EQ(r.status, 0) << *bytes << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace imgferry::internal::manifest
