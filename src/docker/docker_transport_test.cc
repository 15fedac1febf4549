/*
 * Checks how docker image names turn into references and back. The tests feed strings to
 * ParseReference, or parsed names to NewReference and NewReferenceUnknownDigest, and compare the
 * texts, policy identities and namespaces read from the result. Names may come in short or full
 * form, while a reference has one short transport text and one full policy identity. A name
 * without tag and digest is either given :latest or explicitly marked as having an unknown digest.
 */
#include "docker/docker_transport.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::docker {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

// A well-formed digest: the algorithm prefix and 64 hex digits, the length of a SHA-256 sum.
const std::string kDigest = "sha256:" + std::string(64, 'e');

TEST(DockerTransportTest, Registered) {
  const types::ImageTransport* t = transports::Get("docker");
  ASSERT_NE(t, nullptr);
  // Compares addresses: the registry must hand out the one object that Transport() returns, not an
  // equal copy.
  EXPECT_EQ(t, &Transport());
  EXPECT_EQ(t->Name(), "docker");
  EXPECT_THAT(transports::ListNames(), ::testing::Contains("docker"));
  // The list includes an empty scope and one that is no valid image name; acceptance here says
  // nothing about the form of a scope.
  for (const char* scope : {"", "docker.io", "*.example.com", "not a / valid : name", "r.example.com/a/b:tag"})
    EXPECT_OK(t->ValidatePolicyConfigurationScope(scope));
}

TEST(DockerTransportTest, ParseReference) {
  struct Case {
    std::string input;
    std::string within;    // StringWithinTransport; empty for failure
    std::string identity;  // PolicyConfigurationIdentity
    std::string error;
  };
  const std::vector<Case> cases = {
      {"//busybox", "//busybox:latest", "docker.io/library/busybox:latest", ""},
      {"//busybox:notlatest", "//busybox:notlatest", "docker.io/library/busybox:notlatest", ""},
      {"//busybox@" + kDigest, "//busybox@" + kDigest, "docker.io/library/busybox@" + kDigest, ""},
      {"//docker.io/library/busybox", "//busybox:latest", "docker.io/library/busybox:latest", ""},
      {"//index.docker.io/team/app:v1", "//team/app:v1", "docker.io/team/app:v1", ""},
      {"//127.0.0.1:5000/a/b", "//127.0.0.1:5000/a/b:latest", "127.0.0.1:5000/a/b:latest", ""},
      {"//localhost:5000/a@@unknown-digest@@", "//localhost:5000/a@@unknown-digest@@", "localhost:5000/a", ""},
      {"busybox", "", "", "docker: image reference busybox does not start with //"},
      {"/busybox", "", "", "docker: image reference /busybox does not start with //"},
      {"", "", "", "docker: image reference  does not start with //"},
      {"//", "", "", "invalid reference format"},
      {"//UPPER", "", "", "invalid reference format: repository name must be lowercase"},
      {"//busybox:tag@" + kDigest, "", "", "Docker references with both a tag and digest are currently not supported"},
      {"//busybox:tag@@unknown-digest@@", "", "",
       "docker: image reference \"busybox:tag@@unknown-digest@@\" has unknown digest set but it contains either a tag "
       "or digest"},
      {"//busybox@" + kDigest + "@@unknown-digest@@", "", "",
       "docker: image reference \"busybox@" + kDigest +
           "@@unknown-digest@@\" has unknown digest set but it contains either a tag or digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseReference(c.input);
    // A filled error marks a failing row. It must end here, as r then holds no reference to read.
    if (!c.error.empty()) {
      EXPECT_THAT(r, ErrorText(c.error));
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidReference));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(&(*r)->Transport(), &Transport());
    EXPECT_EQ((*r)->StringWithinTransport(), c.within);
    EXPECT_EQ((*r)->PolicyConfigurationIdentity(), c.identity);
    // The text form parses back to the same reference.
    auto again = ParseReference((*r)->StringWithinTransport());
    ASSERT_OK(again);
    EXPECT_EQ((*again)->StringWithinTransport(), c.within);
    EXPECT_EQ((*again)->DockerReference()->String(), (*r)->DockerReference()->String());
    EXPECT_FALSE(*(*r)->OverwritesSource(**r));
  }
}

TEST(DockerTransportTest, FullImageNames) {
  auto r = transports::alltransports::ParseImageName("docker://registry.example.com:5000/team/app");
  ASSERT_OK(r);
  EXPECT_EQ(transports::ImageName(**r), "docker://registry.example.com:5000/team/app:latest");
  EXPECT_EQ((*r)->DockerReference()->String(), "registry.example.com:5000/team/app:latest");
}

TEST(DockerTransportTest, PolicyConfigurationNamespaces) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // Lists are compared whole, so the order from narrowest to widest scope counts. For
  // r.s.t:5000/team/app:tag the path shrinks to the host with its port, then wildcards replace
  // leading labels one by one, without the port: *.s.t, *.t. A host without a dot, like localhost,
  // gets no wildcard.
  const std::vector<Case> cases = {
      {"//r.s.t:5000/team/app:tag",
       {"r.s.t:5000/team/app", "r.s.t:5000/team", "r.s.t:5000", "*.s.t", "*.t"}},
      {"//localhost:5000/app@" + kDigest, {"localhost:5000/app", "localhost:5000"}},
      {"//busybox", {"docker.io/library/busybox", "docker.io/library", "docker.io", "*.io"}},
      // The identity of an unknown digest is the repository itself.
      {"//r.s.t/team/app@@unknown-digest@@", {"r.s.t/team", "r.s.t", "*.s.t", "*.t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseReference(c.input);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->PolicyConfigurationNamespaces(), c.want);
  }
}

TEST(DockerTransportTest, NewReferenceFromNames) {
  auto bare = reference::ParseNormalizedNamed("example.com/app");
  auto tagged = reference::ParseNormalizedNamed("example.com/app:v1");
  ASSERT_OK(bare);
  ASSERT_OK(tagged);
  // Each constructor refuses the names meant for the other, so a bare name becomes a reference
  // only when the caller states that its digest is unknown.
  EXPECT_THAT(NewReference(*bare),
              ErrorText("Docker reference example.com/app is not for an unknown digest case; tag or digest is needed"));
  EXPECT_THAT(NewReferenceUnknownDigest(*tagged),
              ErrorText("Docker reference example.com/app:v1 is for an unknown digest case but reference has a tag "
                        "or digest"));
  auto ok = NewReference(*tagged);
  ASSERT_OK(ok);
  auto unknown = NewReferenceUnknownDigest(*bare);
  ASSERT_OK(unknown);
  EXPECT_EQ((*unknown)->StringWithinTransport(), "//example.com/app@@unknown-digest@@");

  // A cast to a reference type throws std::bad_cast on a mismatch instead of giving null. okRef
  // refers to the object held by ok.
  auto& okRef = dynamic_cast<const dockerReference&>(**ok);
  EXPECT_EQ(*okRef.tagOrDigest(), "v1");
  auto& unknownRef = dynamic_cast<const dockerReference&>(**unknown);
  EXPECT_THAT(unknownRef.tagOrDigest(), ErrorText("Docker reference \"example.com/app\" is for an unknown digest "
                                                  "case, has neither a digest nor a tag"));
  // For a digest reference the whole digest comes back, sha256: prefix included.
  auto digested = ParseReference("//example.com/app@" + kDigest);
  ASSERT_OK(digested);
  EXPECT_EQ(*dynamic_cast<const dockerReference&>(**digested).tagOrDigest(), kDigest);
}

}  // namespace
}  // namespace imgferry::docker
