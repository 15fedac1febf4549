/*
 * Pins down how manifest bytes are classified, digested, limited in size and refused.
 * Classification and ambiguity checks run from tables of small inline JSON documents, while the
 * digest tests mostly hash fixture files from the source tree. The tests share no state, so they
 * can run in any order. A result is checked with ASSERT_OK before it is dereferenced, and failures
 * are compared by text or by error kind, because callers can depend on either.
 */
#include "internal/manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace imgferry::internal::manifest {
namespace {

using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Takes a path relative to src/manifest/testdata, which belongs to the public module's directory
// and not to this one, so moving files there breaks these tests too.
std::string fixture(const std::string& rel) {
  return testutil::ReadFile(testutil::SourceDir() / "src/manifest/testdata" / rel);
}

// A recognised mediaType is enough by itself, even without a schemaVersion. When there is none,
// the guess rests on the version, the signatures, the config type and the manifests list. An empty
// result means that the format is unknown, and unparsable input gives the same.
TEST(GuessMIMEType, Cases) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  // Three rows are easy to misread. Beside a non-empty manifests list, the config type is returned
  // as it stands, so x/y comes back although it is no manifest type. An empty manifests list does
  // not make an index, so the guess is an image manifest. A mediaType of the wrong JSON type
  // spoils the whole document, although schemaVersion 1 alone would have given schema 1.
  const std::vector<Case> cases = {
      {"schema 2 by media type", R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})",
       std::string(DockerV2Schema2MediaType)},
      {"list by media type", R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json"})",
       std::string(DockerV2ListMediaType)},
      {"OCI manifest by media type", R"({"mediaType":"application/vnd.oci.image.manifest.v1+json"})",
       std::string(MediaTypeImageManifest)},
      {"OCI index by media type", R"({"mediaType":"application/vnd.oci.image.index.v1+json"})",
       std::string(MediaTypeImageIndex)},
      {"schema 1 unsigned", R"({"schemaVersion":1,"name":"a"})", std::string(DockerV2Schema1MediaType)},
      {"schema 1 null signatures", R"({"schemaVersion":1,"signatures":null})", std::string(DockerV2Schema1MediaType)},
      {"schema 1 signed", R"({"schemaVersion":1,"signatures":[]})", std::string(DockerV2Schema1SignedMediaType)},
      {"schema 1 any non-null signatures", R"({"schemaVersion":1,"signatures":7})",
       std::string(DockerV2Schema1SignedMediaType)},
      {"OCI by config type", R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json"}})",
       std::string(MediaTypeImageManifest)},
      {"schema 2 by config type",
       R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.docker.container.image.v1+json"}})",
       std::string(DockerV2Schema2MediaType)},
      {"artifact with own config type", R"({"schemaVersion":2,"config":{"mediaType":"application/x-custom"}})",
       std::string(MediaTypeImageManifest)},
      {"index without media types", R"({"schemaVersion":2,"manifests":[{"digest":"sha256:1"}]})",
       std::string(MediaTypeImageIndex)},
      {"manifests with config type", R"({"schemaVersion":2,"config":{"mediaType":"x/y"},"manifests":[{}]})", "x/y"},
      {"empty manifests", R"({"schemaVersion":2,"manifests":[]})", std::string(MediaTypeImageManifest)},
      {"bad manifests", R"({"schemaVersion":2,"manifests":[{"size":"big"}]})", ""},
      {"bad config", R"({"schemaVersion":2,"config":3})", ""},
      {"unknown media type, version 3", R"({"schemaVersion":3,"mediaType":"x"})", ""},
      {"no version", R"({})", ""},
      {"wrong type of version", R"({"schemaVersion":"1"})", ""},
      {"wrong type of media type", R"({"mediaType":5,"schemaVersion":1})", ""},
      {"not JSON", "{", ""},
      {"not an object", "[1,2]", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows fail on the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuessMIMEType(c.doc), c.want);
  }
}

// The two schema1-signed files hold the same manifest with and without its signatures, so they
// must get different types.
TEST(GuessMIMEType, Fixtures) {
  EXPECT_EQ(GuessMIMEType(fixture("schema1-signed/manifest.json")), DockerV2Schema1SignedMediaType);
  EXPECT_EQ(GuessMIMEType(fixture("schema1-signed/payload.json")), DockerV2Schema1MediaType);
  EXPECT_EQ(GuessMIMEType(fixture("schema2-empty-layers/manifest.json")), DockerV2Schema2MediaType);
  EXPECT_EQ(GuessMIMEType(fixture("multi-arch-index/index.json")), MediaTypeImageIndex);
  EXPECT_EQ(GuessMIMEType(fixture("multi-arch-index/list.json")), DockerV2ListMediaType);
  EXPECT_EQ(GuessMIMEType(fixture("multi-arch-index/manifest-amd64.json")), MediaTypeImageManifest);
}

