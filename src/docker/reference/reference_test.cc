/*
 * Table-driven tests that pin how image names are parsed, completed, shortened and rebuilt. Most
 * tables pair an input with either a whole error text or the parts expected of the result, and
 * successful values go through expectValue, which finds out what a value carries by casting to the
 * kinds. The parse tests come first, then the functions that take an already parsed name, which
 * get their inputs from mustParse. Later tests use a Named implemented here, the compiled
 * expressions, and very long inputs. Error texts are compared whole, so rewording a message in the
 * module means changing the tables too.
 */
#include "docker/reference/reference.h"

#include <re2/re2.h>

#include "testutil/testutil.h"

namespace imgferry::docker::reference {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

// Sixty-four lower-case hexadecimal digits, the length of a sha256 value and of a bare identifier.
// The two constants below are built from this one, so it must stay above them: namespace-scope
// objects in one source file are initialised in order of definition.
const std::string kHex64 = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
// One digit short of an identifier. Alone it is an ordinary name; after "sha256:" it fits the
// digest grammar, which needs 32 digits, but has the wrong length for the algorithm.
const std::string kHex63 = kHex64.substr(1);
const std::string kDigest = "sha256:" + kHex64;

// Gives s written n times, or an empty string when n is 0. It builds texts that sit exactly on a
// limit: repeat("a/", 127) is 254 characters, so one more "a" makes 255.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What a parsed value carries; empty texts mean "absent".
struct Want {
  // The string field is the full text expected from String(). Name() has no field because
  // expectValue derives it from domain and path.
  std::string domain, path, tag, digest, string;
};

// Checks a named value against w. A bare digest reference must not be passed, as it has no name
// and stops at the second ASSERT_NE. A failed ASSERT_NE returns from this helper alone, so the
// calling test carries on after it.
void expectValue(const std::shared_ptr<const Reference>& ref, const Want& w) {
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->String(), w.string);
  auto named = std::dynamic_pointer_cast<const Named>(ref);
  auto tagged = std::dynamic_pointer_cast<const Tagged>(ref);
  auto digested = std::dynamic_pointer_cast<const Digested>(ref);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(Domain(*named), w.domain);
  EXPECT_EQ(Path(*named), w.path);
  // An empty domain must leave no leading "/": domain "foo" with path "bar" gives "foo/bar", while
  // an empty domain with path "test_com" gives "test_com".
  EXPECT_EQ(named->Name(), w.domain.empty() ? w.path : w.domain + "/" + w.path);
  // The cast must fail when the part is absent. A value that offered Tagged with an empty tag
  // would mislead callers that test the kind and not the text.
  EXPECT_EQ(tagged != nullptr, !w.tag.empty());
  EXPECT_EQ(digested != nullptr, !w.digest.empty());
  if (tagged) {
    EXPECT_EQ(tagged->Tag(), w.tag);
  }
  if (digested) {
    EXPECT_EQ(digested->Digest(), w.digest);
  }
  // The combined kinds follow from the parts.
  EXPECT_EQ(std::dynamic_pointer_cast<const NamedTagged>(ref) != nullptr, !w.tag.empty());
  // A value with both parts must answer to NamedTagged and to Canonical, so the two checks are
  // independent and not alternatives.
  EXPECT_EQ(std::dynamic_pointer_cast<const Canonical>(ref) != nullptr, !w.digest.empty());
  // This asks IsNameOnly the same question as the two casts above, so the function and the kinds
  // cannot drift apart unnoticed.
  EXPECT_EQ(IsNameOnly(*named), w.tag.empty() && w.digest.empty());
}

// One row for Parse. Rows that expect an error leave want empty, because the loop moves on before
// reading it.
struct Case {
  std::string input;
  std::string err;  // expected whole error text; empty: success
  Want want;
};

