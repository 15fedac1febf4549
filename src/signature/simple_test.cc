/*
 * Tests how a signature payload is written and read, the order of checks during verification, and
 * the JSON dump of unverified claims. The payload and critical helpers paste JSON text together,
 * so the parser can be given shapes the marshaller would not write. Verification runs against
 * fixedMechanism, which reports a preset key and payload without any cryptography, while lambdas
 * stand in for the acceptance rules and decide the outcome. The dump test depends on the
 * process-wide time zone, so it overrides TZ and calls tzset for the C library to notice.
 */
#include "signature/simple.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/digest/digest.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Verification hands the digest back as a parsed type, so this has to be well formed: the prefix
// and 64 hexadecimal digits, 71 characters in all.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// A payload with the given "critical" and "optional" members' texts.
std::string payload(std::string_view critical, std::string_view optional) {
  // Both texts go in unchecked, which lets a case pass "[]" where an object belongs, or repeat a
  // member.
  return "{\"critical\":" + std::string(critical) + ",\"optional\":" + std::string(optional) + "}";
}

// The extra text lands inside the critical object, after identity, so it must bring its own
// leading comma, as in ,"extra":1. The members here are not in sorted order, so the cases that
// parse also show that the parser does not depend on order.
std::string critical(std::string_view extra = "") {
  return R"({"type":"kestro container signature","image":{"docker-manifest-digest":")" + kDigest +
         R"("},"identity":{"docker-reference":"example.com/app:1"})" + std::string(extra) + "}";
}

TEST(UntrustedSignature, MarshalsCompactAndSorted) {
  untrustedSignature s{.untrustedDockerManifestDigest = kDigest,
                       .untrustedDockerReference = "example.com/app:1",
                       .untrustedCreatorID = "kestro 5.29.2",
                       .untrustedTimestamp = 1700000000};
  auto m = marshalUntrustedSignature(s);
  ASSERT_OK(m);
  // Sorting applies at every level: identity, image, type inside critical, and creator before
  // timestamp inside optional. The struct's own field order, digest before reference, plays no
  // part.
  EXPECT_EQ(*m, R"({"critical":{"identity":{"docker-reference":"example.com/app:1"},"image":{"docker-manifest-digest":")" +
                    kDigest +
                    R"("},"type":"kestro container signature"},"optional":{"creator":"kestro 5.29.2","timestamp":1700000000}})");
  auto back = unmarshalUntrustedSignature(*m);
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);

  // With neither optional field set, the "optional" member must still be written as an empty
  // object, because the parser refuses a payload that lacks it.
  s.untrustedCreatorID.reset();
  s.untrustedTimestamp.reset();
  m = marshalUntrustedSignature(s);
  ASSERT_OK(m);
  EXPECT_THAT(*m, HasSubstr(R"("optional":{}})"));
  // If parsing failed, value_or would supply an empty payload, which differs from s in its digest,
  // so the comparison fails without reading an absent value.
  EXPECT_EQ(unmarshalUntrustedSignature(*m).value_or(untrustedSignature{}), s);
}

TEST(UntrustedSignature, EmptyContentIsRefused) {
  // One field is empty and the other filled in each call, so a check that looked at only one of
  // them would be caught.
  EXPECT_THAT(marshalUntrustedSignature({.untrustedDockerManifestDigest = "", .untrustedDockerReference = "r:1"}),
              ErrorText("Unexpected empty signature content"));
  EXPECT_THAT(marshalUntrustedSignature({.untrustedDockerManifestDigest = kDigest, .untrustedDockerReference = ""}),
              ErrorText("Unexpected empty signature content"));
}

