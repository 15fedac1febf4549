/*
 * Tests turning JSON text or a file into an immutable policy: what is accepted, what each refusal
 * says, and where the file is looked for. Most inputs are JSON strings given to
 * NewPolicyFromBytes, many wrapped by withDefault so that one requirement is the only thing that
 * varies. The cases that depend on scope checks need the path transport in the process-wide
 * registry before they parse, so those tests call pathScopedTransport first. The location test
 * also depends on the machine it runs on, since a policy file below the home directory changes the
 * expected result.
 */
#include "signature/policy_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/homedir/homedir.h"
#include "signature/policy_testing.h"
#include "testutil/testutil.h"
#include "transports/transports.h"

namespace imgferry::signature {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

// A transport registered only in the tests, whose scopes must be absolute
// paths (like a directory-based transport's).
const types::ImageTransport& pathScopedTransport() {
  // The initializer of a function-local static runs once, so the tests that call this function
  // share one registration, whichever runs first. The object is not deleted, so it stays valid for
  // the registry until the process ends.
  static const policytest::fakeTransport* t = [] {
    // The predicate returns false for an empty scope, yet AcceptedEdgeForms expects "" to be
    // accepted for this transport. The transport-wide entry is therefore not subject to the
    // transport's own scope rule.
    auto* tr = new policytest::fakeTransport("policytest-paths",
                                          [](std::string_view scope) { return !scope.empty() && scope[0] == '/'; });
    // This has to happen before parsing. Scopes of a transport that is not registered are taken as
    // they are, so without it the "relative/path" refusal case would parse successfully.
    transports::Register(*tr);
    return tr;
  }();
  return *t;
}

// A policy with one requirement list, "default" holding req.
std::string withDefault(const std::string& req) { return "{\"default\": [" + req + "]}"; }

// One document carries all five requirement types, explicit and defaulted identity matchers, named
// and empty scopes, and an unregistered transport. The checks then follow the parsed tree from the
// top down, so a failure shows which level lost or changed a value.
TEST(PolicyConfig, ParsesACompletePolicy) {
  // With the transport registered, "/abs" below goes through its scope check instead of passing
  // unchecked like the scopes of "no-such-transport".
  pathScopedTransport();
  auto p = NewPolicyFromBytes(R"({
    "default": [{"type": "reject"}],
    "transports": {
      "docker": {
        "registry.example.com": [{"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/keys/a.gpg"}],
        "registry.example.com/team/app:1": [
          {"type": "signedBy", "keyType": "GPGKeys", "keyPaths": ["/k1", "/k2"],
           "signedIdentity": {"type": "remapIdentity", "prefix": "mirror.example.com/team",
                              "signedPrefix": "registry.example.com/team"}},
          {"type": "sigstoreSigned", "keyData": "a2V5", "rekorPublicKeyData": "cmVrb3I=",
           "signedIdentity": {"type": "exactReference", "dockerReference": "registry.example.com/x:2"}}
        ],
        "": [{"type": "sigstoreSigned",
              "fulcio": {"caData": "Y2E=", "oidcIssuer": "https://issuer", "subjectEmail": "a@example.com"},
              "rekorPublicKeyPath": "/rekor.pub"}]
      },
      "policytest-paths": {"/abs": [{"type": "signedBaseLayer", "baseLayerIdentity": {"type": "matchRepository"}}],
                           "": [{"type": "insecureAcceptAnything"}]},
      "no-such-transport": {"anything at all": [{"type": "reject"}]}
    }
  })");
  // Fatal on failure, because everything below dereferences the result. The same holds for the
  // other ASSERT lines here, each of which guards an index or a pointer used right after it.
  ASSERT_OK(p);
  // The first dereference takes the value out of the Result, the second follows the shared
  // pointer. The raw pointers obtained from policy below stay valid because p keeps the policy
  // alive to the end of the test.
  const Policy& policy = **p;
  ASSERT_EQ(policy.Default.size(), 1u);
  EXPECT_EQ(policy.Default[0]->Type(), prTypeReject);
  // Three sections, because "no-such-transport" is kept: an unknown transport name is not an
  // error.
  ASSERT_EQ(policy.Transports.size(), 3u);
  const auto& docker = policy.Transports.at("docker");
  // Two named scopes and the empty one, which is stored under "" as an ordinary map key. The
  // lookup in PolicyContext relies on finding it there.
  ASSERT_EQ(docker.size(), 3u);

