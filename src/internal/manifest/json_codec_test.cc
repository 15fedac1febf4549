/*
 * Runs literal documents through the record codec, the timestamp type and the OCI records, then
 * compares the decoded fields, the error or the text written back. Timestamps are parsed and
 * formatted again, raw objects pass through ParseRawObject and MarshalRawObject, and the OCI
 * records through DecodeDocument and ToJSON. Round trips compare whole texts, so a literal must
 * list its members in the order the writers emit them. Every test builds its own input and shares
 * no state with the others.
 */
#include "internal/manifest/json_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/manifest/oci_spec.h"
#include "internal/manifest/time.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::manifest {
namespace {

using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Input and output differ only where formatting normalises: trailing zeros of the fraction go
// (.120000000 becomes .12), a tenth fraction digit is dropped, and +00:00 comes back as Z. Other
// offsets are kept.
TEST(ManifestTime, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string out;  // RFC 3339 with nanoseconds, as written back
  };
  // The last rows cover year 1, a fraction before 1970, and 29 February 2000, which exists because
  // 2000 is divisible by 400.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:04.123456789Z", "2024-05-01T12:00:04.123456789Z"},
      {"2024-05-01T12:00:04.120000000Z", "2024-05-01T12:00:04.12Z"},
      {"2024-05-01T12:00:04.1234567891Z", "2024-05-01T12:00:04.123456789Z"},
      {"2024-05-01T14:00:00+02:00", "2024-05-01T14:00:00+02:00"},
      {"2024-05-01T14:00:00-07:30", "2024-05-01T14:00:00-07:30"},
      {"2024-05-01T14:00:00+00:00", "2024-05-01T14:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_OK(t);
    auto s = t->FormatRFC3339Nano();
    ASSERT_OK(s);
    EXPECT_EQ(*s, c.out);
  }
  auto a = Time::ParseRFC3339("2024-05-01T14:00:00+02:00");
  auto b = Time::ParseRFC3339("2024-05-01T12:00:00Z");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Equal compares instants, and 14:00 at +02:00 is 12:00 UTC; operator== also tells apart the two
  // ways of writing that instant.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(*a == *b);
  // 19844 days after 1970-01-01 at 86400 seconds each, plus 43200 for noon.
  EXPECT_EQ(b->UnixSeconds, 1714564800);
  // The zero time is year 1, not the Unix epoch.
  EXPECT_TRUE(Time{}.IsZero());
  auto zero = Time{}.FormatRFC3339Nano();
  ASSERT_OK(zero);
  EXPECT_EQ(*zero, "0001-01-01T00:00:00Z");
}

// The inputs fail for different reasons, among them a missing offset, 29 February in a common
// year, second 60 (so no leap seconds), a dot without digits and text after the Z.
TEST(ManifestTime, Rejects) {
  for (std::string bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:00:60Z",
                          "2024-05-01T12:00:00.Z", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00+2:00",
                          "2024-05-01T12:00:00Zjunk", "24-05-01T12:00:00Z"}) {
    EXPECT_THAT(Time::ParseRFC3339(bad), ErrorIs(ErrorKind::Syntax)) << bad;
  }
}

TEST(ManifestJSONCodec, MembersMatchLikeOtherTools) {
  auto doc = json::Parse(R"({"MEDIATYPE":"a","other":1})");
  ASSERT_OK(doc);
  ASSERT_NE(codec::Member(*doc, "mediaType"), nullptr);
  EXPECT_EQ(*codec::Member(*doc, "mediaType"), "a");
  auto exact = json::Parse(R"({"MediaType":"folded","mediaType":"exact"})");
  ASSERT_OK(exact);
  EXPECT_EQ(*codec::Member(*exact, "mediaType"), "exact");
  EXPECT_EQ(codec::Member(*doc, "absent"), nullptr);
}

TEST(ManifestJSONCodec, TypeErrorsAndNulls) {
  // The second argument is the record being decoded into, so its preset values show what null
  // changes and what it leaves.
  auto ok = codec::DecodeDocument<ocispec::Descriptor>(R"({"mediaType":null,"size":null,"urls":null})",
                                                       ocispec::Descriptor{.MediaType = "kept", .Size = 5, .URLs = {"x"}});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->MediaType, "kept");  // null leaves scalars alone
  EXPECT_EQ(ok->Size, 5);
  EXPECT_TRUE(ok->URLs.empty());  // and empties lists

  // Field builds the "Descriptor.size" part from the record name, a dot and the member name.
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"size":"12"})"),
              ErrorText("json: cannot unmarshal string into field Descriptor.size of type int64"));
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"size":1.5})"),
              ErrorText("json: cannot unmarshal number 1.5 into field Descriptor.size of type int64"));
  // 2.0 has an integral value but is not written as an integer.
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"size":2.0})"), ErrorIs(ErrorKind::Syntax));
  // This is 2^64-1, above the int64 maximum of 9223372036854775807; it must fail rather than wrap.
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"size":18446744073709551615})"),
              ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"urls":"x"})"), ErrorIs(ErrorKind::Syntax));
  // Map values are decoded one by one as strings, so a single number fails the whole record.
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"annotations":{"a":1}})"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"platform":[]})"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"([])"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(codec::DecodeDocument<ocispec::Descriptor>(R"({"data":"!!!"})"), ErrorText(HasSubstr("Descriptor.data")));
  // The document holds base64 text while the record holds the decoded bytes.
  auto data = codec::DecodeDocument<ocispec::Descriptor>(R"({"data":"aGk="})");
  ASSERT_OK(data);
  EXPECT_EQ(data->Data, "hi");
}

