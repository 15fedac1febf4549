/*
 * Checks the three single-image formats from parsing to output, using fixture files and small
 * inline documents. A typical test parses a document or builds a manifest from components, reads
 * it through the Manifest methods or edits its layers, and compares the result exactly. Serialised
 * text is compared byte for byte, since a manifest's digest depends on its bytes. Error texts are
 * mostly compared whole, so rewording a message means changing the test as well. The small helpers
 * at the top supply digests, layer edits and configuration fetchers to the tests of all formats.
 */
#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/reference/reference.h"
#include "internal/json/json.h"
#include "manifest/docker_schema1.h"
#include "manifest/docker_schema2.h"
#include "manifest/list.h"
#include "manifest/oci.h"
#include "pkg/compression/compression.h"
#include "tests/testutil/testutil.h"

namespace imgferry::manifest {
namespace {

using internal::digest::Digest;
using testing::ElementsAre;
using testing::Optional;
using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Reads from the source tree rather than the build directory, so the checkout must be present when
// the tests run.
std::string fixture(const std::string& rel) {
  return testutil::ReadFile(testutil::SourceDir() / "src/manifest/testdata" / rel);
}

// Repeats one character 64 times, so digests are easy to tell apart in failures. Some callers pass
// letters such as 'x' or 'q', which are not hexadecimal; use those for comparing only, not in
// documents that a digest-checking parser will read.
Digest dg(char c) { return Digest::FromValidated("sha256:" + std::string(64, c)); }

// The bare 64 characters without the "sha256:" prefix, which is the form schema 1 image IDs take;
// inline documents add the prefix themselves.
std::string hex64(char c) { return std::string(64, c); }

// A config fetcher that serves one blob.
ConfigGetter serving(std::string blob) {
  // The closure owns the blob and returns a copy, so one getter can be called repeatedly. It
  // ignores which blob was asked for; a test that cares about the requested descriptor has to pass
  // its own lambda.
  return [blob = std::move(blob)](const types::BlobInfo&) -> Result<std::string> { return blob; };
}

// With only a character given, the edit replaces digest and size and leaves compression and
// encryption alone. The size of 100 differs from the sizes the tests give their original layers,
// so an assertion can tell a replaced size from a kept one. The algorithm is held as a plain
// pointer and must outlive the edit, as the pkg::compression objects do.
types::BlobInfo layerEdit(char c, types::LayerCompression op = types::KeepCompression,
                          const pkg::compression::types::Algorithm* alg = nullptr,
                          types::LayerCrypto crypto = types::KeepCrypto) {
  types::BlobInfo b;
  b.Digest = dg(c);
  b.Size = 100;
  b.CompressionOperation = op;
  b.CompressionAlgorithm = alg;
  b.CryptoOperation = crypto;
  return b;
}

// --- format dispatch ---

TEST(ManifestFromBlob, Dispatch) {
  struct Case {
    std::string file;
    std::string_view type;
  };
  // The rows reach each of the three parsers, with schema 1 both signed and as bare payload. The
  // last row reuses the signed file under a generic type, so it passes only if the type is
  // normalised before the parser is chosen.
  for (const auto& c : std::vector<Case>{{"schema2-empty-layers/manifest.json", DockerV2Schema2MediaType},
                                         {"multi-arch-index/manifest-amd64.json", MediaTypeImageManifest},
                                         {"schema1-signed/manifest.json", DockerV2Schema1SignedMediaType},
                                         {"schema1-signed/payload.json", DockerV2Schema1MediaType},
                                         // Unlabelled manifests are read as schema 1.
                                         {"schema1-signed/manifest.json", "application/json"}}) {
    SCOPED_TRACE(c.file);
    auto m = FromBlob(fixture(c.file), c.type);
    ASSERT_OK(m);
    // Called through the base pointer; having layers shows that the document was really understood
    // and not just accepted as an empty manifest.
    EXPECT_FALSE((*m)->LayerInfos().empty());
  }
  // Both list formats must be refused with the same text, even though these documents are well
  // formed.
  EXPECT_THAT(FromBlob(fixture("multi-arch-index/index.json"), MediaTypeImageIndex),
              ErrorText("Treating manifest lists as individual manifests is not implemented"));
  EXPECT_THAT(FromBlob(fixture("multi-arch-index/list.json"), DockerV2ListMediaType),
              ErrorText("Treating manifest lists as individual manifests is not implemented"));
  // A schema 2 document claimed to be OCI is refused by the other format's checks.
  EXPECT_THAT(FromBlob(fixture("schema2-empty-layers/manifest.json"), DockerV2Schema1SignedMediaType),
              ErrorText("unsupported schema version 2"));
}

// Feeds each parser input that is empty, truncated, of the wrong JSON kind or wrongly typed
// inside. Whether a document is accepted is left open; the test fails on a crash or when an
// accepted manifest cannot be written again.
TEST(ManifestFromBlob, MalformedInputNeverCrashes) {
  for (std::string_view type : {DockerV2Schema2MediaType, MediaTypeImageManifest, DockerV2Schema1SignedMediaType}) {
    // The last two documents aim at the JSON reader itself: bytes that are not valid UTF-8, and
    // 100000 open brackets, which would exhaust the stack of a reader that recurses without a
    // depth limit.
    for (const std::string& doc : std::vector<std::string>{"", "{", "null", "[]", "42", "\"text\"", R"({"layers":{}})", R"({"layers":[1]})",
                            R"({"config":"x"})", R"({"schemaVersion":"2"})", R"({"fsLayers":[{"blobSum":3}]})",
                            std::string("\xff\xfe{"), std::string(100000, '[')}) {
      // Cut to 20 characters so that the very long bracket document does not flood the failure
      // output.
      SCOPED_TRACE(std::string(type) + " " + doc.substr(0, 20));
      auto m = FromBlob(doc, type);
      if (m) {
        // Whatever parsed must also serialise.
        EXPECT_OK((*m)->Serialize());
      }
    }
  }
}

TEST(DigestOfManifestFile, Cases) {
  testutil::TempDir dir;
  std::string signedPath = (testutil::SourceDir() / "src/manifest/testdata/schema1-signed/manifest.json").string();
  auto d = DigestOfManifestFile(signedPath);
  ASSERT_OK(d);
  // The file on disk contains signatures, yet the digest must be that of the separate payload
  // file. Hashing the raw file bytes would give another value.
  EXPECT_EQ(*d, Digest::FromBytes(fixture("schema1-signed/payload.json")));

  std::string missing = (dir.path() / "missing.json").string();
  // Only the start of the text is fixed, because the rest comes from the failed open.
  EXPECT_THAT(DigestOfManifestFile(missing),
              ErrorText(testing::StartsWith("Error reading manifest from " + missing + ": ")));
  std::string broken = (dir.path() / "broken.json").string();
  // The signatures member makes this count as a signed manifest, so the payload has to be
  // recovered first. One base64url character carries six bits, less than a byte, and cannot be
  // decoded; the call must then fail instead of falling back to hashing the file as it stands.
  testutil::WriteFile(broken, R"({"schemaVersion":1,"signatures":[{"protected":"x"}]})");
  EXPECT_THAT(DigestOfManifestFile(broken),
              ErrorText("Error computing digest: base64 decode error: illegal base64url string"));
}

TEST(AddDummyV2S1Signature, IndentedDocument) {
  // The indentation and the final newline matter: signing has to insert its member in the same
  // layout and still allow these exact bytes to be recovered.
  const std::string doc = "{\n  \"schemaVersion\": 1,\n  \"fsLayers\": []\n}\n";
  auto s = AddDummyV2S1Signature(doc);
  ASSERT_OK(s);
  // The signatures member goes in after the last existing member, indented by the two spaces the
  // document already uses.
  EXPECT_THAT(*s, HasSubstr("\"fsLayers\": [],\n  \"signatures\": [\n    {\n      \"header\": {"));
  EXPECT_EQ(s->back(), '}');
  auto d = internal::manifest::Digest(*s);
  ASSERT_OK(d);
  // The signed text ends in a brace while the original ended in a newline, so this holds only if
  // the signature records the tail that was cut off and the digest puts it back.
  EXPECT_EQ(*d, Digest::FromBytes(doc));
  // Signing starts by checking the JSON: a trailing comma and text after the closing brace are
  // both syntax errors, not something to sign as is.
  EXPECT_THAT(AddDummyV2S1Signature(R"({"a":1,})"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(AddDummyV2S1Signature("{} x"), ErrorIs(ErrorKind::Syntax));
}

// --- schema 2 ---

TEST(Schema2, FixtureRoundTripAndInfos) {
  std::string doc = fixture("schema2-empty-layers/manifest.json");
  auto m = Schema2FromManifest(doc);
  ASSERT_OK(m);
  auto out = m->Serialize();
  ASSERT_OK(out);
  // Must be byte-identical, because any change in spacing or member order would give the manifest
  // a different digest.
  EXPECT_EQ(*out, doc);

  std::string config = fixture("schema2-empty-layers/config.json");
  types::BlobInfo ci = m->ConfigInfo();
  // The descriptor is checked against the real configuration file, so fixture and manifest have to
  // be changed together.
  EXPECT_EQ(ci.Digest, Digest::FromBytes(config));
  EXPECT_EQ(ci.Size, static_cast<int64_t>(config.size()));
  EXPECT_EQ(ci.MediaType, DockerV2Schema2ConfigMediaType);

  std::vector<LayerInfo> layers = m->LayerInfos();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].Digest, Digest::FromBytes(fixture("schema2-empty-layers/blobs/layer1.tar.gz")));
  EXPECT_EQ(layers[1].Size, 32);
  EXPECT_EQ(layers[1].Digest.String(), "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4");
  EXPECT_EQ(layers[1].MediaType, DockerV2Schema2LayerMediaType);
  // Schema 2 layers are not flagged as empty, not even this one, whose digest belongs to the layer
  // that the schema 1 fixture marks as throwaway.
  EXPECT_FALSE(layers[1].EmptyLayer);

  // The diff IDs may be left out here, since the ID is the hexadecimal part of the configuration
  // digest. Schema 1 has to compute its ID from them instead.
  auto id = m->ImageID({});
  ASSERT_OK(id);
  EXPECT_EQ(*id, ci.Digest.Encoded());
}

TEST(Schema2, Inspect) {
  auto m = Schema2FromManifest(fixture("schema2-empty-layers/manifest.json"));
  ASSERT_OK(m);
  // Records the descriptor Inspect passes to the getter, to show that it asks for the manifest's
  // own configuration blob.
  types::BlobInfo asked;
  auto info = m->Inspect([&](const types::BlobInfo& b) -> Result<std::string> {
    asked = b;
    return fixture("schema2-empty-layers/config.json");
  });
  ASSERT_OK(info);
  EXPECT_EQ(asked.Digest, m->ConfigInfo().Digest);
  // A schema 2 manifest holds no tag, so the field stays empty, unlike in schema 1.
  EXPECT_EQ(info->Tag, "");
  ASSERT_TRUE(info->Created.has_value());
  auto created = info->Created->FormatRFC3339Nano();
  ASSERT_OK(created);
  // All nine fractional digits must survive; a time kept in microseconds would lose the last
  // three.
  EXPECT_EQ(*created, "2024-05-01T12:00:04.123456789Z");
  EXPECT_EQ(info->DockerVersion, "24.0.7");
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Os, "linux");
  EXPECT_EQ(info->Author, "Fixture Maker <fixtures@example.com>");
  EXPECT_EQ(info->Labels, (std::map<std::string, std::string>{{"org.example.fixture", "schema2-empty-layers"}}));
  EXPECT_THAT(info->Env, Optional(ElementsAre("PATH=/usr/bin:/bin", "GREETING=hi")));
  ASSERT_EQ(info->LayersData.size(), 2u);
  EXPECT_EQ(info->Layers[1].String(), "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4");
  EXPECT_EQ(info->LayersData[1].MIMEType, DockerV2Schema2LayerMediaType);
  EXPECT_EQ(info->LayersData[1].Size, 32);