  // The cast yields null unless the parser built exactly the class that belongs to the "type"
  // member, so it checks the dispatch on type as well as giving access to the fields.
  auto* byPath = dynamic_cast<const prSignedBy*>(docker.at("registry.example.com")[0].get());
  ASSERT_NE(byPath, nullptr);
  EXPECT_EQ(byPath->KeyType, "GPGKeys");
  EXPECT_EQ(byPath->KeyPath, "/keys/a.gpg");
  // KeyPaths and KeyData are optional values, so an absent member differs from an empty one.
  // KeyPath is a plain string, for which empty means not given; RefusalTexts and AcceptedEdgeForms
  // test this difference.
  EXPECT_FALSE(byPath->KeyPaths.has_value());
  EXPECT_FALSE(byPath->KeyData.has_value());
  ASSERT_NE(byPath->SignedIdentity, nullptr);
  EXPECT_EQ(byPath->SignedIdentity->Type(), prmTypeMatchRepoDigestOrExact);  // the default matcher

  const auto& appList = docker.at("registry.example.com/team/app:1");
  // The order of the JSON list has to survive parsing, since evaluation goes through the
  // requirements in that order and stops at the first denial.
  ASSERT_EQ(appList.size(), 2u);
  auto* byPaths = dynamic_cast<const prSignedBy*>(appList[0].get());
  ASSERT_NE(byPaths, nullptr);
  // KeyPaths is compared as an optional, so an absent value would fail the comparison instead of
  // being dereferenced.
  EXPECT_EQ(byPaths->KeyPaths, (std::vector<std::string>{"/k1", "/k2"}));
  auto* remap = dynamic_cast<const prmRemapIdentity*>(byPaths->SignedIdentity.get());
  ASSERT_NE(remap, nullptr);
  EXPECT_EQ(remap->Prefix, "mirror.example.com/team");
  EXPECT_EQ(remap->SignedPrefix, "registry.example.com/team");
  auto* sigstoreKey = dynamic_cast<const prSigstoreSigned*>(appList[1].get());
  ASSERT_NE(sigstoreKey, nullptr);
  // Key data is Base64 in the file and held decoded in the policy: "a2V5" becomes the three bytes
  // "key", and "cmVrb3I=" with its one padding character becomes the five bytes "rekor". Code that
  // uses these fields must not decode them again.
  EXPECT_EQ(sigstoreKey->KeyData, std::optional<std::string>("key"));
  EXPECT_EQ(sigstoreKey->RekorPublicKeyData, std::optional<std::string>("rekor"));
  auto* exact = dynamic_cast<const prmExactReference*>(sigstoreKey->SignedIdentity.get());
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->DockerReference, "registry.example.com/x:2");

  // This requirement takes its key from fulcio, without keyPath or keyData. It also needs the
  // Rekor public key, as the "fulcio without rekor" case shows.
  auto* sigstoreFulcio = dynamic_cast<const prSigstoreSigned*>(docker.at("")[0].get());
  ASSERT_NE(sigstoreFulcio, nullptr);
  ASSERT_NE(sigstoreFulcio->Fulcio, nullptr);
  EXPECT_EQ(sigstoreFulcio->Fulcio->CAData, std::optional<std::string>("ca"));
  EXPECT_EQ(sigstoreFulcio->Fulcio->OIDCIssuer, "https://issuer");
  EXPECT_EQ(sigstoreFulcio->Fulcio->SubjectEmail, "a@example.com");
  EXPECT_EQ(sigstoreFulcio->RekorPublicKeyPath, "/rekor.pub");
  // No signedIdentity was written for this requirement, so sigstoreSigned gets the same default
  // matcher as signedBy.
  EXPECT_EQ(sigstoreFulcio->SignedIdentity->Type(), prmTypeMatchRepoDigestOrExact);

  // Unlike signedIdentity, baseLayerIdentity has no default: leaving it out is an error, tested in
  // RefusalTexts. That is why the document spells out a matcher here.
  auto* base = dynamic_cast<const prSignedBaseLayer*>(policy.Transports.at("policytest-paths").at("/abs")[0].get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->BaseLayerIdentity->Type(), prmTypeMatchRepository);
  // A scope containing spaces is kept literally, because no registered transport is there to judge
  // it.
  EXPECT_EQ(policy.Transports.at("no-such-transport").count("anything at all"), 1u);
}