TEST(UntrustedSignature, NewPayloadNamesTheLibraryAndNow) {
  // The clock is read before the payload is made, which makes this a firm lower bound. The upper
  // bound below allows five seconds for a slow run.
  const int64_t before = std::time(nullptr);
  untrustedSignature s = newUntrustedSignature(kDigest, "example.com/app:1");
  EXPECT_EQ(s.untrustedCreatorID, "kestro 5.29.2");
  ASSERT_TRUE(s.untrustedTimestamp.has_value());
  EXPECT_GE(*s.untrustedTimestamp, before);
  EXPECT_LE(*s.untrustedTimestamp, before + 5);
}

TEST(UntrustedSignature, StrictParsing) {
  struct Case {
    std::string name;
    std::string input;
    std::string err;  // empty: parses
  };
  // The timestamp cases turn on the number's value, not its spelling: 1e3 is the whole number 1000
  // and parses, 1.5 has a fraction, and 1e19 is above the int64_t maximum of about 9.22e18.
  // Unknown members are refused at the top level and within critical, but ignored within optional,
  // where a repeated creator is still an error.
  const std::vector<Case> cases = {
      {"minimal", payload(critical(), "{}"), ""},
      {"unknown optional member ignored", payload(critical(), R"({"other":[1,{"x":2}],"creator":"me"})"), ""},
      {"integral float timestamp", payload(critical(), R"({"timestamp":1e3})"), ""},
      {"extra critical member", payload(critical(R"(,"extra":1)"), "{}"), "Unknown key \"extra\""},
      {"extra top-level member", R"({"critical":)" + critical() + R"(,"optional":{},"x":1})", "Unknown key \"x\""},
      {"missing optional", R"({"critical":)" + critical() + "}", "Key \"optional\" missing in a JSON object"},
      {"optional not an object", payload(critical(), "[]"), "JSON object expected, got \"[\""},
      {"duplicate top-level key", R"({"critical":)" + critical() + R"(,"critical":{},"optional":{}})",
       "Duplicate key \"critical\""},
      {"duplicate optional key", payload(critical(), R"({"creator":"a","creator":"b"})"), "Duplicate key \"creator\""},
      {"trailing data", payload(critical(), "{}") + "{}", "Unexpected data after JSON object"},
      {"fractional timestamp", payload(critical(), R"({"timestamp":1.5})"),
       "Field optional.timestamp is not is not an integer"},
      {"timestamp beyond int64", payload(critical(), R"({"timestamp":1e19})"),
       "Field optional.timestamp is not is not an integer"},
      {"timestamp as text", payload(critical(), R"({"timestamp":"1"})"),
       "json: cannot unmarshal string into Go value of type float64"},
      {"creator as number", payload(critical(), R"({"creator":1})"),
       "json: cannot unmarshal number into Go value of type string"},
      {"wrong type", payload(R"({"type":"other","image":{"docker-manifest-digest":"x"},"identity":{"docker-reference":"r"}})", "{}"),
       "Unrecognized signature type other"},
      {"image with extra member",
       payload(R"({"type":"kestro container signature","image":{"docker-manifest-digest":"x","y":1},"identity":{"docker-reference":"r"}})",
               "{}"),
       "Unknown key \"y\""},
      {"identity missing its reference",
       payload(R"({"type":"kestro container signature","image":{"docker-manifest-digest":"x"},"identity":{}})", "{}"),
       "Key \"docker-reference\" missing in a JSON object"},
      {"not JSON", "not json", ""},  // any error; checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalUntrustedSignature(c.input);
    // This case leaves err empty, which otherwise means that the input parses, so it has to be
    // picked out before the test for an empty err.
    if (c.name == "not JSON") {
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidSignature));
    } else if (c.err.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
      // The kind matters as well as the text: even messages worded like a JSON library's, such as
      // the "cannot unmarshal" ones, must arrive as InvalidSignature.
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidSignature));
    }
  }
  // The table only shows that 1e3 is accepted; this checks that it is stored as the integer 1000.
  auto timestamped = unmarshalUntrustedSignature(payload(critical(), R"({"timestamp":1e3})"));
  ASSERT_OK(timestamped);
  EXPECT_EQ(timestamped->untrustedTimestamp, 1000);
}