  // A configuration without "created" inspects as the zero time.
  auto bare = m->Inspect(serving("{}"));
  ASSERT_OK(bare);
  // Present but zero, not absent. The OCI format differs here: without "created" its field has no
  // value at all.
  ASSERT_TRUE(bare->Created.has_value());
  EXPECT_TRUE(bare->Created->IsZero());
  // Fetch and parse errors come back.
  EXPECT_THAT(m->Inspect([](const types::BlobInfo&) -> Result<std::string> { return Error("gone", ErrorKind::NotFound); }),
              ErrorIs(ErrorKind::NotFound));
  // The getter succeeds in this case and the truncated text fails in the parser, so the error kind
  // is Syntax and not that of a fetch.
  EXPECT_THAT(m->Inspect(serving("{")), ErrorIs(ErrorKind::Syntax));
}

TEST(Schema2, ParseChecks) {
  // A valid manifest apart from the word LAYER, which each check replaces with the layer media
  // type it wants to try.
  const std::string base =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":2,"digest":"sha256:)" +
      hex64('c') + R"("},"layers":[{"mediaType":"LAYER","size":1,"digest":"sha256:)" + hex64('1') + R"("}]})";
  auto with = [&](std::string layerType) {
    std::string s = base;
    // The search is case-sensitive, so it skips the "layers" member name and finds the
    // placeholder; 5 is the placeholder's length.
    s.replace(s.find("LAYER"), 5, layerType);
    return s;
  };
  // These four are the layer types the schema 2 parser is expected to take: gzip and uncompressed,
  // each in a plain and a foreign variant.
  for (std::string_view ok : {DockerV2Schema2LayerMediaType, DockerV2SchemaLayerMediaTypeUncompressed,
                              DockerV2Schema2ForeignLayerMediaType, DockerV2Schema2ForeignLayerMediaTypeGzip}) {
    auto m = Schema2FromManifest(with(std::string(ok)));
    ASSERT_OK(m);
    auto out = m->Serialize();
    ASSERT_OK(out);
    EXPECT_EQ(*out, with(std::string(ok)));
  }
  // An OCI layer type is refused even though it also describes a gzip tar, because the two
  // formats' types must not be mixed in one manifest.
  EXPECT_THAT(Schema2FromManifest(with(std::string(MediaTypeImageLayerGzip))),
              ErrorText("unsupported docker v2s2 media type: \"application/vnd.oci.image.layer.v1.tar+gzip\""));
  EXPECT_THAT(Schema2FromManifest(R"({"schemaVersion":2,"config":{},"layers":[]})"),
              ErrorText("unsupported docker v2s2 media type: \"\""));
  std::string withManifests = with(std::string(DockerV2Schema2LayerMediaType));
  // Inserting at size minus one places the text just before the closing brace, which adds one more
  // top-level member.
  withManifests.insert(withManifests.size() - 1, R"(,"manifests":[])");
  EXPECT_THAT(Schema2FromManifest(withManifests),
              ErrorText("rejecting ambiguous manifest, unexpected fields []string{\"manifests\"} in supposedly "
                        "application/vnd.docker.distribution.manifest.v2+json"));
  std::string withNull = with(std::string(DockerV2Schema2LayerMediaType));
  withNull.insert(withNull.size() - 1, R"(,"manifests":null)");
  // A null member counts as missing, so it does not make the manifest ambiguous, whereas the empty
  // list above does.
  EXPECT_OK(Schema2FromManifest(withNull));
  EXPECT_THAT(Schema2FromManifest(R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","layers":[{"size":"1"}]})"),
              ErrorIs(ErrorKind::Syntax));
}