// Each case is a policy with one deliberate flaw and the message it must produce. The texts tell
// apart flaws that look alike, so a change in the order of the checks, or in the check that
// catches a flaw, shows up as a different message.
TEST(PolicyConfig, RefusalTexts) {
  pathScopedTransport();
  // A valid requirement for the trailing-data cases, so that the bytes after the object are their
  // only flaw, as in {"default": [{"type": "reject"}]}{}.
  const std::string reject = R"({"type": "reject"})";
  // err holds the cause's text alone, since parsing from bytes has no file name to put in front of
  // it.
  struct Case {
    std::string name, in, err;
  };
  // Some neighbouring cases differ on purpose. An absent keyType is reported as invalid, while
  // "gpg" is reported as unrecognized. A signedBy without any key member gets the message ending
  // in "none of them present", while a present but empty keyPath gets the shorter one. JSON null
  // is handled by position: as "default" it counts as an empty list, as a requirement or matcher
  // it is an object without a type, and as fulcio it is not an object at all.
  std::vector<Case> cases = {
      // The strict reader, at every level.
      {"duplicate top-level key", R"({"default": [{"type": "reject"}], "default": [{"type": "insecureAcceptAnything"}]})",
       "Duplicate key \"default\""},
      {"duplicate key in a requirement",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a", "keyPath": "/b"})"),
       "Duplicate key \"keyPath\""},
      {"duplicate type in a requirement", withDefault(R"({"type": "insecureAcceptAnything", "type": "reject"})"),
       "Duplicate key \"type\""},
      {"duplicate key in a matcher",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "exactRepository", "dockerRepository": "a/b", "dockerRepository": "c/d"}})"),
       "Duplicate key \"dockerRepository\""},
      {"duplicate key in fulcio",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r",
                       "fulcio": {"caPath": "/ca", "oidcIssuer": "i", "subjectEmail": "e", "oidcIssuer": "j"}})"),
       "Duplicate key \"oidcIssuer\""},
      {"duplicate transport", R"({"default": [{"type": "reject"}], "transports": {"dir": {}, "dir": {}}})",
       "Duplicate key \"dir\""},
      {"duplicate scope",
       R"({"default": [{"type": "reject"}], "transports": {"x": {"s": [{"type": "reject"}], "s": [{"type": "reject"}]}}})",
       "Duplicate key \"s\""},
      {"unknown top-level key", R"({"default": [{"type": "reject"}], "Transports": {}})", "Unknown key \"Transports\""},
      {"unknown key in a requirement", withDefault(R"({"type": "reject", "keyPath": "/a"})"), "Unknown key \"keyPath\""},
      {"key spelt in lower case", withDefault(R"({"type": "signedBy", "keytype": "GPGKeys", "keyPath": "/a"})"),
       "Unknown key \"keytype\""},
      {"type key in other case", withDefault(R"({"Type": "reject"})"), "Unknown key \"Type\""},
      {"unknown key in a matcher",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "matchExact", "dockerReference": "a:b"}})"),
       "Unknown key \"dockerReference\""},
      {"type member in fulcio",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r",
                       "fulcio": {"type": "x", "caPath": "/ca", "oidcIssuer": "i", "subjectEmail": "e"}})"),
       "Unknown key \"type\""},
      {"trailing data", withDefault(reject) + "{}", "Unexpected data after JSON object"},
      {"trailing garbage", withDefault(reject) + " ,", "Unexpected data after JSON object"},
      {"not an object", "[]", "JSON object expected, got \"[\""},
      {"empty file", "", "EOF"},
      {"transports not an object", R"({"default": [{"type": "reject"}], "transports": []})",
       "JSON object expected, got \"[\""},
      // Wrong value types.
      {"default not a list", R"({"default": {"type": "reject"}})",
       "json: cannot unmarshal object into Go value of type []json.RawMessage"},
      {"keyPath not a string", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": 1})"),
       "json: cannot unmarshal number into Go value of type string"},
      {"keyPaths not a list", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPaths": "/a"})"),
       "json: cannot unmarshal string into Go value of type []string"},
      {"keyData not Base64", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyData": "!!!!"})"),
       "illegal base64 data at input byte 0"},
      {"requirement not an object", R"({"default": ["reject"]})",
       "json: cannot unmarshal string into a policy requirement"},
      {"type not a string", withDefault(R"({"type": 7})"), "json: cannot unmarshal number into Go value of type string"},
      // Policy structure.
      {"default missing", R"({"transports": {}})", "Default policy is missing"},
      {"default empty", R"({"default": []})", "List of verification policy requirements must not be empty"},
      {"default null", R"({"default": null})", "List of verification policy requirements must not be empty"},
      {"scope list empty", R"({"default": [{"type": "reject"}], "transports": {"x": {"": []}}})",
       "List of verification policy requirements must not be empty"},
      {"scope invalid for its transport",
       R"({"default": [{"type": "reject"}], "transports": {"policytest-paths": {"relative/path": [{"type": "reject"}]}}})",
       "Unknown key \"relative/path\""},
      // Requirement types.
      {"unknown requirement type", withDefault(R"({"type": "acceptSigned"})"),
       "Unknown policy requirement type \"acceptSigned\""},
      {"missing requirement type", withDefault(R"({"keyPath": "/a"})"), "Unknown policy requirement type \"\""},
      {"null requirement", R"({"default": [null]})", "Unknown policy requirement type \"\""},
      // signedBy.
      {"signedBy invalid keyType", withDefault(R"({"type": "signedBy", "keyType": "gpg", "keyPath": "/a"})"),
       "Unrecognized keyType value \"gpg\""},
      {"signedBy missing keyType", withDefault(R"({"type": "signedBy", "keyPath": "/a"})"), "invalid keyType \"\""},
      {"signedBy without keys", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys"})"),
       "Exactly one of keyPath, keyPaths and keyData must be specified, none of them present"},
      {"signedBy with two key sources",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a", "keyData": "YQ=="})"),
       "Exactly one of keyPath, keyPaths and keyData must be specified, more than one present"},
      {"signedBy empty keyPath", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": ""})"),
       "exactly one of keyPath, keyPaths and keyData must be specified"},
      {"signedBy null keyPaths", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPaths": null})"),
       "exactly one of keyPath, keyPaths and keyData must be specified"},
      {"signedBy null signedIdentity",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a", "signedIdentity": null})"),
       "Unknown policy reference match type \"\""},
      {"signedBy unknown matcher",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a", "signedIdentity": {"type": "any"}})"),
       "Unknown policy reference match type \"any\""},
      // signedBaseLayer.
      {"signedBaseLayer without identity", withDefault(R"({"type": "signedBaseLayer"})"),
       "Key \"baseLayerIdentity\" missing in a JSON object"},
      {"signedBaseLayer null identity", withDefault(R"({"type": "signedBaseLayer", "baseLayerIdentity": null})"),
       "Unknown policy reference match type \"\""},
      // Matchers.
      {"exactReference invalid",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "exactReference", "dockerReference": "UPPER/case:1"}})"),
       "Invalid format of dockerReference UPPER/case:1: invalid reference format: repository name must be lowercase"},
      {"exactReference without tag",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "exactReference", "dockerReference": "busybox"}})"),
       "dockerReference busybox contains neither a tag nor digest"},
      {"exactReference missing member",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "exactReference"}})"),
       "Key \"dockerReference\" missing in a JSON object"},
      {"exactRepository invalid",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "exactRepository", "dockerRepository": "a b"}})"),
       "Invalid format of dockerRepository a b: invalid reference format"},
      {"remapIdentity invalid prefix",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "remapIdentity", "prefix": "example.com/", "signedPrefix": "b.com"}})"),
       "prefix \"example.com/\" is not valid"},
      {"remapIdentity invalid signedPrefix",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "remapIdentity", "prefix": "a.com", "signedPrefix": "b.com:tag"}})"),
       "prefix \"b.com:tag\" is not valid"},
      // sigstoreSigned and fulcio.
      {"sigstoreSigned without key", withDefault(R"({"type": "sigstoreSigned"})"),
       "exactly one of keyPath, keyData and fulcio must be specified"},
      {"sigstoreSigned two keys", withDefault(R"({"type": "sigstoreSigned", "keyPath": "/k", "keyData": "YQ=="})"),
       "exactly one of keyPath, keyData and fulcio must be specified"},
      {"sigstoreSigned both rekor keys",
       withDefault(R"({"type": "sigstoreSigned", "keyPath": "/k", "rekorPublicKeyPath": "/r", "rekorPublicKeyData": "YQ=="})"),
       "rekorPublickeyType and rekorPublickeyData cannot be used simultaneously"},
      {"fulcio without rekor",
       withDefault(R"({"type": "sigstoreSigned", "fulcio": {"caPath": "/ca", "oidcIssuer": "i", "subjectEmail": "e"}})"),
       "At least one of RekorPublickeyPath and RekorPublickeyData must be specified if fulcio is used"},
      {"fulcio without CA",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r", "fulcio": {"oidcIssuer": "i", "subjectEmail": "e"}})"),
       "At least one of caPath and caData must be specified"},
      {"fulcio two CAs",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r",
                       "fulcio": {"caPath": "/ca", "caData": "YQ==", "oidcIssuer": "i", "subjectEmail": "e"}})"),
       "caPath and caData cannot be used simultaneously"},
      {"fulcio without issuer",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r", "fulcio": {"caPath": "/ca", "subjectEmail": "e"}})"),
       "oidcIssuer not specified"},
      {"fulcio without email",
       withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r", "fulcio": {"caPath": "/ca", "oidcIssuer": "i"}})"),
       "subjectEmail not specified"},
      {"fulcio null", withDefault(R"({"type": "sigstoreSigned", "rekorPublicKeyPath": "/r", "fulcio": null})"),
       "JSON object expected, got \"%!s(<nil>)\""},
  };
  // The checks are non-fatal, so one run reports each wrong message, and the trace names the case
  // it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPolicyFromBytes(c.in);
    EXPECT_THAT(p, ErrorText(c.err));
    // The kind is checked besides the text because callers branch on it: whatever the cause, from
    // bad Base64 to an invalid image reference, it must arrive as InvalidPolicyFormat.
    EXPECT_THAT(p, ErrorIs(ErrorKind::InvalidPolicyFormat));
  }
}