TEST(ReferenceParse, Table) {
  // Both names are exactly 255 characters, the longest allowed: one is a single component, the
  // other 128 components of one letter (127 * 2 + 1). With one more "a" they become 256 and must
  // be refused.
  const std::string name255 = repeat("a", 255);
  const std::string path255 = repeat("a/", 127) + "a";
  // A domain needs a "/" after it, so "test.com:5000" is a name with tag 5000, while
  // "test:5000/repo" has domain "test:5000". In "foo_bar/baz" the underscore does not fit a
  // domain, so the whole text is the path. Capitals are accepted in a domain and refused in a path
  // with their own message. The 255 limit counts the name alone: name255 with ":tag" passes. The
  // input with a zero byte is built with an explicit length, since a plain literal would end at
  // that byte.
  const std::vector<Case> cases = {
      {"test_com", "", {"", "test_com", "", "", "test_com"}},
      {"test.com:tag", "", {"", "test.com", "tag", "", "test.com:tag"}},
      {"test.com:5000", "", {"", "test.com", "5000", "", "test.com:5000"}},
      {"localhost:5000", "", {"", "localhost", "5000", "", "localhost:5000"}},
      {"test.com/repo:tag", "", {"test.com", "repo", "tag", "", "test.com/repo:tag"}},
      {"test:5000/repo", "", {"test:5000", "repo", "", "", "test:5000/repo"}},
      {"test:5000/repo:tag", "", {"test:5000", "repo", "tag", "", "test:5000/repo:tag"}},
      {"test:5000/repo@" + kDigest, "", {"test:5000", "repo", "", kDigest, "test:5000/repo@" + kDigest}},
      {"test:5000/repo:tag@" + kDigest,
       "",
       {"test:5000", "repo", "tag", kDigest, "test:5000/repo:tag@" + kDigest}},
      // Without normalisation any first component that fits the domain
      // grammar is the domain.
      {"foo/bar", "", {"foo", "bar", "", "", "foo/bar"}},
      {"a/b/c/d", "", {"a", "b/c/d", "", "", "a/b/c/d"}},
      {"foo_bar/baz", "", {"", "foo_bar/baz", "", "", "foo_bar/baz"}},
      {"foo_bar.com:8080", "", {"", "foo_bar.com", "8080", "", "foo_bar.com:8080"}},
      {"foo/foo_bar.com:8080", "", {"foo", "foo_bar.com", "8080", "", "foo/foo_bar.com:8080"}},
      {"192.168.1.1:5000/a/b", "", {"192.168.1.1:5000", "a/b", "", "", "192.168.1.1:5000/a/b"}},
      {"Example.COM/repo", "", {"Example.COM", "repo", "", "", "Example.COM/repo"}},
      {"lowercase:Uppercase", "", {"", "lowercase", "Uppercase", "", "lowercase:Uppercase"}},
      {"a:_b", "", {"", "a", "_b", "", "a:_b"}},
      // A digest-like text without "@" is a name and a tag.
      {"sha256:" + kHex64, "", {"", "sha256", kHex64, "", "sha256:" + kHex64}},
      {name255, "", {"", name255, "", "", name255}},
      {path255, "", {"a", path255.substr(2), "", "", path255}},
      {name255 + ":tag", "", {"", name255, "tag", "", name255 + ":tag"}},
      {"a:" + repeat("b", 128), "", {"", "a", repeat("b", 128), "", "a:" + repeat("b", 128)}},

      {"", "repository name must have at least one component", {}},
      {name255 + "a", "repository name must not be more than 255 characters", {}},
      {path255 + "a", "repository name must not be more than 255 characters", {}},
      {"a:" + repeat("b", 129), "invalid reference format", {}},
      {"Uppercase:tag", "repository name must be lowercase", {}},
      {"test:5000/Uppercase/lowercase:tag", "repository name must be lowercase", {}},
      {":justtag", "invalid reference format", {}},
      {"@" + kDigest, "invalid reference format", {}},
      {"aa/asdf$$^/aa", "invalid reference format", {}},
      {"a:.b", "invalid reference format", {}},
      {"a:-b", "invalid reference format", {}},
      {"a:b:c", "invalid reference format", {}},
      {"foo:bar/baz", "invalid reference format", {}},
      {"a//b", "invalid reference format", {}},
      {"a/", "invalid reference format", {}},
      {"/a", "invalid reference format", {}},
      {"[2001:db8::1]/repo", "invalid reference format", {}},
      {"repo@", "invalid reference format", {}},
      {"a b", "invalid reference format", {}},
      {std::string("a\0b", 3), "invalid reference format", {}},
      {"a\xc3\xa9", "invalid reference format", {}},
      // Digests that fit the grammar but not their algorithm.
      {"repo@sha256:" + kHex63, "invalid checksum digest length", {}},
      {"repo@sha256:" + repeat("f", 34), "invalid checksum digest length", {}},
      {"repo@sha256:" + repeat("F", 64), "invalid checksum digest format", {}},
      {"repo@foo:" + kHex64, "unsupported digest algorithm", {}},
      {"repo@sha256:" + repeat("f", 31), "invalid reference format", {}},
  };
  for (const auto& c : cases) {
    // Some inputs run to hundreds of characters, so the trace is cut at 80 to keep failure output
    // readable.
    SCOPED_TRACE(c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input);
    auto r = Parse(c.input);
    if (!c.err.empty()) {
      EXPECT_THAT(r, ErrorText(c.err));
      continue;
    }
    ASSERT_OK(r);
    expectValue(*r, c.want);
  }
}