// Each row edits a one-layer manifest and states the resulting media type, the error, or both.
// Both are set for the encryption row, because there the descriptor is rewritten before the call
// refuses the edit.
TEST(Schema2, UpdateLayerInfos) {
  struct Case {
    std::string name;
    std::string_view original;
    types::BlobInfo edit;
    std::string want;       // the new media type, or
    std::string wantError;  // the whole error text
  };
  const auto& gz = pkg::compression::Gzip;
  const auto& zst = pkg::compression::Zstd;
  // The operation decides the new type, not the algorithm alone. Compressing an uncompressed layer
  // with gzip gives the gzip type, and a foreign layer stays in the foreign family.
  // KeepCompression with a gzip algorithm changes nothing, and neither does CompressLayer without
  // an algorithm. Zstd and zstd:chunked are known but have no schema 2 type, while bzip2 gets a
  // different message. An unlisted operation such as 9 is an error. The configuration type passes
  // the check of the original type but belongs to no layer family, so it fails only at
  // decompression.
  const std::vector<Case> cases = {
      {"keep", DockerV2Schema2LayerMediaType, layerEdit('a'), std::string(DockerV2Schema2LayerMediaType), ""},
      {"keep with detected gzip", DockerV2Schema2LayerMediaType, layerEdit('a', types::KeepCompression, &gz),
       std::string(DockerV2Schema2LayerMediaType), ""},
      {"compress", DockerV2SchemaLayerMediaTypeUncompressed, layerEdit('a', types::CompressLayer, &gz),
       std::string(DockerV2Schema2LayerMediaType), ""},
      {"compress foreign", DockerV2Schema2ForeignLayerMediaType, layerEdit('a', types::CompressLayer, &gz),
       std::string(DockerV2Schema2ForeignLayerMediaTypeGzip), ""},
      {"compress without algorithm keeps", DockerV2SchemaLayerMediaTypeUncompressed,
       layerEdit('a', types::CompressLayer), std::string(DockerV2SchemaLayerMediaTypeUncompressed), ""},
      {"decompress", DockerV2Schema2LayerMediaType, layerEdit('a', types::DecompressLayer),
       std::string(DockerV2SchemaLayerMediaTypeUncompressed), ""},
      {"zstd refused", DockerV2Schema2LayerMediaType, layerEdit('a', types::CompressLayer, &zst), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": zstd compression is not supported for type \"application/vnd.docker.image.rootfs.diff.tar.gzip\""},
      {"zstd:chunked refused", DockerV2Schema2LayerMediaType,
       layerEdit('a', types::CompressLayer, &pkg::compression::ZstdChunked), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": zstd:chunked compression is not supported for type \"application/vnd.docker.image.rootfs.diff.tar.gzip\""},
      {"bzip2 unknown", DockerV2Schema2LayerMediaType, layerEdit('a', types::CompressLayer, &pkg::compression::Bzip2), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": unknown compressed with algorithm bzip2 variant for type application/vnd.docker.image.rootfs.diff.tar.gzip"},
      {"bad operation", DockerV2Schema2LayerMediaType, layerEdit('a', static_cast<types::LayerCompression>(9)), "",
       "preparing updated manifest, layer \"" + dg('a').String() + "\": unknown compression operation (9)"},
      {"unknown original", MediaTypeImageLayerGzip, layerEdit('a'), "",
       "Error preparing updated manifest: unknown media type of original layer \"" + dg('a').String() +
           "\": \"application/vnd.oci.image.layer.v1.tar+gzip\""},
      {"config type is no layer family", DockerV2Schema2ConfigMediaType, layerEdit('a', types::DecompressLayer), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": unsupported MIME type for decompression: application/vnd.docker.container.image.v1+json"},
      {"encryption", DockerV2Schema2LayerMediaType,
       layerEdit('a', types::KeepCompression, nullptr, types::CryptoEncrypt), std::string(DockerV2Schema2LayerMediaType),
       "encryption change (for layer \"" + dg('a').String() + "\") is not supported in schema2 manifests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original digest, size and URL all differ from those in the edit, so the assertions below
    // can show that each one was replaced.
    Schema2 m = Schema2FromComponents({.MediaType = std::string(DockerV2Schema2ConfigMediaType), .Size = 2, .Digest = dg('c').String()},
                                      {{.MediaType = std::string(c.original), .Size = 5, .Digest = dg('1').String(), .URLs = {"http://old"}}});
    auto edit = c.edit;
    edit.URLs = {"http://new"};
    auto r = m.UpdateLayerInfos({edit});
    if (c.wantError.empty()) {
      ASSERT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
    }
    if (!c.want.empty()) {
      // Written, even when the call failed afterwards.
      EXPECT_EQ(m.LayersDescriptors[0].MediaType, c.want);
      EXPECT_EQ(m.LayersDescriptors[0].Digest, dg('a').String());
      EXPECT_EQ(m.LayersDescriptors[0].Size, 100);
      EXPECT_THAT(m.LayersDescriptors[0].URLs, ElementsAre("http://new"));
    }
  }
  // Building from components does no validation, so an empty configuration descriptor is fine for
  // checks that look only at layers.
  Schema2 m = Schema2FromComponents({}, {{.MediaType = std::string(DockerV2Schema2LayerMediaType)}});
  // Edits are matched to layers by position, so a different count is refused outright.
  EXPECT_THAT(m.UpdateLayerInfos({}), ErrorText("Error preparing updated manifest: layer count changed from 1 to 0"));
  auto incompatible = m.UpdateLayerInfos({layerEdit('a', types::CompressLayer, &pkg::compression::Zstd)});
  ASSERT_FALSE(incompatible.ok());
  // The typed cause must still be found under the wrapped message, so that a caller can recognise
  // an incompatible compression without comparing texts.
  EXPECT_NE(incompatible.error().As<ManifestLayerCompressionIncompatibilityError>(), nullptr);
}

TEST(Schema2, CanChangeLayerCompressionAndImageID) {
  // The short digest is accepted here and causes an error only when ImageID needs its hexadecimal
  // part.
  Schema2 m = Schema2FromComponents({.Digest = "sha256:short"}, {});
  // The answer depends on the media type alone. Both schema 2 types qualify, the foreign one
  // included; an OCI type or an empty one does not, since a schema 2 manifest has no other variant
  // to switch it to.
  EXPECT_TRUE(m.CanChangeLayerCompression(DockerV2Schema2LayerMediaType));
  EXPECT_TRUE(m.CanChangeLayerCompression(DockerV2Schema2ForeignLayerMediaType));
  EXPECT_FALSE(m.CanChangeLayerCompression(MediaTypeImageLayerGzip));
  EXPECT_FALSE(m.CanChangeLayerCompression(""));
  EXPECT_THAT(m.ImageID({}), ErrorIs(ErrorKind::InvalidArgument));
}

TEST(Schema2, ConfigRecordsRoundTrip) {
  // Docker's own form: every always-written member, nulls included.
  std::string config =
      R"({"id":"abc","comment":"c","created":"2015-10-31T22:22:56.015925234+01:00","container":"ctr","container_config":{"Hostname":"h","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"ExposedPorts":{"80/tcp":{}},"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":["/bin/sh","-c","#(nop) CMD [\"sh\"]"],"Healthcheck":{"Test":["CMD","true"],"Interval":1000000000,"Retries":3},"ArgsEscaped":true,"Image":"sha256:x","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":{}},"docker_version":"1.8.2","config":{"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":[],"Cmd":null,"Image":"","Volumes":{"/data":{}},"WorkingDir":"","Entrypoint":["/e"],"NetworkDisabled":true,"MacAddress":"m","OnBuild":[],"Labels":null,"StopSignal":"SIGINT","StopTimeout":5,"Shell":["/bin/bash"]},"architecture":"amd64","variant":"v1","os":"linux","Size":7,"parent":"sha256:p","rootfs":{"type":"layers","diff_ids":["sha256:d"]},"history":[{"created":"0001-01-01T00:00:00Z","empty_layer":true}],"os.version":"10","os.features":["f"]})";
  auto img = Schema2ImageFromJSON(config);
  ASSERT_OK(img);
  // The record has two parent fields. The "parent" member of the full image document must land in
  // ParentDigest and leave Parent empty, or writing the record back could place the value wrongly.
  EXPECT_EQ(img->ParentDigest, "sha256:p");
  EXPECT_EQ(img->Parent, "");
  auto v = ToJSON(*img);
  ASSERT_OK(v);
  // Exact text equality covers details that a field comparison would miss: Env is null in one
  // record and an empty list in the other, the creation time keeps its +01:00 offset and
  // nanoseconds, and the zero time in the history is written out.
  EXPECT_EQ(internal::json::Marshal(*v), config);

  // A single text reads as a one-element command.
  auto single = Schema2V1ImageFromJSON(R"({"config":{"Cmd":"sh -c true","Entrypoint":"e"}})");
  ASSERT_OK(single);
  // The text stays whole and is not split at its spaces into three arguments.
  EXPECT_THAT(*single->Config->Cmd, ElementsAre("sh -c true"));
  EXPECT_THAT(*single->Config->Entrypoint, ElementsAre("e"));
  // Accepting a single text does not extend to other JSON kinds, so a number is a syntax error.
  EXPECT_THAT(Schema2V1ImageFromJSON(R"({"config":{"Cmd":5}})"), ErrorIs(ErrorKind::Syntax));
  // A creation time that does not parse fails the whole record instead of being read as absent.
  EXPECT_THAT(Schema2V1ImageFromJSON(R"({"created":"yesterday"})"), ErrorIs(ErrorKind::Syntax));
}

