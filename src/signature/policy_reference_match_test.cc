/*
 * Checks the identity matchers by giving each one an image and a signature reference and comparing
 * the boolean answer with the expected one. imageFor turns the image text into a fake image, the
 * signature side is passed as plain text, and the must overloads unwrap the constructors that can
 * fail. Nearly all cases sit in one table driven by a single loop. A separate test expects no
 * match where a remapped name would be too long.
 */
#include <gtest/gtest.h>

#include "signature/policy_testing.h"
#include "signature/policy_types.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

using policytest::fakeImage;
using policytest::fakeReference;
using policytest::fakeTransport;

// fakeReference keeps a C++ reference to its transport, not a copy, so the transport has to
// outlive every image built here; the function-local static does that.
const fakeTransport& registryLike() {
  static const fakeTransport t("docker");
  return t;
}

// An image whose Docker reference is exactly name (parsed as a user types it,
// without adding a tag), or has none when name is empty.
std::unique_ptr<fakeImage> imageFor(const std::string& name) {
  // Stays null for an empty name, which is how the table expresses an image without a Docker
  // reference.
  std::shared_ptr<const docker::reference::Named> named;
  if (!name.empty()) {
    auto parsed = docker::reference::ParseNormalizedNamed(name);
    EXPECT_TRUE(parsed.has_value()) << name;
    // TagNameOnly is left out here, unlike in fakeReference::Docker. With it, example.com/ns/app
    // would gain a tag and the name-only image cases would test something else.
    named = *parsed;
  }
  // The matchers read only the Docker reference, so the identity can be the raw name and the
  // namespace list can stay empty.
  auto ref = std::make_shared<fakeReference>(registryLike(), "//" + name, named, name, std::vector<std::string>{});
  return std::make_unique<fakeImage>(ref);
}

// Each constructor returns a Result of its own concrete type. One overload per type converts them
// to the common base pointer that the table stores; a failed construction is recorded as a test
// failure and yields null.
std::shared_ptr<const PolicyReferenceMatch> must(Result<std::shared_ptr<const prmExactReference>> r) {
  EXPECT_TRUE(r.has_value());
  return r.value_or(nullptr);
}
std::shared_ptr<const PolicyReferenceMatch> must(Result<std::shared_ptr<const prmExactRepository>> r) {
  EXPECT_TRUE(r.has_value());
  return r.value_or(nullptr);
}
std::shared_ptr<const PolicyReferenceMatch> must(Result<std::shared_ptr<const prmRemapIdentity>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or(nullptr);
}