// The table compares texts alone; this covers the kinds. The three InvalidReference inputs stand
// for three different failures: grammar, length and capitals.
TEST(ReferenceParse, ErrorKinds) {
  EXPECT_THAT(Parse("a:b:c"), ErrorIs(ErrorKind::InvalidReference));
  EXPECT_THAT(Parse(repeat("a", 256)), ErrorIs(ErrorKind::InvalidReference));
  EXPECT_THAT(Parse("Ab"), ErrorIs(ErrorKind::InvalidReference));
  // Digest failures keep the digest facility's kind.
  EXPECT_THAT(Parse("repo@sha256:" + kHex63), ErrorIs(ErrorKind::InvalidArgument));
}

// Between letters or digits a path component may have one dot, one or two underscores, or a run of
// dashes. "a---b" passes and "a___b" fails; mixed separators such as "a._b" fail, and so does a
// separator at either end.
TEST(ReferenceParse, PathComponentSeparators) {
  struct Sep {
    std::string component;
    bool valid;
  };
  const std::vector<Sep> seps = {
      {"a.b", true},    {"a_b", true},   {"a__b", true}, {"a-b", true},    {"a---b", true},
      {"a1.b2_c3", true}, {"0", true},   {"a..b", false}, {"a___b", false}, {"_a", false},
      {"a_", false},    {"a-", false},   {"-a", false},  {".a", false},    {"a.", false},
      {"a._b", false},  {"a.-b", false}, {"a-_b", false},
  };
  // Each component is tried last and in the middle, as "x/a.b" and "x/a.b/y", because a separator
  // error could be missed in one position and caught in the other.
  for (const auto& s : seps) {
    // As a later component, so the domain grammar does not come into play.
    for (const std::string& text : {"x/" + s.component, "x/" + s.component + "/y"}) {
      SCOPED_TRACE(text);
      auto r = Parse(text);
      if (s.valid) {
        ASSERT_OK(r);
        EXPECT_EQ((*r)->String(), text);
      } else {
        EXPECT_THAT(r, ErrorText("invalid reference format"));
      }
    }
  }
}