// --- OCI ---

TEST(OCI1, FixtureRoundTripAndInfos) {
  std::string doc = fixture("multi-arch-index/manifest-arm-v7.json");
  auto m = OCI1FromManifest(doc);
  ASSERT_OK(m);
  auto out = m->Serialize();
  ASSERT_OK(out);
  // As with schema 2, the text must come back unchanged so that the manifest keeps its digest.
  EXPECT_EQ(*out, doc);
  std::string config = fixture("multi-arch-index/config-arm-v7.json");
  EXPECT_EQ(m->ConfigInfo().Digest, Digest::FromBytes(config));
  EXPECT_EQ(m->ConfigInfo().MediaType, MediaTypeImageConfig);
  ASSERT_EQ(m->LayerInfos().size(), 1u);
  EXPECT_EQ(m->LayerInfos()[0].MediaType, MediaTypeImageLayerGzip);

  auto info = m->Inspect(serving(config));
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "arm");
  // The variant is needed here to tell ARM versions apart, as the architecture alone says just
  // "arm".
  EXPECT_EQ(info->Variant, "v7");
  EXPECT_EQ(info->Os, "linux");
  EXPECT_FALSE(info->Created.has_value());  // the OCI config has none
  auto id = m->ImageID({});
  ASSERT_OK(id);
  EXPECT_EQ(*id, Digest::FromBytes(config).Encoded());
}

TEST(OCI1, InspectReadsBothForms) {
  // Designated initialisers have to follow the declaration order, and the two formats differ: the
  // OCI descriptor has Digest before Size, the schema 2 one has Size first.
  OCI1 m = OCI1FromComponents({.MediaType = std::string(MediaTypeImageConfig), .Digest = dg('c').String(), .Size = 1},
                              {{.MediaType = std::string(MediaTypeImageLayerZstd), .Digest = dg('1').String(), .Size = 9,
                                .Annotations = {{"k", "v"}}}});
  auto info = m.Inspect(serving(
      R"({"created":"2023-01-01T00:00:00+05:00","author":"a","architecture":"s390x","os":"linux","variant":"x","docker_version":"25.0","config":{"Env":["E=1"],"Labels":{"l":"v"}},"rootfs":{"type":"layers","diff_ids":[]}})"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->Created.has_value());
  auto created = info->Created->FormatRFC3339Nano();
  ASSERT_OK(created);
  // The +05:00 offset is kept; converting to UTC would print 19:00 on the last day of 2022.
  EXPECT_EQ(*created, "2023-01-01T00:00:00+05:00");
  // The engine version is read from an OCI configuration as well, although the OCI image
  // specification does not define that member.
  EXPECT_EQ(info->DockerVersion, "25.0");
  EXPECT_EQ(info->Author, "a");
  EXPECT_EQ(info->Variant, "x");
  EXPECT_THAT(info->Env, Optional(ElementsAre("E=1")));
  EXPECT_EQ(info->Labels->at("l"), "v");
  ASSERT_EQ(info->LayersData.size(), 1u);
  // Annotations come from the manifest's layer descriptor, whereas labels and environment come
  // from the fetched configuration.
  EXPECT_EQ(info->LayersData[0].Annotations->at("k"), "v");
  EXPECT_EQ(info->LayersData[0].MIMEType, MediaTypeImageLayerZstd);
}

TEST(Inspect, EmptyAndAbsentDiffer) {
  // Labels, Env and layer annotations keep whether the documents had them:
  // an empty object or list is there, a missing one or null is not.
  const std::string layer = R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":1,"digest":")" +
                            dg('1').String() + R"(")";
  auto m = OCI1FromManifest(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                            R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":1,"digest":")" +
                            dg('c').String() + R"("},"layers":[)" + layer + R"(,"annotations":{}},)" + layer +
                            R"(,"annotations":null},)" + layer + "}]}");
  ASSERT_OK(m);
  struct Case {
    const char* config;
    bool labels, env;
  };
  // The rows cover both members empty, both null, both missing, no config object at all, and one
  // present without the other. The last row shows that the two are tracked separately.
  for (const Case& c : {Case{R"({"config":{"Labels":{},"Env":[]}})", true, true},
                        Case{R"({"config":{"Labels":null,"Env":null}})", false, false},
                        Case{R"({"config":{}})", false, false}, Case{R"({})", false, false},
                        Case{R"({"config":{"Env":[]}})", false, true}}) {
    SCOPED_TRACE(c.config);
    auto info = m->Inspect(serving(c.config));
    ASSERT_OK(info);
    EXPECT_EQ(info->Labels.has_value(), c.labels);
    EXPECT_EQ(info->Env.has_value(), c.env);
    // Only dereference the optional when the row expects a value; reading an empty one is
    // undefined behaviour.
    if (c.labels) {
      EXPECT_TRUE(info->Labels->empty());
    }
    if (c.env) {
      EXPECT_TRUE(info->Env->empty());
    }
    ASSERT_EQ(info->LayersData.size(), 3u);
    // The layers come from the manifest, which is the same in each round, so these results must
    // not vary with the configuration.
    EXPECT_THAT(info->LayersData[0].Annotations, Optional(::testing::IsEmpty()));
    EXPECT_EQ(info->LayersData[1].Annotations, std::nullopt);
    EXPECT_EQ(info->LayersData[2].Annotations, std::nullopt);
  }
}