TEST(PolicyReferenceMatch, Table) {
  // A sha256 digest needs exactly 64 hexadecimal digits to parse, hence the repeated letter.
  const std::string dig = "sha256:" + std::string(64, 'a');
  auto exact = NewPRMMatchExact();
  auto repoDigestOrExact = NewPRMMatchRepoDigestOrExact();
  auto repository = NewPRMMatchRepository();
  auto exactRef = must(NewPRMExactReference("example.com/ns/app:1"));
  auto exactDigestRef = must(NewPRMExactReference("example.com/ns/app@" + dig));
  auto exactRepo = must(NewPRMExactRepository("example.com/ns/app"));
  // The two remaps cover both forms a prefix may take: a host with a path here, and a host alone
  // on the next line.
  auto remap = must(NewPRMRemapIdentity("mirror.example.com/ns", "example.com/ns"));
  auto remapHost = must(NewPRMRemapIdentity("mirror.example.com", "example.com"));

  // An empty image means no Docker reference at all, which differs from a name without a tag. The
  // name is used only to label failures.
  struct Case {
    std::string name;
    std::shared_ptr<const PolicyReferenceMatch> m;
    std::string image, sig;
    bool want;
  };
  // Some rows depend on details of the rules. busybox:1 matches because both sides normalise to
  // docker.io/library/busybox:1. For mirror.example.com/nsx/app:1 the character after the prefix
  // is 'x', so nothing is rewritten and the mirror host differs from the signature's host. In the
  // same way mirror.example.community has an 'm' after the 18 characters of the host prefix. A
  // signature for the mirror name fails because the image side has already been rewritten to
  // example.com/ns/app:1.
  std::vector<Case> cases = {
      // matchExact
      {"exact same tag", exact, "example.com/ns/app:1", "example.com/ns/app:1", true},
      {"exact normalised forms", exact, "busybox:1", "docker.io/library/busybox:1", true},
      {"exact other tag", exact, "example.com/ns/app:1", "example.com/ns/app:2", false},
      {"exact digest vs tag", exact, "example.com/ns/app@" + dig, "example.com/ns/app:1", false},
      {"exact same digest", exact, "example.com/ns/app@" + dig, "example.com/ns/app@" + dig, true},
      {"exact name-only signature", exact, "example.com/ns/app:1", "example.com/ns/app", false},
      {"exact name-only image", exact, "example.com/ns/app", "example.com/ns/app", false},
      {"exact unparsable signature", exact, "example.com/ns/app:1", "Not A Reference", false},
      {"exact image without Docker reference", exact, "", "example.com/ns/app:1", false},
      // matchRepoDigestOrExact
      {"rdoe same tag", repoDigestOrExact, "example.com/ns/app:1", "example.com/ns/app:1", true},
      {"rdoe other tag", repoDigestOrExact, "example.com/ns/app:1", "example.com/ns/app:2", false},
      {"rdoe digest image, tagged signature", repoDigestOrExact, "example.com/ns/app@" + dig,
       "example.com/ns/app:anything", true},
      {"rdoe digest image, other repository", repoDigestOrExact, "example.com/ns/app@" + dig,
       "example.com/ns/other:1", false},
      {"rdoe name-only signature", repoDigestOrExact, "example.com/ns/app@" + dig, "example.com/ns/app", false},
      {"rdoe name-only image", repoDigestOrExact, "example.com/ns/app", "example.com/ns/app:1", false},
      {"rdoe image without Docker reference", repoDigestOrExact, "", "example.com/ns/app:1", false},
      // matchRepository
      {"repository ignores tags", repository, "example.com/ns/app:1", "example.com/ns/app:2", true},
      {"repository ignores digests", repository, "example.com/ns/app@" + dig, "example.com/ns/app", true},
      {"repository differs", repository, "example.com/ns/app:1", "example.com/ns/app2:1", false},
      {"repository image without Docker reference", repository, "", "example.com/ns/app:1", false},
      // exactReference: the image is not consulted.
      {"exactReference same", exactRef, "", "example.com/ns/app:1", true},
      {"exactReference other image", exactRef, "other.com/x:9", "example.com/ns/app:1", true},
      {"exactReference other tag", exactRef, "example.com/ns/app:1", "example.com/ns/app:2", false},
      {"exactReference name-only signature", exactRef, "example.com/ns/app:1", "example.com/ns/app", false},
      {"exactReference digest", exactDigestRef, "", "example.com/ns/app@" + dig, true},
      // exactRepository: the image is not consulted.
      {"exactRepository any tag", exactRepo, "other.com/x:9", "example.com/ns/app:7", true},
      {"exactRepository name only", exactRepo, "", "example.com/ns/app", true},
      {"exactRepository other repository", exactRepo, "example.com/ns/app:1", "example.com/ns/app/sub:1", false},
      // remapIdentity
      {"remap rewrites the prefix", remap, "mirror.example.com/ns/app:1", "example.com/ns/app:1", true},
      {"remap keeps the tag rule", remap, "mirror.example.com/ns/app:1", "example.com/ns/app:2", false},
      {"remap digest image", remap, "mirror.example.com/ns/app@" + dig, "example.com/ns/app:5", true},
      {"remap exact prefix repository", remap, "mirror.example.com/ns:1", "example.com/ns:1", true},
      {"remap prefix followed by more letters is not rewritten", remap, "mirror.example.com/nsx/app:1",
       "example.com/nsx/app:1", false},
      {"remap unchanged reference still compared", remap, "other.com/app:1", "other.com/app:1", true},
      {"remap signature for the mirror name", remap, "mirror.example.com/ns/app:1", "mirror.example.com/ns/app:1",
       false},
      {"remap host prefix", remapHost, "mirror.example.com/a/b:3", "example.com/a/b:3", true},
      {"remap host prefix does not match a longer host", remapHost, "mirror.example.community/a:3",
       "example.community/a:3", false},
      {"remap name-only signature", remap, "mirror.example.com/ns/app:1", "example.com/ns/app", false},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so without the trace a failure would not tell which row it
    // came from.
    SCOPED_TRACE(c.name);
    auto img = imageFor(c.image);
    EXPECT_EQ(c.m->matchesDockerReference(*img, c.sig), c.want);
  }
}

TEST(PolicyReferenceMatch, RemapToAnInvalidNameDoesNotMatch) {
  // Both prefixes are valid, but the rewritten name is longer than a name may
  // be; that must mean "no match", never an error or an accidental match.
  std::string longPrefix = "example.com/" + std::string(240, 'a');
  // longPrefix has 12 + 240 = 252 characters, within the 255 allowed for a name, and the
  // constructor checks only its form. Appending /some/app brings the name to 261.
  auto remap = must(NewPRMRemapIdentity("mirror.example.com", longPrefix));
  auto img = imageFor("mirror.example.com/some/app:1");
  EXPECT_FALSE(remap->matchesDockerReference(*img, longPrefix + "/some/app:1"));
}

}  // namespace
}  // namespace imgferry::signature