// The near neighbours of the refusals above, fixing where the border lies. For signedBy, an empty
// keyPaths list or an empty keyData string counts as present and so satisfies "exactly one",
// although an empty keyPath or a null keyPaths does not.
TEST(PolicyConfig, AcceptedEdgeForms) {
  pathScopedTransport();
  // There is no expected value: these cases establish only that parsing succeeds, not what the
  // policy then contains.
  struct Case {
    std::string name, in;
  };
  // In the null keyData case keyPath remains as the single key source; if null counted as present,
  // there would be two and the policy would be refused. The remapIdentity case uses a prefix
  // without a domain and a bare host name, both valid, whereas a trailing slash or a tag is
  // refused in RefusalTexts.
  std::vector<Case> cases = {
      {"keyPaths present but empty", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPaths": []})")},
      {"keyData empty", withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyData": ""})")},
      {"X509 key type parses", withDefault(R"({"type": "signedBy", "keyType": "X509Certificates", "keyPath": "/a"})")},
      {"null keyData stands for absent",
       withDefault(R"({"type": "sigstoreSigned", "keyPath": "/k", "keyData": null})")},
      {"empty scope of a strict transport",
       R"({"default": [{"type": "reject"}], "transports": {"policytest-paths": {"": [{"type": "reject"}]}}})"},
      {"remap short names that look like a domain",
       withDefault(R"({"type": "signedBy", "keyType": "GPGKeys", "keyPath": "/a",
                       "signedIdentity": {"type": "remapIdentity", "prefix": "team/app", "signedPrefix": "localhost"}})")},
      {"whitespace around", "\n\t " + withDefault(R"({"type": "reject"})") + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(NewPolicyFromBytes(c.in));
  }
}