TEST(OCI1, Artifacts) {
  // A configuration type that is not an image's makes this an artifact. Such a manifest can be
  // held and written, but questions about an image have no answer for it.
  OCI1 artifact = OCI1FromComponents({.MediaType = "application/vnd.example.thing", .Digest = dg('c').String(), .Size = 1}, {});
  EXPECT_THAT(artifact.Inspect(serving("{}")),
              ErrorText("unsupported image-specific operation on artifact with type \"application/vnd.example.thing\""));
  EXPECT_THAT(artifact.ImageID({}), ErrorIs(ErrorKind::Unsupported));
  // The layer type alone would allow a change; the manifest being an artifact overrules it.
  EXPECT_FALSE(artifact.CanChangeLayerCompression(MediaTypeImageLayerGzip));
  // Once set, the artifact type is named in the error in place of the configuration type.
  artifact.ArtifactType = "application/vnd.example.artifact";
  auto r = artifact.ImageID({});
  EXPECT_THAT(r, ErrorText("unsupported image-specific operation on artifact with type \"application/vnd.example.artifact\""));
  ASSERT_FALSE(r.ok());
  // Callers can find the typed error and read the offending type from it, without parsing the
  // message.
  ASSERT_NE(r.error().As<NonImageArtifactError>(), nullptr);
  EXPECT_EQ(r.error().As<NonImageArtifactError>()->MIMEType(), "application/vnd.example.artifact");
  // A Docker configuration inside an OCI manifest is reported as a mix of formats and not as an
  // artifact, which gives the user a more exact reason.
  OCI1 mixed = OCI1FromComponents({.MediaType = std::string(DockerV2Schema2ConfigMediaType), .Digest = dg('c').String()}, {});
  EXPECT_THAT(mixed.Inspect(serving("{}")),
              ErrorText("invalid mixed OCI image with Docker v2s2 config (\"application/vnd.docker.container.image.v1+json\")"));

  // Artifacts still parse and serialise.
  std::string doc =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/vnd.example.sbom","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2,"data":"e30="},"layers":[],"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
      hex64('5') + R"(","size":10}})";
  // The added members must not confuse format detection, which has to settle on the OCI image
  // manifest type.
  EXPECT_EQ(GuessMIMEType(doc), MediaTypeImageManifest);
  auto m = OCI1FromManifest(doc);
  ASSERT_OK(m);
  auto out = m->Serialize();
  ASSERT_OK(out);
  // The artifact type, the inline data and the subject must all survive, or the rewritten manifest
  // would have another digest and lose its link to the subject.
  EXPECT_EQ(*out, doc);
  // Even an empty fsLayers list is refused, since the document could then also be read as schema
  // 1.
  EXPECT_THAT(OCI1FromManifest(R"({"schemaVersion":2,"config":{},"layers":[],"fsLayers":[]})"),
              ErrorText("rejecting ambiguous manifest, unexpected fields []string{\"fsLayers\"} in supposedly "
                        "application/vnd.oci.image.manifest.v1+json"));
}

