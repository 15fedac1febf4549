/*
 * Table-driven checks of the policy identity and the list of enclosing scopes. Every input goes
 * through ParseNormalizedNamed first, so short names reach the tested functions already completed
 * with registry and namespace.
 */
#include "docker/policyconfiguration/policyconfiguration.h"

#include "testutil/testutil.h"

namespace imgferry::docker::policyconfiguration {
namespace {

using testutil::ErrorText;

// The digest grammar wants at least 32 hexadecimal digits after the colon; 64 is the length of a
// SHA-256 digest.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(DockerReferenceIdentityTest, Cases) {
  struct Case {
    std::string input;
    std::string want;       // on success
    std::string wantError;  // whole text
  };
  // Error texts show the familiar form: "docker.io/library/busybox:1" is reported as "busybox:1",
  // while the identity on success keeps the full name.
  const std::vector<Case> cases = {
      {"r.s.t:5000/team/app:v1", "r.s.t:5000/team/app:v1", ""},
      {"busybox:latest", "docker.io/library/busybox:latest", ""},
      {"example.com/ns/repo@" + kDigest, "example.com/ns/repo@" + kDigest, ""},
      {"busybox", "", "Internal inconsistency: Docker reference busybox with neither a tag nor a digest"},
      {"example.com/ns/repo:tag@" + kDigest, "",
       "Unexpected Docker reference example.com/ns/repo:tag@" + kDigest + " with both a name and a digest"},
      {"docker.io/library/busybox:1@" + kDigest, "",
       "Unexpected Docker reference busybox:1@" + kDigest + " with both a name and a digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto named = reference::ParseNormalizedNamed(c.input);
    ASSERT_OK(named);
    auto r = DockerReferenceIdentity(**named);
    // An empty wantError marks a case that must succeed; only then is want compared.
    if (c.wantError.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
    }
  }
}

TEST(DockerReferenceNamespacesTest, Cases) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"r.s.t:5000/team/app:v1", {"r.s.t:5000/team/app", "r.s.t:5000/team", "r.s.t:5000", "*.s.t", "*.t"}},
      // No period in the host: no wildcards; the port stays on the host entry.
      {"localhost:5000/app:v1", {"localhost:5000/app", "localhost:5000"}},
      {"busybox", {"docker.io/library/busybox", "docker.io/library", "docker.io", "*.io"}},
      {"quay.io/a/b/c@" + kDigest, {"quay.io/a/b/c", "quay.io/a/b", "quay.io/a", "quay.io", "*.io"}},
      {"a.b.c.d/x", {"a.b.c.d/x", "a.b.c.d", "*.b.c.d", "*.c.d", "*.d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto named = reference::ParseNormalizedNamed(c.input);
    ASSERT_OK(named);
    // The vectors must agree in order too, because policy lookup goes from the narrowest scope to
    // the widest.
    EXPECT_EQ(DockerReferenceNamespaces(**named), c.want);
  }
}

}  // namespace
}  // namespace imgferry::docker::policyconfiguration