// Covers the three outcomes of loading a file: a policy, content that does not parse, and a file
// that cannot be read. The last two must remain distinguishable by their error kind.
TEST(PolicyConfig, FromFile) {
  testutil::TempDir dir;
  std::string good = dir.str() + "/policy.json";
  testutil::WriteFile(good, withDefault(R"({"type": "insecureAcceptAnything"})"));
  auto p = NewPolicyFromFile(good);
  ASSERT_OK(p);
  // at() throws on an empty list, so a wrong parse fails the test instead of reading out of
  // bounds.
  EXPECT_EQ((*p)->Default.at(0)->Type(), prTypeInsecureAcceptAnything);

  std::string bad = dir.str() + "/bad.json";
  // This is well-formed JSON that breaks a rule about policy structure, so reading succeeds and
  // the failure comes from the parser.
  testutil::WriteFile(bad, R"({"default": []})");
  auto b = NewPolicyFromFile(bad);
  // The file name is put in front of the parser's message, and the next check makes sure that this
  // wrapping keeps the error kind.
  EXPECT_THAT(b, ErrorText("invalid policy in \"" + bad +
                           "\": List of verification policy requirements must not be empty"));
  EXPECT_THAT(b, ErrorIs(ErrorKind::InvalidPolicyFormat));

  std::string missing = dir.str() + "/missing.json";
  auto m = NewPolicyFromFile(missing);
  // The text has no "invalid policy in" prefix: nothing was parsed, and the read error passes
  // through with its own kind, NotFound.
  EXPECT_THAT(m, ErrorText("open " + missing + ": No such file or directory"));
  EXPECT_THAT(m, ErrorIs(ErrorKind::NotFound));
}