TEST(OCI1, UpdateLayerInfos) {
  struct Case {
    std::string name;
    // An owned string, unlike in the schema 2 table, because these types are put together from a
    // base and a suffix.
    std::string original;
    types::BlobInfo edit;
    std::string want;
    std::string wantError;
  };
  const auto& gz = pkg::compression::Gzip;
  const auto& zst = pkg::compression::Zstd;
  const std::string layer(MediaTypeImageLayer);
  // The rows fix the order of the steps: decrypt, change the compression, then encrypt. Decrypting
  // and decompressing "+gzip+encrypted" first gives "+gzip" and then the plain layer type; the
  // other way round would fail, as an encrypted type cannot be decompressed. Likewise "+zstd" with
  // decompress and encrypt becomes plain and then "+encrypted". Chunked zstd is written as
  // ordinary "+zstd". Decrypting a plain type or encrypting an encrypted one is an error. An
  // unknown type passes if nothing changes, but not with a compression edit.
  const std::vector<Case> cases = {
      {"decompress zstd", layer + "+zstd", layerEdit('a', types::DecompressLayer), layer, ""},
      {"decompress and encrypt", layer + "+zstd", layerEdit('a', types::DecompressLayer, nullptr, types::CryptoEncrypt),
       layer + "+encrypted", ""},
      {"gzip to zstd", layer + "+gzip", layerEdit('a', types::CompressLayer, &zst), layer + "+zstd", ""},
      {"chunked indexes as zstd", layer, layerEdit('a', types::CompressLayer, &pkg::compression::ZstdChunked),
       layer + "+zstd", ""},
      {"non-distributable", std::string(MediaTypeImageLayerNonDistributable), layerEdit('a', types::CompressLayer, &gz),
       std::string(MediaTypeImageLayerNonDistributableGzip), ""},
      {"decrypt", layer + "+gzip+encrypted", layerEdit('a', types::KeepCompression, nullptr, types::CryptoDecrypt),
       layer + "+gzip", ""},
      {"decrypt and decompress", layer + "+gzip+encrypted", layerEdit('a', types::DecompressLayer, nullptr, types::CryptoDecrypt),
       layer, ""},
      {"encrypt gzip", layer + "+gzip", layerEdit('a', types::KeepCompression, nullptr, types::CryptoEncrypt),
       layer + "+gzip+encrypted", ""},
      {"decrypt plain", layer + "+gzip", layerEdit('a', types::KeepCompression, nullptr, types::CryptoDecrypt), "",
       "error preparing updated manifest: decryption specified but original mediatype is not encrypted: "
       "\"application/vnd.oci.image.layer.v1.tar+gzip\""},
      {"encrypt encrypted", layer + "+gzip+encrypted", layerEdit('a', types::KeepCompression, nullptr, types::CryptoEncrypt),
       "", "error preparing updated manifest: encryption specified but no counterpart for mediatype: "
           "\"application/vnd.oci.image.layer.v1.tar+gzip+encrypted\""},
      {"encrypted keeps compression edits out", layer + "+gzip+encrypted", layerEdit('a', types::DecompressLayer), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": unsupported MIME type for decompression: application/vnd.oci.image.layer.v1.tar+gzip+encrypted"},
      {"unknown type compress", "application/x-other", layerEdit('a', types::CompressLayer, &gz), "",
       "preparing updated manifest, layer \"" + dg('a').String() +
           "\": unsupported MIME type for compression: application/x-other"},
      {"empty type", "", layerEdit('a', types::DecompressLayer), "",
       "preparing updated manifest, layer \"" + dg('a').String() + "\": cannot update unknown MIME type"},
      {"keep unknown type", "application/x-other", layerEdit('a'), "application/x-other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original layer carries annotations, inline data and an artifact type, so that the
    // comparison below can show they are gone after an update.
    OCI1 m = OCI1FromComponents({.MediaType = std::string(MediaTypeImageConfig), .Digest = dg('c').String(), .Size = 1},
                                {{.MediaType = c.original, .Digest = dg('1').String(), .Size = 5,
                                  .Annotations = {{"old", "1"}}, .Data = "x", .ArtifactType = "t/t"}});
    auto edit = c.edit;
    edit.Annotations = {{"new", "2"}};
    auto r = m.UpdateLayerInfos({edit});
    // Nothing is checked about the manifest after a failure, since it may be partly rewritten by
    // then.
    if (!c.wantError.empty()) {
      EXPECT_THAT(r, ErrorText(c.wantError));
      continue;
    }
    ASSERT_OK(r);
    // Only media type, digest, size, annotations and URLs survive.
    EXPECT_EQ(m.Layers[0], (ocispec::Descriptor{.MediaType = c.want, .Digest = dg('a').String(), .Size = 100,
                                                .Annotations = {{"new", "2"}}}));
  }
  OCI1 m = OCI1FromComponents({}, {});
  // Adding a layer is refused like removing one; an update can only replace what is there.
  EXPECT_THAT(m.UpdateLayerInfos({layerEdit('a')}),
              ErrorText("Error preparing updated manifest: layer count changed from 0 to 1"));
}

TEST(OCI1, WrittenManifestsPassOCIImageTool) {
  // The tool is optional on a developer's machine, so its absence skips the test instead of
  // failing it.
  if (!testutil::HaveProgram("oci-image-tool")) GTEST_SKIP() << "oci-image-tool is not installed";
  testutil::TempDir dir;
  auto fromFixture = OCI1FromManifest(fixture("multi-arch-index/manifest-amd64.json"));
  ASSERT_OK(fromFixture);
  // One edit that changes both compression and encryption, so the tool also gets to see a combined
  // suffix that the library derived.
  ASSERT_OK(fromFixture->UpdateLayerInfos({layerEdit('a', types::CompressLayer, &pkg::compression::Zstd, types::CryptoEncrypt)}));
  // The second manifest is built without parsing and fills in URLs and annotations, which
  // exercises the optional members.
  OCI1 built = OCI1FromComponents(
      {.MediaType = std::string(MediaTypeImageConfig), .Digest = dg('c').String(), .Size = 3},
      {{.MediaType = std::string(MediaTypeImageLayerNonDistributableGzip), .Digest = dg('1').String(), .Size = 5,
        .URLs = {"https://example.com/layer"}, .Annotations = {{"org.opencontainers.image.title", "l"}}}});
  built.Annotations = {{"org.opencontainers.image.created", "2024-01-01T00:00:00Z"}};
  int n = 0;
  // Holds pointers to the two local objects, which outlive the loop; nothing is copied.
  for (const OCI1* m : std::vector<const OCI1*>{&*fromFixture, &built}) {
    auto bytes = m->Serialize();
    ASSERT_OK(bytes);
    std::string path = (dir.path() / ("manifest" + std::to_string(n++) + ".json")).string();
    testutil::WriteFile(path, *bytes);
    // The digests are made up and no blobs are on disk, so the tool is asked to check the manifest
    // file alone.
    auto r = testutil::Run({"oci-image-tool", "validate", "--type", "manifest", path});
    // Prints the document and the tool's output, because the status alone would not tell what was
    // rejected.
    EXPECT_EQ(r.status, 0) << *bytes << "\n" << r.out << r.err;
  }
}

// --- schema 1 ---

TEST(Schema1, SignedFixture) {
  std::string doc = fixture("schema1-signed/manifest.json");
  auto m = Schema1FromManifest(doc);
  ASSERT_OK(m);
  EXPECT_EQ(m->Name, "library/fixture");
  EXPECT_EQ(m->Tag, "latest");
  EXPECT_EQ(m->Architecture, "amd64");
  // The history is stored newest first, so index 0 is the latest entry. LayerInfos returns the
  // reverse order, which is why the throwaway entry is at 0 here and at 2 below.
  ASSERT_EQ(m->ExtractedV1Compatibility.size(), 3u);
  EXPECT_TRUE(m->ExtractedV1Compatibility[0].ThrowAway);

  std::vector<LayerInfo> layers = m->LayerInfos();
  ASSERT_EQ(layers.size(), 3u);
  // Oldest first: the base layer, then b, then the throwaway entry.
  EXPECT_EQ(layers[0].Digest.String(), m->FSLayers[2].BlobSum);
  EXPECT_EQ(layers[2].Digest.String(), "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4");
  EXPECT_FALSE(layers[0].EmptyLayer);
  EXPECT_TRUE(layers[2].EmptyLayer);
  for (const auto& l : layers) {
    // Schema 1 records neither size nor media type for a layer. The size is -1 for unknown,
    // because 0 would claim an empty blob.
    EXPECT_EQ(l.Size, -1);
    EXPECT_EQ(l.MediaType, "");
  }
  // There is no configuration blob; an empty digest is how callers can tell.
  EXPECT_TRUE(m->ConfigInfo().Digest.empty());
  // Layers of this format have an empty media type, so the empty text has to be accepted here,
  // while schema 2 refuses it.
  EXPECT_TRUE(m->CanChangeLayerCompression(""));

  // An empty getter is fine, as the details come from the history inside the manifest. Calling it
  // would throw, so this also shows that it is not used.
  auto info = m->Inspect(nullptr);
  ASSERT_OK(info);
  EXPECT_EQ(info->Tag, "latest");
  EXPECT_EQ(info->DockerVersion, "20.10.7");
  EXPECT_EQ(info->Author, "Fixture Maker");
  EXPECT_EQ(info->Labels->at("fixture"), "schema1");
  EXPECT_THAT(info->Env, Optional(ElementsAre("A=1")));
  auto created = info->Created->FormatRFC3339Nano();
  ASSERT_OK(created);
  // The fraction is printed without trailing zeros, giving 2.5 seconds and not nine digits.
  EXPECT_EQ(*created, "2024-03-01T10:00:02.5Z");
  EXPECT_EQ(info->LayersData.size(), 3u);
  EXPECT_EQ(info->LayersData[0].Size, -1);
}

TEST(Schema1, SerializeSignsWithoutChangingTheDigest) {
  auto m = Schema1FromManifest(fixture("schema1-signed/manifest.json"));
  ASSERT_OK(m);
  auto first = m->Serialize();
  auto second = m->Serialize();
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Each call signs anew with its own key, so two results of the same manifest differ as text.
  // Compare digests, not bytes, to tell whether two schema 1 manifests are the same.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(GuessMIMEType(*first), DockerV2Schema1SignedMediaType);
  std::string unsignedDoc = internal::json::Marshal(m->ToJSON());
  auto d1 = internal::manifest::Digest(*first);
  auto d2 = internal::manifest::Digest(*second);
  ASSERT_OK(d1);
  ASSERT_OK(d2);
  // The digest covers the payload without the signatures, which is why it is equal for both texts.
  EXPECT_EQ(*d1, Digest::FromBytes(unsignedDoc));
  EXPECT_EQ(*d1, *d2);
  // The unsigned document loses its closing brace and the signatures member follows directly, so
  // the payload's bytes stay untouched at the front. It is written compactly here, as the payload
  // itself has no indentation.
  EXPECT_TRUE(first->starts_with(unsignedDoc.substr(0, unsignedDoc.size() - 1) + R"(,"signatures":[{"header":{"jwk":)"));
  // The serialised form parses back to the same manifest.
  auto back = Schema1FromManifest(*first);
  ASSERT_OK(back);
  EXPECT_EQ(internal::json::Marshal(back->ToJSON()), unsignedDoc);
}

// Builds one history entry. An empty parent leaves the member out, as the base layer requires. Any
// extra text is pasted in raw before the closing brace, so it has to begin with a comma.
std::string v1c(const std::string& id, const std::string& parent, const std::string& extra = "") {
  std::string s = R"({"id":")" + id + "\"";
  if (!parent.empty()) s += R"(,"parent":")" + parent + "\"";
  return s + R"(,"created":"2020-01-01T00:00:00Z")" + extra + "}";
}