TEST(NormalizedMIMEType, Cases) {
  for (std::string_view t : {DockerV2Schema1MediaType, DockerV2Schema1SignedMediaType, DockerV2Schema2MediaType,
                             DockerV2ListMediaType, MediaTypeImageManifest, MediaTypeImageIndex})
    EXPECT_EQ(NormalizedMIMEType(t), t);
  // The OCI config type is in this list because being a known type is not enough: only manifest
  // types are kept.
  for (std::string_view t : {"", "application/json", "text/plain", "application/vnd.oci.image.config.v1+json"})
    EXPECT_EQ(NormalizedMIMEType(t), DockerV2Schema1SignedMediaType) << t;
}

TEST(MIMETypeIsMultiImage, Cases) {
  EXPECT_TRUE(MIMETypeIsMultiImage(DockerV2ListMediaType));
  EXPECT_TRUE(MIMETypeIsMultiImage(MediaTypeImageIndex));
  EXPECT_FALSE(MIMETypeIsMultiImage(MediaTypeImageManifest));
  EXPECT_FALSE(MIMETypeIsMultiImage(DockerV2Schema2MediaType));
  // An empty type is no list, which agrees with NormalizedMIMEType taking it for a signed schema 1
  // manifest.
  EXPECT_FALSE(MIMETypeIsMultiImage(""));
}

// The fixture pair ties the digest to the payload: hashing payload.json must give what Digest
// gives for the signed document, so replacing a signature leaves the digest alone.
TEST(ManifestDigest, SignedSchema1IgnoresSignatures) {
  std::string signedDoc = fixture("schema1-signed/manifest.json");
  std::string payload = fixture("schema1-signed/payload.json");
  auto d = Digest(signedDoc);
  ASSERT_OK(d);
  EXPECT_EQ(*d, digest::Digest::FromBytes(payload));
  // Without this check, a payload file identical to the signed one would let an implementation
  // that hashes the raw bytes pass.
  EXPECT_NE(*d, digest::Digest::FromBytes(signedDoc));
  auto m = MatchesDigest(signedDoc, digest::Digest::FromBytes(payload));
  ASSERT_OK(m);
  EXPECT_TRUE(*m);
}

TEST(ManifestDigest, OtherFormatsHashTheBytes) {
  // payload.json is schema 1 as well, but it is unsigned, so nothing is stripped and it is hashed
  // whole like the other two.
  for (const char* f : {"schema2-empty-layers/manifest.json", "multi-arch-index/index.json", "schema1-signed/payload.json"}) {
    std::string doc = fixture(f);
    auto d = Digest(doc);
    ASSERT_OK(d);
    EXPECT_EQ(*d, digest::Digest::FromBytes(doc)) << f;
  }
  // Not JSON at all still has a digest.
  auto d = Digest("not a manifest");
  ASSERT_OK(d);
  EXPECT_EQ(d->String(), digest::Digest::FromBytes("not a manifest").String());
}

TEST(ManifestDigest, MatchesDigestComparesWholeText) {
  std::string doc = fixture("schema2-empty-layers/manifest.json");
  auto good = digest::Digest::FromBytes(doc);
  auto m = MatchesDigest(doc, good);
  ASSERT_OK(m);
  EXPECT_TRUE(*m);
  // A mismatch is a successful result that holds false, so success is asserted first and the value
  // is looked at afterwards.
  auto other = MatchesDigest(doc, digest::Digest::FromBytes("x"));
  ASSERT_OK(other);
  EXPECT_FALSE(*other);
  // The same value under another algorithm name is not a match.
  auto renamed = MatchesDigest(doc, digest::Digest::FromValidated("sha512:" + std::string(good.Encoded())));
  // The renamed text keeps the hex digits and differs only before the colon, so comparing
  // Encoded() alone would give true here.
  ASSERT_OK(renamed);
  EXPECT_FALSE(*renamed);
}

// A non-null signatures member is enough for a document to be classed as signed, so Digest has to
// extract the payload and can fail. MatchesDigest passes that failure on, because false would
// report a mismatch although no digest was computed.
TEST(ManifestDigest, BrokenSignatureIsAnErrorNotAMismatch) {
  // Looks signed, but the signature block cannot be read.
  std::string doc = R"({"schemaVersion":1,"signatures":[{"protected":"!!"}]})";
  EXPECT_THAT(Digest(doc), ErrorText(HasSubstr("base64 decode error")));
  // The expected digest is the hash of the raw bytes, so a fallback to hashing the whole document
  // would show up here as a match.
  EXPECT_THAT(MatchesDigest(doc, digest::Digest::FromBytes(doc)), ErrorText(HasSubstr("base64 decode error")));
  // An empty list gives no format length to cut the payload with.
  EXPECT_THAT(Digest(R"({"schemaVersion":1,"signatures":[]})"), ErrorText("no signatures"));
}