// A mechanism that "verifies" everything as the key and payload it was
// given.
class fixedMechanism final : public SigningMechanism {
 public:
  // Leaving primary empty describes a signature that reports no separate primary key.
  fixedMechanism(std::string key, std::string contents, std::string primary = "")
      : key_(std::move(key)), contents_(std::move(contents)), primary_(std::move(primary)) {}
  Result<> Close() override { return Ok(); }
  Result<> SupportsSigning() override { return Error("no"); }
  Result<std::string> Sign(std::string_view, std::string_view) override { return Error("no"); }
  Result<Verified> Verify(std::string_view sig) override {
    // Any blob other than "sig" fails, which gives the tests a way to provoke an error from the
    // mechanism itself.
    if (sig != "sig") return InvalidSignatureError("bad OpenPGP");
    // The order here is contents, signing key, primary key, unlike the constructor, which takes
    // the key first. All are strings, so swapping them would still compile.
    return Verified{contents_, key_, primary_};
  }
  // The payload has to come from Verify. If verification read it through this method instead, the
  // error "no" would surface in the tests.
  Result<Untrusted> UntrustedSignatureContents(std::string_view) override { return Error("no"); }

 private:
  std::string key_, contents_, primary_;
};

TEST(VerifyAndExtractSignature, ChecksInOrder) {
  std::vector<std::string> calls;
  // Builds rules with a chosen verdict for each check. The flags are captured by copy because they
  // are parameters that end with this call, while calls is shared by reference. Each rule records
  // its call before deciding, so a refused check is counted too.
  auto rules = [&](bool keyOK, bool digestOK, bool refOK) {
    return SignatureAcceptanceRules{
        .validateKeyIdentity = [&calls, keyOK](std::string_view k) -> Result<> {
          calls.push_back("key " + std::string(k));
          // Wrapping the error in Result<> gives both arms of the conditional the same type. The
          // PolicyRejected kind lets the test below see that the rule's error comes back
          // unchanged.
          return keyOK ? Ok() : Result<>(Error("key refused", ErrorKind::PolicyRejected));
        },
        .validateSignedDockerManifestDigest = [&calls, digestOK](std::string_view d) -> Result<> {
          calls.push_back("digest " + std::string(d));
          return digestOK ? Ok() : Result<>(Error("digest refused"));
        },
        .validateSignedDockerReference = [&calls, refOK](std::string_view r) -> Result<> {
          calls.push_back("ref " + std::string(r));
          return refOK ? Ok() : Result<>(Error("ref refused"));
        },
    };
  };
  fixedMechanism mech("KEY", payload(critical(), "{}"));

  auto ok = verifyAndExtractSignature(mech, "sig", rules(true, true, true));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->DockerManifestDigest.String(), kDigest);
  EXPECT_EQ(ok->DockerReference, "example.com/app:1");
  EXPECT_EQ(calls, (std::vector<std::string>{"key KEY", "digest " + kDigest, "ref example.com/app:1"}));

  calls.clear();
  EXPECT_THAT(verifyAndExtractSignature(mech, "other", rules(true, true, true)), ErrorText("bad OpenPGP"));
  // A signature the mechanism rejects must not reach any rule, not even the key check.
  EXPECT_TRUE(calls.empty());
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", rules(false, true, true)), ErrorIs(ErrorKind::PolicyRejected));
  // The number of recorded calls shows where verification stopped: one after a refused key, two
  // after a refused digest, three after a refused reference.
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", rules(true, false, true)), ErrorText("digest refused"));
  EXPECT_EQ(calls.size(), 2u);
  calls.clear();
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", rules(true, true, false)), ErrorText("ref refused"));
  EXPECT_EQ(calls.size(), 3u);

  // The key is checked before the payload is even parsed.
  calls.clear();
  // An unclosed object, so parsing this payload is certain to fail.
  fixedMechanism broken("KEY", "{");
  EXPECT_THAT(verifyAndExtractSignature(broken, "sig", rules(false, true, true)), ErrorText("key refused"));
  auto unparsable = verifyAndExtractSignature(broken, "sig", rules(true, true, true));
  EXPECT_THAT(unparsable, ErrorIs(ErrorKind::InvalidSignature));
  EXPECT_EQ(calls.size(), 2u);  // two key checks, nothing after the parse failure
}