// Goes through the lookup order from the strongest source to the weakest: an explicit path, the
// per-user file, then the system file with and without a root directory.
TEST(PolicyConfig, DefaultLocation) {
  types::SystemContext explicitPath;
  explicitPath.SignaturePolicyPath = "/some/where/policy.json";
  // Both members are set to show that the root applies only to the built-in location. An explicit
  // path is returned as it is, not as "/root-ignored/some/where/policy.json".
  explicitPath.RootForImplicitAbsolutePaths = "/root-ignored";
  EXPECT_EQ(defaultPolicyPath(&explicitPath), "/some/where/policy.json");

  const std::string& home = internal::homedir::Get();
  // With a home of "/home/u" this gives "/home/u/.config/stowbox/policy.json". With an empty home
  // the path is relative to the working directory, without a leading slash that would point it at
  // the file system root.
  std::string userFile = (home.empty() ? std::string() : home + "/") + ".config/stowbox/policy.json";
  struct stat st;
  if (::stat(userFile.c_str(), &st) == 0) {
    EXPECT_EQ(defaultPolicyPath(nullptr), userFile);
    // The skip also leaves the function. It is needed because an existing per-user file wins over
    // the system file even when a root is set, so each expectation below would fail on such a
    // machine.
    GTEST_SKIP() << "a per-user policy exists; the system-file cases do not apply";
  }
  EXPECT_EQ(defaultPolicyPath(nullptr), "/etc/stowbox/policy.json");
  types::SystemContext rooted;
  // The trailing slash is deliberate: joining must not produce
  // "/tmp/root//etc/stowbox/policy.json".
  rooted.RootForImplicitAbsolutePaths = "/tmp/root/";
  EXPECT_EQ(defaultPolicyPath(&rooted), "/tmp/root/etc/stowbox/policy.json");

  // DefaultPolicy reads from that location, so a missing file surfaces its
  // read error unchanged.
  testutil::TempDir dir;
  types::SystemContext inDir;
  // Using the temporary directory as root keeps the test independent of any policy installed below
  // the real /etc.
  inDir.RootForImplicitAbsolutePaths = dir.str();
  EXPECT_THAT(DefaultPolicy(&inDir), ErrorIs(ErrorKind::NotFound));
  ::mkdir((dir.str() + "/etc").c_str(), 0755);
  ::mkdir((dir.str() + "/etc/stowbox").c_str(), 0755);
  // The same context that just reported NotFound must now load this file, so neither the location
  // nor the earlier failure may be remembered between calls.
  testutil::WriteFile(dir.str() + "/etc/stowbox/policy.json", withDefault(R"({"type": "reject"})"));
  auto p = DefaultPolicy(&inDir);
  ASSERT_OK(p);
  EXPECT_EQ((*p)->Default.at(0)->Type(), prTypeReject);
}

// The result is a plain pointer and not a Result, as there is no input that could fail. With
// Transports empty, the lookup for any image reference ends at Default and its single accepting
// requirement.
TEST(PolicyConfig, InsecurePolicyIsInMemory) {
  auto p = NewInsecureAcceptAnythingPolicy();
  ASSERT_EQ(p->Default.size(), 1u);
  EXPECT_EQ(p->Default[0]->Type(), prTypeInsecureAcceptAnything);
  EXPECT_TRUE(p->Transports.empty());
}

}  // namespace
}  // namespace imgferry::signature