TEST(ReferenceParseNormalizedNamed, Table) {
  struct NCase {
    std::string input;
    std::string err;
    Want want;
    std::string familiar;  // FamiliarString
  };
  // "example.com/" is 12 characters, so the path gets 243 and the full name is exactly 255. The
  // limit covers domain and path together; the error row with one more "a" reaches 256.
  const std::string longPath = repeat("a", 255 - std::string("example.com/").size());
  // A first component counts as a domain here when it has a dot or a port, or is "localhost". So
  // "foo/bar" becomes "docker.io/foo/bar", although Parse takes "foo" as the domain. "library/a/b"
  // keeps its prefix in the familiar form, because "a/b" would be read back as a different
  // repository. An empty input gets the general format error, not the message Parse gives. Some
  // literals are split after an escape because the next letter is a hexadecimal digit and would be
  // read as part of it.
  const std::vector<NCase> cases = {
      {"busybox", "", {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"}, "busybox"},
      {"busybox:latest",
       "",
       {"docker.io", "library/busybox", "latest", "", "docker.io/library/busybox:latest"},
       "busybox:latest"},
      {"busybox:Tag", "", {"docker.io", "library/busybox", "Tag", "", "docker.io/library/busybox:Tag"}, "busybox:Tag"},
      {"busybox@" + kDigest,
       "",
       {"docker.io", "library/busybox", "", kDigest, "docker.io/library/busybox@" + kDigest},
       "busybox@" + kDigest},
      {"busybox:1.36@" + kDigest,
       "",
       {"docker.io", "library/busybox", "1.36", kDigest, "docker.io/library/busybox:1.36@" + kDigest},
       "busybox:1.36@" + kDigest},
      {"library/busybox", "", {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"}, "busybox"},
      {"docker.io/busybox", "", {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"}, "busybox"},
      {"docker.io/library/busybox",
       "",
       {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"},
       "busybox"},
      {"index.docker.io/busybox",
       "",
       {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"},
       "busybox"},
      {"index.docker.io/user/app", "", {"docker.io", "user/app", "", "", "docker.io/user/app"}, "user/app"},
      {"user/app", "", {"docker.io", "user/app", "", "", "docker.io/user/app"}, "user/app"},
      {"foo/bar", "", {"docker.io", "foo/bar", "", "", "docker.io/foo/bar"}, "foo/bar"},
      {"library/a/b", "", {"docker.io", "library/a/b", "", "", "docker.io/library/a/b"}, "library/a/b"},
      {"user/app:tag", "", {"docker.io", "user/app", "tag", "", "docker.io/user/app:tag"}, "user/app:tag"},
      {"localhost/app", "", {"localhost", "app", "", "", "localhost/app"}, "localhost/app"},
      {"localhost:5000/app", "", {"localhost:5000", "app", "", "", "localhost:5000/app"}, "localhost:5000/app"},
      {"host:5000/app", "", {"host:5000", "app", "", "", "host:5000/app"}, "host:5000/app"},
      {"example.com/library/busybox",
       "",
       {"example.com", "library/busybox", "", "", "example.com/library/busybox"},
       "example.com/library/busybox"},
      {"Example.COM/app", "", {"Example.COM", "app", "", "", "Example.COM/app"}, "Example.COM/app"},
      {"example.com/app:tag@" + kDigest,
       "",
       {"example.com", "app", "tag", kDigest, "example.com/app:tag@" + kDigest},
       "example.com/app:tag@" + kDigest},
      {kHex63, "", {"docker.io", "library/" + kHex63, "", "", "docker.io/library/" + kHex63}, kHex63},
      {"example.com/" + longPath,
       "",
       {"example.com", longPath, "", "", "example.com/" + longPath},
       "example.com/" + longPath},

      {kHex64, "invalid repository name (" + kHex64 + "), cannot specify 64-byte hexadecimal strings", {}, ""},
      {"Busybox", "invalid reference format: repository name must be lowercase", {}, ""},
      {"LOCALHOST/app", "invalid reference format: repository name must be lowercase", {}, ""},
      {"docker.io/Busybox", "invalid reference format: repository name must be lowercase", {}, ""},
      {"foo/Bar:tag", "invalid reference format: repository name must be lowercase", {}, ""},
      {"test:5000/Upper", "invalid reference format: repository name must be lowercase", {}, ""},
      // Capitals beyond ASCII are capitals too (\u00c9, and the Kelvin sign
      // U+212A, whose lower case is k); lower-case letters beyond ASCII are
      // only outside the grammar.
      {"\xc3\x89" "clair", "invalid reference format: repository name must be lowercase", {}, ""},
      {"foo/b\xc3\x89r:tag", "invalid reference format: repository name must be lowercase", {}, ""},
      {"\xe2\x84\xaa" "elvin", "invalid reference format: repository name must be lowercase", {}, ""},
      {"example.com/\xe2\x84\xaa", "invalid reference format: repository name must be lowercase", {}, ""},
      {"caf\xc3\xa9", "invalid reference format", {}, ""},
      {"bad\xff", "invalid reference format", {}, ""},
      {"busybox:T\xc3\x89G", "invalid reference format", {}, ""},
      {"example.com/" + longPath + "a", "repository name must not be more than 255 characters", {}, ""},
      {"a:b:c", "invalid reference format", {}, ""},
      {"busybox@sha256:" + kHex63, "invalid checksum digest length", {}, ""},
      {"", "invalid reference format", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseNormalizedNamed(c.input);
    if (!c.err.empty()) {
      EXPECT_THAT(r, ErrorText(c.err));
      continue;
    }
    ASSERT_OK(r);
    expectValue(*r, c.want);
    // The expected familiar text is written out in the row and not derived, so an error shared by
    // shortening and completing still shows up.
    EXPECT_EQ(FamiliarString(**r), c.familiar);
    // The familiar form parses back to the same value.
    auto again = ParseNormalizedNamed(FamiliarString(**r));
    // Shortening may drop just what completion puts back. If "library/a/b" were shortened to
    // "a/b", it would return as "docker.io/a/b" and the comparison below would fail.
    ASSERT_OK(again);
    EXPECT_EQ((*again)->String(), (*r)->String());
  }
}

TEST(ReferenceParseNormalizedNamed, FamiliarName) {
  struct FCase {
    std::string input, familiarName;
  };
  // FamiliarName leaves out tag and digest, unlike FamiliarString. The "library/" prefix stays in
  // "library/a/b", whose path has three components, and in "localhost/library/app", which is not
  // under the default domain.
  const std::vector<FCase> cases = {
      {"busybox:tag@" + kDigest, "busybox"},
      {"docker.io/library/a/b", "library/a/b"},
      {"user/app:1", "user/app"},
      {"localhost/library/app", "localhost/library/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseNormalizedNamed(c.input);
    ASSERT_OK(r);
    EXPECT_EQ(FamiliarName(**r), c.familiarName);
  }
}

TEST(ReferenceParseNamed, RequiresFullyQualifiedForm) {
  struct QCase {
    std::string input, err;
  };
  // Input that normalisation changes in any way is refused, including
  // "index.docker.io/library/busybox", where the host alone is rewritten. "Busybox" fails in
  // normalisation itself, before the comparison, so it keeps that error text. A tag or digest does
  // not make a name less qualified.
  const std::vector<QCase> cases = {
      {"busybox", "repository name must be canonical"},
      {"library/busybox", "repository name must be canonical"},
      {"docker.io/busybox", "repository name must be canonical"},
      {"index.docker.io/library/busybox", "repository name must be canonical"},
      {"user/app:tag", "repository name must be canonical"},
      {"Busybox", "invalid reference format: repository name must be lowercase"},
      {"docker.io/library/busybox", ""},
      {"docker.io/library/busybox:tag@" + kDigest, ""},
      {"localhost/app:tag", ""},
      {"example.com:5000/a/b/c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseNamed(c.input);
    if (c.err.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->String(), c.input);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidReference));
    }
  }
}

TEST(ReferenceParseAnyReference, IdentifierOrName) {
  auto id = ParseAnyReference(kHex64);
  ASSERT_OK(id);
  EXPECT_EQ((*id)->String(), kDigest);
  // An identifier carries no repository, so callers that need a name must be ready for this cast
  // to give null.
  EXPECT_EQ(std::dynamic_pointer_cast<const Named>(*id), nullptr);
  auto digested = std::dynamic_pointer_cast<const Digested>(*id);
  ASSERT_NE(digested, nullptr);
  EXPECT_EQ(digested->Digest(), kDigest);
  // A value without a name has no shorter form, so the full digest text comes back.
  EXPECT_EQ(FamiliarString(**id), kDigest);

  // With 63 digits the text is no identifier and is completed like a name the user typed.
  auto name = ParseAnyReference(kHex63);
  ASSERT_OK(name);
  EXPECT_EQ((*name)->String(), "docker.io/library/" + kHex63);

  // The identifier grammar takes lower-case digits alone, so 64 capitals are handled as a name and
  // fail for their capitals, not with the message about hexadecimal strings.
  EXPECT_THAT(ParseAnyReference(repeat("F", 64)), ErrorText("invalid reference format: repository name must be lowercase"));
}

// Parses an input that the test expects to be valid. It uses EXPECT_OK because a fatal assertion
// needs a function returning void. After a failure it returns null, which WithTag, WithDigest,
// TagNameOnly and TrimNamed do not accept, so pass it inputs known to parse.
std::shared_ptr<const Named> mustParse(std::string_view s) {
  auto r = ParseNormalizedNamed(s);
  EXPECT_OK(r);
  return r.ok() ? *r : nullptr;
}

TEST(ReferenceWithTag, KeepsDigestReplacesTag) {
  struct TCase {
    std::string input, tag, err;
    Want want;
  };
  const std::string digested = "docker.io/library/busybox@" + kDigest;
  // The tag must match the grammar as a whole. That is why "a:b" and "a@" with a digest are
  // refused: otherwise a tag could bring further parts into the reference. A tag may begin with an
  // underscore but not with a dot or dash, may end in a dash, and holds 1 to 128 characters.
  const std::vector<TCase> cases = {
      {"busybox", "v1", "", {"docker.io", "library/busybox", "v1", "", "docker.io/library/busybox:v1"}},
      {"busybox:old", "v1", "", {"docker.io", "library/busybox", "v1", "", "docker.io/library/busybox:v1"}},
      {"busybox@" + kDigest,
       "v1",
       "",
       {"docker.io", "library/busybox", "v1", kDigest, "docker.io/library/busybox:v1@" + kDigest}},
      {"busybox:old@" + kDigest,
       "v1",
       "",
       {"docker.io", "library/busybox", "v1", kDigest, "docker.io/library/busybox:v1@" + kDigest}},
      {"localhost:5000/a/b", repeat("t", 128), "", {"localhost:5000", "a/b", repeat("t", 128), "", "localhost:5000/a/b:" + repeat("t", 128)}},
      {"busybox", "_Under.score-", "", {"docker.io", "library/busybox", "_Under.score-", "", "docker.io/library/busybox:_Under.score-"}},
      {"busybox", repeat("t", 129), "invalid tag format", {}},
      {"busybox", "", "invalid tag format", {}},
      {"busybox", ".a", "invalid tag format", {}},
      {"busybox", "-a", "invalid tag format", {}},
      {"busybox", "a b", "invalid tag format", {}},
      {"busybox", "a:b", "invalid tag format", {}},
      {"busybox", "a@" + kDigest, "invalid tag format", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " + " + c.tag);
    auto r = WithTag(mustParse(c.input), c.tag);
    if (!c.err.empty()) {
      EXPECT_THAT(r, ErrorText(c.err));
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidReference));
      continue;
    }
    ASSERT_OK(r);
    expectValue(*r, c.want);
  }
}

TEST(ReferenceWithDigest, KeepsTagReplacesDigest) {
  struct DCase {
    std::string input, digest, err;
    Want want;
  };
  // A different algorithm from kDigest, so the replacement rows show that the old digest goes
  // completely, algorithm included.
  const std::string other = "sha512:" + repeat("a", 128);
  // Only the grammar is checked: a short but well-formed value passes.
  const std::string unchecked = "sha256:" + repeat("0", 40);
  // The refused digests each break one rule: 31 digits is one below the minimum, "g" is not
  // hexadecimal, a bare value lacks its algorithm, an algorithm cannot start with a digit, and a
  // trailing space shows that the whole text must match.
  const std::vector<DCase> cases = {
      {"busybox",
       kDigest,
       "",
       {"docker.io", "library/busybox", "", kDigest, "docker.io/library/busybox@" + kDigest}},
      {"busybox:v1",
       kDigest,
       "",
       {"docker.io", "library/busybox", "v1", kDigest, "docker.io/library/busybox:v1@" + kDigest}},
      {"busybox@" + kDigest,
       other,
       "",
       {"docker.io", "library/busybox", "", other, "docker.io/library/busybox@" + other}},
      {"busybox:v1@" + kDigest,
       other,
       "",
       {"docker.io", "library/busybox", "v1", other, "docker.io/library/busybox:v1@" + other}},
      {"busybox", unchecked, "", {"docker.io", "library/busybox", "", unchecked, "docker.io/library/busybox@" + unchecked}},
      {"busybox", "sha256:" + repeat("f", 31), "invalid digest format", {}},
      {"busybox", "sha256:" + repeat("g", 64), "invalid digest format", {}},
      {"busybox", kHex64, "invalid digest format", {}},
      {"busybox", "", "invalid digest format", {}},
      {"busybox", "1sha:" + kHex64, "invalid digest format", {}},
      {"busybox", kDigest + " ", "invalid digest format", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " + " + c.digest);
    auto r = WithDigest(mustParse(c.input), c.digest);
    if (!c.err.empty()) {
      EXPECT_THAT(r, ErrorText(c.err));
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidReference));
      continue;
    }
    ASSERT_OK(r);
    expectValue(*r, c.want);
  }
}

TEST(ReferenceTagNameOnly, AddsLatestOnlyToBareNames) {
  auto bare = mustParse("busybox");
  auto tagged = TagNameOnly(bare);
  EXPECT_EQ(tagged->String(), "docker.io/library/busybox:latest");
  ASSERT_NE(std::dynamic_pointer_cast<const NamedTagged>(tagged), nullptr);

  // A digest already fixes the content, so a name that has one gets no "latest", with or without a
  // tag of its own.
  for (const std::string& s : std::vector<std::string>{"busybox:v1", "busybox@" + kDigest, "busybox:v1@" + kDigest}) {
    SCOPED_TRACE(s);
    auto n = mustParse(s);
    auto out = TagNameOnly(n);
    // This compares pointers, not texts: an equal copy would fail.
    EXPECT_EQ(out, n);  // the very same value
  }
  // A digest-only name stays untagged.
  EXPECT_EQ(std::dynamic_pointer_cast<const Tagged>(TagNameOnly(mustParse("busybox@" + kDigest))), nullptr);
}

TEST(ReferenceTrimNamed, DropsTagAndDigest) {
  for (const std::string& s : std::vector<std::string>{"busybox", "busybox:v1", "busybox@" + kDigest, "busybox:v1@" + kDigest}) {
    SCOPED_TRACE(s);
    auto trimmed = TrimNamed(mustParse(s));
    // The empty tag and digest make expectValue check that the trimmed value no longer offers
    // Tagged or Digested, beyond having a shorter text.
    expectValue(trimmed, {"docker.io", "library/busybox", "", "", "docker.io/library/busybox"});
    EXPECT_EQ(FamiliarString(*trimmed), "busybox");
  }
}

// A Named made elsewhere: the module must cope with it through Name() alone.
class foreignNamed final : public Named {
 public:
  explicit foreignNamed(std::string n) : n_(std::move(n)) {}
  std::string Name() const override { return n_; }
  // The "!" makes String() differ from Name(), so the test below can tell which of the two a
  // function used.
  std::string String() const override { return n_ + "!"; }

 private:
  std::string n_;
};

TEST(ReferenceForeignNamed, SplitByNameGrammar) {
  foreignNamed hosted("example.com/foo/bar");
  // This class has no stored domain or path, so the split comes from matching Name() against the
  // anchored name grammar.
  EXPECT_EQ(SplitHostname(hosted), std::make_pair(std::string("example.com"), std::string("foo/bar")));
  EXPECT_EQ(FamiliarName(hosted), "example.com/foo/bar");
  // The "!" survives, which shows that FamiliarString falls back to the value's own String().
  EXPECT_EQ(FamiliarString(hosted), "example.com/foo/bar!");
  EXPECT_TRUE(IsNameOnly(hosted));

  // Spaces do not fit the name grammar. The split then yields an empty domain and the whole text
  // as path, with no error for the caller to see.
  foreignNamed odd("not a name");
  EXPECT_EQ(Domain(odd), "");
  EXPECT_EQ(Path(odd), "not a name");

  auto tagged = WithTag(std::make_shared<foreignNamed>("example.com/foo/bar"), "v2");
  ASSERT_OK(tagged);
  // The text has no "!", so WithTag builds its result from the name and not from the foreign
  // String().
  expectValue(*tagged, {"example.com", "foo/bar", "v2", "", "example.com/foo/bar:v2"});
}

TEST(ReferenceGrammar, ExpressionsForOtherModules) {
  // Modules that embed these patterns number their own groups by position. A capturing group added
  // inside one of them would shift the groups that follow and put wrong text in the callers'
  // variables, with no error.
  EXPECT_EQ(DomainRegexp().NumberOfCapturingGroups(), 0);
  EXPECT_EQ(NameRegexp().NumberOfCapturingGroups(), 0);
  EXPECT_EQ(TagRegexp().NumberOfCapturingGroups(), 0);
  EXPECT_EQ(DigestRegexp().NumberOfCapturingGroups(), 0);
  EXPECT_EQ(ReferenceRegexp().NumberOfCapturingGroups(), 3);
  EXPECT_EQ(AnchoredNameRegexp().NumberOfCapturingGroups(), 2);
  EXPECT_EQ(IdentifierRegexp().NumberOfCapturingGroups(), 1);

  EXPECT_TRUE(RE2::FullMatch("Example.com:5000", DomainRegexp()));
  EXPECT_TRUE(RE2::FullMatch("localhost", DomainRegexp()));
  EXPECT_FALSE(RE2::FullMatch("-example.com", DomainRegexp()));
  EXPECT_FALSE(RE2::FullMatch("example..com", DomainRegexp()));
  EXPECT_FALSE(RE2::FullMatch("example.com:", DomainRegexp()));
  EXPECT_TRUE(RE2::FullMatch("example.com/a/b", NameRegexp()));
  EXPECT_FALSE(RE2::FullMatch("example.com/a:b", NameRegexp()));
  EXPECT_TRUE(RE2::FullMatch(repeat("w", 128), TagRegexp()));
  EXPECT_FALSE(RE2::FullMatch(repeat("w", 129), TagRegexp()));
  // Algorithm parts are joined by a single separator, so "a+b" fits and "a++b" does not. The value
  // needs at least 32 digits and, unlike an identifier, may use capitals.
  EXPECT_TRUE(RE2::FullMatch("a+b.c_d-e:" + repeat("A", 32), DigestRegexp()));
  EXPECT_FALSE(RE2::FullMatch("a++b:" + repeat("A", 32), DigestRegexp()));
  EXPECT_TRUE(RE2::FullMatch(kHex64, IdentifierRegexp()));
  EXPECT_FALSE(RE2::FullMatch(kHex63, IdentifierRegexp()));
  // The accepted range is 6 to 64 digits. The two checks after this one use 5 and 65, just outside
  // it.
  EXPECT_TRUE(RE2::FullMatch("abcdef", ShortIdentifierRegexp()));
  EXPECT_FALSE(RE2::FullMatch("abcde", ShortIdentifierRegexp()));
  EXPECT_FALSE(RE2::FullMatch(kHex64 + "0", ShortIdentifierRegexp()));

  // Wrapped in another module's anchors: a domain followed by "/".
  RE2 prefix("(" + DomainPattern() + ")/(.*)");
  ASSERT_TRUE(prefix.ok());
  std::string domain, rest;
  // The first group must be the domain and the second the rest. This works because DomainPattern
  // adds no groups of its own between them.
  ASSERT_TRUE(RE2::FullMatch("registry.example:443/ns/repo", prefix, &domain, &rest));
  EXPECT_EQ(domain, "registry.example:443");
  EXPECT_EQ(rest, "ns/repo");

  // Leftmost-first: when the first component can be a domain, it is.
  std::string d, p;
  // "a.b/c/d" would also fit as a path with no domain, so the order of preference inside the
  // expression decides the split. Reordering its alternatives could change the result while still
  // matching.
  ASSERT_TRUE(RE2::FullMatch("a.b/c/d", AnchoredNameRegexp(), &d, &p));
  EXPECT_EQ(d, "a.b");
  EXPECT_EQ(p, "c/d");
}

TEST(ReferenceParse, HugeInputs) {
  // Hostile sizes must fail cleanly (and quickly; RE2 is linear).
  const std::string tooLong = "repository name must not be more than 255 characters";
  // These names fit the grammar, each with a different repetition: one long run of letters, a run
  // of dashes, many components, many double underscores. They must therefore fail for their length
  // and not for their format.
  const std::vector<std::string> names = {
      repeat("a", 100000),
      "a" + repeat("-", 100000) + "a",
      "a" + repeat("/a", 100000),
      "a" + repeat("__a", 50000),
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.substr(0, 20));
    EXPECT_THAT(Parse(n), ErrorText(tooLong));
    EXPECT_THAT(ParseNormalizedNamed(n), ErrorText(tooLong));
    EXPECT_THAT(ParseNamed(n), ErrorIs(ErrorKind::InvalidReference));
  }
  // The tag limit of 128 is part of the grammar, so a long tag is a format error and not a length
  // error like the names above.
  EXPECT_THAT(Parse("a:" + repeat("b", 100000)), ErrorText("invalid reference format"));
  // The digest grammar has no upper limit on digits, so this text matches and is then refused by
  // the length check for sha256.
  EXPECT_THAT(Parse("a@sha256:" + repeat("b", 100000)), ErrorText("invalid checksum digest length"));
  EXPECT_THAT(Parse(repeat("-", 100000)), ErrorText("invalid reference format"));
  EXPECT_THAT(WithTag(mustParse("busybox"), repeat("t", 100000)), ErrorText("invalid tag format"));
  // WithDigest checks the grammar alone, so 100000 digits are accepted here although Parse refuses
  // a digest of that size.
  EXPECT_OK(WithDigest(mustParse("busybox"), "sha256:" + repeat("0", 100000)));
}

}  // namespace
}  // namespace imgferry::docker::reference