TEST(VerifyAndExtractSignature, SubkeyOfAnAcceptedKey) {
  fixedMechanism bySubkey("SUBKEY", payload(critical(), "{}"), "PRIMARY");
  // Accepts exactly one key identity and any digest and reference, so the outcome depends on the
  // key alone. The inner lambda copies the name because the returned rules outlive this parameter.
  auto accept = [](std::string accepted) {
    return SignatureAcceptanceRules{
        .validateKeyIdentity = [accepted](std::string_view k) -> Result<> {
          if (k == accepted) return Ok();
          return Error("key " + std::string(k) + " refused");
        },
        .validateSignedDockerManifestDigest = [](std::string_view) -> Result<> { return Ok(); },
        .validateSignedDockerReference = [](std::string_view) -> Result<> { return Ok(); },
    };
  };
  EXPECT_OK(verifyAndExtractSignature(bySubkey, "sig", accept("SUBKEY")));
  // The rule refuses SUBKEY here, so only the primary key can make this succeed.
  EXPECT_OK(verifyAndExtractSignature(bySubkey, "sig", accept("PRIMARY")));
  // Neither: the refusal names the key that signed.
  EXPECT_THAT(verifyAndExtractSignature(bySubkey, "sig", accept("OTHER")), ErrorText("key SUBKEY refused"));
}

TEST(UntrustedSignatureInformation, JSONForm) {
  // An optional, so that the override can be ended before the last tzset call instead of at the
  // end of the scope, which would come after it.
  std::optional<testutil::ScopedEnv> tz;
  tz.emplace("TZ", "UTC");
  ::tzset();
  // Creator and timestamp stay unset, so the dump has to show them as null and not leave them out.
  UntrustedSignatureInformation info{.UntrustedDockerManifestDigest = kDigest,
                                     .UntrustedDockerReference = "example.com/app:1",
                                     .UntrustedShortKeyIdentifier = "0123456789ABCDEF"};
  EXPECT_EQ(UntrustedSignatureInformationJSON(info), "{\n"
                                                     "    \"UntrustedDockerManifestDigest\": \"" +
                                                         kDigest +
                                                         "\",\n"
                                                         "    \"UntrustedDockerReference\": \"example.com/app:1\",\n"
                                                         "    \"UntrustedCreatorID\": null,\n"
                                                         "    \"UntrustedTimestamp\": null,\n"
                                                         "    \"UntrustedShortKeyIdentifier\": \"0123456789ABCDEF\"\n"
                                                         "}");
  info.UntrustedCreatorID = "me";
  info.UntrustedTimestamp = 1700000000;
  EXPECT_THAT(UntrustedSignatureInformationJSON(info), HasSubstr("\"UntrustedTimestamp\": \"2023-11-14T22:13:20Z\""));
  {
    // POSIX TZ offsets count westward, so -02:30 means two and a half hours east of UTC. 22:13:20
    // on the 14th becomes 00:43:20 on the 15th, which also tests the change of date.
    testutil::ScopedEnv east("TZ", "XYZ-02:30");
    ::tzset();
    EXPECT_THAT(UntrustedSignatureInformationJSON(info),
                HasSubstr("\"UntrustedTimestamp\": \"2023-11-15T00:43:20+02:30\""));
  }
  tz.reset();
  ::tzset();
}

}  // namespace
}  // namespace imgferry::signature