// Expects the entries newest first, as the format stores them. Entry i gets a layer digest made of
// the digit i, so a test can see which entry survived; this works for up to ten entries, since the
// character after '9' is not a digit.
std::string schema1Doc(const std::vector<std::string>& v1s, int version = 1) {
  std::string fs, hist;
  for (size_t i = 0; i < v1s.size(); i++) {
    if (i) {
      fs += ",";
      hist += ",";
    }
    fs += R"({"blobSum":"sha256:)" + std::string(64, static_cast<char>('0' + i)) + "\"}";
    // The entry is a JSON text stored as a string inside JSON, so it must be quoted and escaped
    // and cannot be pasted in as an object.
    hist += R"({"v1Compatibility":)" + internal::json::QuoteString(v1s[i]) + "}";
  }
  return R"({"name":"n","tag":"t","architecture":"amd64","fsLayers":[)" + fs + R"(],"history":[)" + hist +
         R"(],"schemaVersion":)" + std::to_string(version) + "}";
}

TEST(Schema1, ParseChecks) {
  const std::string a = hex64('a'), b = hex64('b'), c = hex64('c');
  struct Case {
    std::string name;
    std::string doc;
    std::string wantError;
  };
  // Each entry's parent must be the ID of the next, older entry. In the broken chain, c names a as
  // its parent although b comes next, hence "Expected" b and "got" a. The repeated ID row has a at
  // both ends with b between, which cannot be collapsed as a direct repeat. The base layer row
  // fails because its last entry still names a parent. The unequal lengths are caught before the
  // invalid "x" digest matters.
  const std::vector<Case> cases = {
      {"version", schema1Doc({v1c(a, "")}, 2), "unsupported schema version 2"},
      {"ambiguous", R"({"schemaVersion":1,"fsLayers":[],"history":[],"layers":[]})",
       "rejecting ambiguous manifest, unexpected fields []string{\"layers\"} in supposedly "
       "application/vnd.docker.distribution.manifest.v1+prettyjws"},
      {"no layers", R"({"schemaVersion":1,"fsLayers":[],"history":[]})", "no FSLayers in manifest"},
      {"lengths differ", R"({"schemaVersion":1,"fsLayers":[{"blobSum":"x"}],"history":[]})",
       "length of history not equal to number of layers"},
      {"bad history text", schema1Doc({v1c(a, ""), "{"}), "parsing v2s1 history entry 1: "},
      {"bad history type", schema1Doc({R"({"throwaway":"yes"})"}), "parsing v2s1 history entry 0: "},
      {"bad ID", schema1Doc({v1c("ABC", "")}), "image ID \"ABC\" is invalid"},
      {"base has parent", schema1Doc({v1c(b, a), v1c(a, c)}), "Invalid parent ID in the base layer of the image"},
      {"repeated ID", schema1Doc({v1c(a, b), v1c(b, a), v1c(a, "")}), "ID " + a + " appears multiple times in manifest"},
      {"broken chain", schema1Doc({v1c(c, a), v1c(b, a), v1c(a, "")}),
       "Invalid parent ID. Expected " + b + ", got " + a},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Compares only the beginning, since the history entry errors end in the JSON reader's own
    // text.
    EXPECT_THAT(Schema1FromManifest(cs.doc), ErrorText(testing::StartsWith(cs.wantError)));
  }
  // Directly repeated entries collapse into one.
  auto m = Schema1FromManifest(schema1Doc({v1c(c, b), v1c(b, a), v1c(b, a), v1c(a, "")}));
  ASSERT_OK(m);
  // Four entries c, b, b, a become three. Layers, history and the extracted entries are matched by
  // index, so all of them have to lose the same position.
  ASSERT_EQ(m->FSLayers.size(), 3u);
  EXPECT_EQ(m->History.size(), 3u);
  EXPECT_EQ(m->ExtractedV1Compatibility[1].ID, b);
  EXPECT_EQ(m->FSLayers[1].BlobSum, "sha256:" + std::string(64, '2'));  // the later of the two entries stays
}

TEST(Schema1, UpdateLayerInfos) {
  const std::string a = hex64('a'), b = hex64('b');
  auto m = Schema1FromManifest(schema1Doc({v1c(b, a), v1c(a, "")}));
  ASSERT_OK(m);
  // Edits come oldest first while FSLayers is stored newest first, so the list is applied in
  // reverse: x lands at index 1 and y at index 0. Zstd passes, because schema 1 has no media type
  // that would have to express it.
  ASSERT_OK(m->UpdateLayerInfos({layerEdit('x'), layerEdit('y', types::CompressLayer, &pkg::compression::Zstd)}));
  EXPECT_EQ(m->FSLayers[0].BlobSum, dg('y').String());
  EXPECT_EQ(m->FSLayers[1].BlobSum, dg('x').String());
  EXPECT_THAT(m->UpdateLayerInfos({layerEdit('x')}),
              ErrorText("Error preparing updated manifest: layer count changed from 2 to 1"));
  // The encryption request is on the second edit, the newest layer. The refusal does not undo the
  // digests, so both have changed when the call returns.
  EXPECT_THAT(m->UpdateLayerInfos({layerEdit('p'), layerEdit('q', types::KeepCompression, nullptr, types::CryptoEncrypt)}),
              ErrorText("encryption change (for layer \"" + dg('q').String() + "\") is not supported in schema1 manifests"));
  EXPECT_EQ(m->FSLayers[0].BlobSum, dg('q').String());  // written before the refusal
  EXPECT_EQ(m->FSLayers[1].BlobSum, dg('p').String());
}