TEST(ValidateUnambiguousManifestFormat, Cases) {
  struct Case {
    std::string name;
    std::string doc;
    std::string_view type;
    // A bitwise OR of AllowedManifestFields; config and layers together give 1 | 8 = 9.
    unsigned allowed;
    std::string wantError;  // empty: success
  };
  // A member counts when its value is not null, whatever its JSON type, so plain numbers serve as
  // well as lists. The row with several members shows that the error names them in a fixed order
  // and not in document order. The last row allows 31 = 1 + 2 + 4 + 8 + 16, the sum of the defined
  // bits.
  const std::vector<Case> cases = {
      {"schema 2 with manifests", R"({"config":{},"layers":[],"manifests":[]})", DockerV2Schema2MediaType,
       AllowedFieldConfig | AllowedFieldLayers,
       "rejecting ambiguous manifest, unexpected fields []string{\"manifests\"} in supposedly "
       "application/vnd.docker.distribution.manifest.v2+json"},
      {"null member is not present", R"({"config":{},"layers":[],"manifests":null})", DockerV2Schema2MediaType,
       AllowedFieldConfig | AllowedFieldLayers, ""},
      {"OCI with fsLayers", R"({"config":{},"layers":[],"fsLayers":[]})", MediaTypeImageManifest,
       AllowedFieldConfig | AllowedFieldLayers,
       "rejecting ambiguous manifest, unexpected fields []string{\"fsLayers\"} in supposedly "
       "application/vnd.oci.image.manifest.v1+json"},
      {"several in order", R"({"manifests":1,"history":2,"config":3,"layers":4,"fsLayers":5})", MediaTypeImageIndex,
       AllowedFieldManifests,
       "rejecting ambiguous manifest, unexpected fields []string{\"config\", \"fsLayers\", \"history\", "
       "\"layers\"} in supposedly application/vnd.oci.image.index.v1+json"},
      {"all allowed", R"({"config":1,"fsLayers":2,"history":3,"layers":4,"manifests":5})", "x", 31, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateUnambiguousManifestFormat(c.doc, c.type, c.allowed);
    if (c.wantError.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
    }
  }
  // 32 lies just above 31, the highest mask of defined bits. The empty object has no format
  // members, so the error can only come from the mask.
  EXPECT_THAT(ValidateUnambiguousManifestFormat("{}", "x", AllowedFieldFirstUnusedBit), ErrorIs(ErrorKind::Internal));
  // The document ends after the brace. The parse error has to keep its own kind instead of turning
  // into the InvalidArgument of an ambiguous manifest.
  EXPECT_THAT(ValidateUnambiguousManifestFormat("{", "x", AllowedFieldConfig), ErrorIs(ErrorKind::Syntax));
}

// Tests both sides of the limit: 4194304 bytes are returned whole, and one byte more fails.
TEST(ReadAtMost, Limit) {
  const size_t limit = MaxManifestBodySize;
  // The error text further down spells out this number, so a changed constant stops the test here,
  // where the cause is plain.
  ASSERT_EQ(limit, 4194304u);
  io::StringReader exact(std::string(limit, 'a'));
  auto got = ReadAtMost(exact, limit);
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), limit);

  io::StringReader over(std::string(limit + 1, 'a'));
  auto r = ReadAtMost(over, limit);
  EXPECT_THAT(r, ErrorText("exceeded maximum allowed size of 4194304 bytes"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::TooLarge));

  // A limit of 0 is valid and admits empty input, since 0 bytes do not exceed 0.
  io::StringReader empty("");
  auto e = ReadAtMost(empty, 0);
  ASSERT_OK(e);
  EXPECT_EQ(*e, "");
}

TEST(ReadAtMost, ReadErrorsPassThrough) {
  // Fails on the first Read, before a byte is delivered, so the error cannot be mistaken for one
  // about the limit.
  class failing final : public io::Reader {
   public:
    Result<size_t> Read(std::span<std::byte>) override { return Error("disk on fire", ErrorKind::IO); }
  } f;
  // The whole text is compared, so a prefix added by ReadAtMost would fail the test.
  EXPECT_THAT(ReadAtMost(f, 10), ErrorText("disk on fire"));
}

TEST(ManifestErrorDetails, Texts) {
  Error a = NonImageArtifactError::New(std::string(DockerV2Schema2ConfigMediaType));
  EXPECT_EQ(a.Text(), "invalid mixed OCI image with Docker v2s2 config (\"application/vnd.docker.container.image.v1+json\")");
  // As gives null when the error holds no such detail, so the test must stop here before the
  // pointer is used.
  ASSERT_NE(a.As<NonImageArtifactError>(), nullptr);
  EXPECT_EQ(a.As<NonImageArtifactError>()->MIMEType(), DockerV2Schema2ConfigMediaType);
  Error b = NonImageArtifactError::New("application/x-thing");
  EXPECT_EQ(b.Text(), "unsupported image-specific operation on artifact with type \"application/x-thing\"");
  // Wrapping adds context, yet the detail must stay reachable through the outer error, because
  // callers recognise it by type and not by text.
  Error c = Wrap(ManifestLayerCompressionIncompatibilityError::New("no"), "outer");
  EXPECT_NE(c.As<ManifestLayerCompressionIncompatibilityError>(), nullptr);
}

}  // namespace
}  // namespace imgferry::internal::manifest