TEST(ManifestJSONCodec, RawObjectKeepsSourceTexts) {
  auto raw = codec::ParseRawObject(
      "{ \"b\" : 1.50 ,\n \"a\": {\"z\": 1, \"y\": [1, 2e3]}, \"s\": \"<tag> & \\u00e9\\n\", \"b\": 2.0 }");
  ASSERT_OK(raw);
  ASSERT_EQ(raw->size(), 3u);
  EXPECT_EQ(raw->at("b"), "2.0");                       // the last repeat counts, number kept as written
  EXPECT_EQ(raw->at("a"), R"({"z":1,"y":[1,2e3]})");    // nested order kept, blanks removed
  EXPECT_EQ(raw->at("s"), R"("\u003ctag\u003e \u0026 \u00e9\n")");
  // Top-level names come out sorted although "b" came first in the source; "z" before "y" inside
  // "a" stays.
  EXPECT_EQ(codec::MarshalRawObject(*raw), R"({"a":{"z":1,"y":[1,2e3]},"b":2.0,"s":"\u003ctag\u003e \u0026 \u00e9\n"})");

  auto null = codec::ParseRawObject("null");
  ASSERT_OK(null);
  EXPECT_TRUE(null->empty());
  EXPECT_THAT(codec::ParseRawObject("[1]"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(codec::ParseRawObject("{\"a\":"), ErrorIs(ErrorKind::Syntax));
  auto empty = codec::ParseRawObject(" {} ");
  ASSERT_OK(empty);
  EXPECT_EQ(codec::MarshalRawObject(*empty), "{}");
  // Escaped quotes and brackets inside strings do not end values.
  auto tricky = codec::ParseRawObject(R"({"a":"x\"}]","b":["]",{"c":"}"}]})");
  ASSERT_OK(tricky);
  EXPECT_EQ(tricky->at("a"), R"("x\"}]")");
  EXPECT_EQ(tricky->at("b"), R"(["]",{"c":"}"}])");
}

TEST(OCISpec, RoundTrips) {
  for (std::string doc : {
           std::string(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"x/y","config":{"mediaType":"a/b","digest":"sha256:1","size":1,"data":"e30="},"layers":[],"subject":{"mediaType":"c/d","digest":"sha256:2","size":3},"annotations":{"a":"1","b":"2"}})"),
           std::string(R"({"schemaVersion":2,"manifests":[{"mediaType":"a/b","digest":"sha256:1","size":1,"urls":["http://x"],"annotations":{"k":"v"},"platform":{"architecture":"arm","os":"linux","os.version":"1","os.features":["f"],"variant":"v7"},"artifactType":"t/u"}]})"),
       }) {
    SCOPED_TRACE(doc);
    auto v = json::Parse(doc);
    ASSERT_OK(v);
    // Only the manifest has a "config" member, so its presence picks the record type.
    if (v->contains("config")) {
      auto m = codec::DecodeDocument<ocispec::Manifest>(doc);
      ASSERT_OK(m);
      EXPECT_EQ(json::Marshal(ocispec::ToJSON(*m)), doc);
    } else {
      auto i = codec::DecodeDocument<ocispec::Index>(doc);
      ASSERT_OK(i);
      EXPECT_EQ(json::Marshal(ocispec::ToJSON(*i)), doc);
    }
  }
  // Empty lists are always written; empty optional members never.
  EXPECT_EQ(json::Marshal(ocispec::ToJSON(ocispec::Manifest{.SchemaVersion = 2})),
            R"({"schemaVersion":2,"config":{"mediaType":"","digest":"","size":0},"layers":[]})");
}

TEST(OCISpec, ImageConfigRoundTrip) {
  std::string doc =
      R"({"created":"2024-01-02T03:04:05.5+01:00","author":"me \u003cme@example.com\u003e","architecture":"amd64","os":"linux","config":{"User":"1000","ExposedPorts":{"80/tcp":{}},"Env":["A=1"],"Entrypoint":["/e"],"Cmd":["c"],"Volumes":{"/v":{}},"WorkingDir":"/w","Labels":{"l":"1"},"StopSignal":"SIGTERM","ArgsEscaped":true},"rootfs":{"type":"layers","diff_ids":null},"history":[{"created":"2024-01-02T03:04:05Z","created_by":"x","empty_layer":true}]})";
  auto img = codec::DecodeDocument<ocispec::Image>(doc);
  ASSERT_OK(img);
  auto v = ocispec::ToJSON(*img);
  ASSERT_OK(v);
  EXPECT_EQ(json::Marshal(*v), doc);
  // A default image still writes architecture, os, config and rootfs, while created, author and
  // history are left out.
  auto minimal = ocispec::ToJSON(ocispec::Image{});
  ASSERT_OK(minimal);
  EXPECT_EQ(json::Marshal(*minimal), R"({"architecture":"","os":"","config":{},"rootfs":{"type":"","diff_ids":null}})");
}

}  // namespace
}  // namespace imgferry::internal::manifest