TEST(Schema1, ToSchema2Config) {
  const std::string a = hex64('a'), b = hex64('b');
  // The spacing, the escaped ">" character, the number 1.50 and the unknown members are
  // deliberate: they show whether the conversion keeps the original text or goes through a parsed
  // record that would normalise it.
  std::string newest =
      R"({"id":")" + b + R"(","parent":")" + a +
      R"(","created":"2020-01-01T00:00:01Z","container_config":{"Cmd":["/bin/sh","-c","echo b \u003e x"]},"docker_version":"1.10.0","architecture":"amd64", "os":"linux","Size":12,"config":{"Env":["A=1"], "Z":1},"weird":1.50,"throwaway":false,"layer_id":"x","parent_id":"y"})";
  // The command is kept in container_config and the entry is marked throwaway, so the conversion
  // should turn it into a history line with an empty layer.
  std::string base = R"({"id":")" + a +
                     R"(","created":"2020-01-01T00:00:00Z","container_config":{"Cmd":["/bin/sh","-c","#(nop) ADD x"]},"author":"me","comment":"base","throwaway":true})";
  auto ref = docker::reference::ParseNormalizedNamed("busybox:1.36");
  ASSERT_OK(ref);
  // Layers and history are passed newest first. The reference is already normalised, which is
  // where "library/" in the name comes from.
  auto m = Schema1FromComponents(ref->get(), {{dg('2').String()}, {dg('1').String()}}, {{newest}, {base}}, "amd64");
  ASSERT_OK(m);
  EXPECT_EQ(m->Name, "library/busybox");
  EXPECT_EQ(m->Tag, "1.36");
  EXPECT_EQ(m->SchemaVersion, 1);

  // The diff IDs go into the result as given. Two are passed although one of the two layers is
  // throwaway, so their number is not checked against the history.
  auto config = m->ToSchema2Config({dg('d'), dg('e')});
  ASSERT_OK(config);
  // The newest entry is the base of the result. Its id, parent, Size, throwaway, layer_id and
  // parent_id members are dropped, while the unknown "weird" stays with its digits as 1.50.
  // Top-level members come out sorted by name. The history is turned round to oldest first, with
  // each command joined by spaces into created_by, and "empty_layer" appears only for the
  // throwaway entry.
  EXPECT_EQ(*config,
            R"({"architecture":"amd64","config":{"Env":["A=1"],"Z":1},"container_config":{"Cmd":["/bin/sh","-c","echo b \u003e x"]},"created":"2020-01-01T00:00:01Z","docker_version":"1.10.0","history":[{"created":"2020-01-01T00:00:00Z","author":"me","created_by":"/bin/sh -c #(nop) ADD x","comment":"base","empty_layer":true},{"created":"2020-01-01T00:00:01Z","created_by":"/bin/sh -c echo b \u003e x"}],"os":"linux","rootfs":{"type":"layers","diff_ids":[")" +
                dg('d').String() + R"(",")" + dg('e').String() + R"("]},"weird":1.50})");
  auto id = m->ImageID({dg('d'), dg('e')});
  ASSERT_OK(id);
  // The ID is the hash of the converted configuration, so it changes with the diff IDs and with
  // any byte of that output.
  EXPECT_EQ(*id, Digest::FromBytes(*config).Encoded());

  // Without diff IDs the rootfs has none.
  auto bare = m->ToSchema2Config({});
  ASSERT_OK(bare);
  EXPECT_THAT(*bare, HasSubstr(R"("rootfs":{"type":"layers"})"));

  // Old engines' configurations are written back in the parsed form first.
  std::string old = newest;
  // Only the engine version changes, so any other difference in the output is due to how old
  // versions are handled. The 6 is the length of "1.10.0".
  old.replace(old.find("1.10.0"), 6, "1.8.2");
  // Without a reference the manifest is still valid and simply has no name or tag.
  auto oldM = Schema1FromComponents(nullptr, {{dg('2').String()}, {dg('1').String()}}, {{old}, {base}}, "amd64");
  ASSERT_OK(oldM);
  EXPECT_EQ(oldM->Name, "");
  EXPECT_EQ(oldM->Tag, "");
  auto oldConfig = oldM->ToSchema2Config({dg('d')});
  ASSERT_OK(oldConfig);
  // Here the parsed record decides what is written: "Z" and "weird" are gone, and members missing
  // from the input, such as Hostname and Tty, appear with their default values. The version 1.10.0
  // run above kept the former and added none of the latter.
  EXPECT_EQ(*oldConfig,
            R"({"architecture":"amd64","config":{"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":["A=1"],"Cmd":null,"Image":"","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null},"container_config":{"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":["/bin/sh","-c","echo b \u003e x"],"Image":"","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null},"created":"2020-01-01T00:00:01Z","docker_version":"1.8.2","history":[{"created":"2020-01-01T00:00:00Z","author":"me","created_by":"/bin/sh -c #(nop) ADD x","comment":"base","empty_layer":true},{"created":"2020-01-01T00:00:01Z","created_by":"/bin/sh -c echo b \u003e x"}],"os":"linux","rootfs":{"type":"layers","diff_ids":[")" +
                dg('d').String() + R"("]}})");

  Schema1 empty;
  // A default-constructed manifest has no newest entry to start from, so the conversion must
  // report an error before it looks at one.
  EXPECT_THAT(empty.ToSchema2Config({}), ErrorText("image has no layers"));
  auto badConfig = Schema1FromComponents(nullptr, {{dg('1').String()}}, {{R"({"created":"x"})"}}, "amd64");
  // Building from components parses the history just as reading a document does, so a bad time is
  // found at once and not during a later conversion.
  EXPECT_THAT(badConfig, ErrorText(testing::StartsWith("parsing v2s1 history entry 0: ")));
  EXPECT_THAT(Schema1FromComponents(nullptr, {}, {}, "amd64"), ErrorText("no FSLayers in manifest"));
}

}  // namespace
}  // namespace imgferry::manifest

namespace imgferry::manifest {
namespace {

// Digests in manifests end up as file names and URL components, so a
// malformed one is refused when the manifest is parsed.
TEST(ManifestFromBlob, RefusesMalformedDigests) {
  // Well formed, and used for the digest that is not under test, so each row has a single thing
  // wrong with it.
  const std::string good = "sha256:" + std::string(64, 'a');
  const std::string bad = "sha256:../../../../etc/passwd";
  struct Case {
    std::string name, doc;
    std::string_view type;
  };
  // Takes the two digests as raw text, because a typed Digest is not meant to hold the malformed
  // values needed here.
  auto schema2 = [&](const std::string& config, const std::string& layer) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":2,"digest":")" +
           config + R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":3,"digest":")" +
           layer + R"("}]})";
  };
  auto oci = [&](const std::string& config, const std::string& layer) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,"digest":")" +
           config + R"("},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":3,"digest":")" +
           layer + R"("}]})";
  };
  // The configuration and layer digests are broken one at a time in each format, since a parser
  // could check one and forget the other. The last row is short and in upper case, so it fails
  // without any path characters.
  std::vector<Case> cases = {
      {"schema2 config", schema2(bad, good), DockerV2Schema2MediaType},
      {"schema2 layer", schema2(good, bad), DockerV2Schema2MediaType},
      {"oci config", oci(bad, good), MediaTypeImageManifest},
      {"oci layer", oci(good, "sha256:ABC"), MediaTypeImageManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(FromBlob(c.doc, c.type), testutil::ErrorText(testing::HasSubstr("invalid digest")));
  }
  // The same templates with two good digests must parse; otherwise the failures above might come
  // from the templates and not from the digests.
  EXPECT_OK(FromBlob(schema2(good, good), DockerV2Schema2MediaType));
  EXPECT_OK(FromBlob(oci(good, good), MediaTypeImageManifest));
  // An index is read by its own parser and not through FromBlob, so the check on its instance
  // digests needs a separate test.
  auto index = OCI1IndexFromManifest(
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":1,"digest":")" +
      bad + R"("}]})");
  EXPECT_THAT(index, testutil::ErrorText(testing::HasSubstr("invalid digest")));
}

}  // namespace
}  // namespace imgferry::manifest
