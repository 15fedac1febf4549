#include "cmd/imgferry/list_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

namespace io = internal::io;
using testutil::ErrorIs;
using testutil::ErrorText;

TEST(ListTags, SupportedTransports) {
  EXPECT_EQ(supportedTransports(", "), "docker, docker-archive");
  EXPECT_EQ(supportedTransports(" "), "docker docker-archive");
}

// "busybox" gains the default registry and the "library/" namespace, while the port in
// "example.com:5000/ns/repo" must not be mistaken for a tag.
TEST(ListTags, ParsesRegistryRepositoryNames) {
  struct Case {
    std::string in;
    std::string name;  // empty when it fails
    std::string err;
  };
  // The digest row uses 64 hex digits, the full length of a SHA-256, so it is refused for carrying
  // a digest and not for being malformed.
  const std::vector<Case> cases = {
      {"docker://busybox", "docker.io/library/busybox", ""},
      {"docker://example.com:5000/ns/repo", "example.com:5000/ns/repo", ""},
      {"docker:busybox", "", "docker: image reference docker:busybox does not start with docker://"},
      {"oci:busybox", "", "docker: image reference oci:busybox does not start with docker://"},
      {"docker://busybox:latest", "", "No tag or digest allowed in reference"},
      {"docker://busybox@sha256:" + std::string(64, 'a'), "", "No tag or digest allowed in reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDockerRepositoryReference(c.in);
    if (c.err.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->Name(), c.name);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
    }
  }
  // The message here comes from the name parser, so only the error kind is pinned.
  EXPECT_THAT(parseDockerRepositoryReference("docker://UPPER"), ErrorIs(ErrorKind::InvalidReference));
}

// An image list of "[]" must give unset Tags, not an empty vector.
TEST(ListTags, ArchiveWithoutImagesReportsNoTags) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / "manifest.json", "[]");
  auto tar = testutil::Run({"tar", "-C", tmp.str(), "-cf", (tmp.path() / "empty.tar").string(), "manifest.json"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  tagsOptions opts;
  auto out = listDockerArchiveTags(Context::Background(), nullptr, opts,
                                   "docker-archive:" + (tmp.path() / "empty.tar").string());
  ASSERT_OK(out);
  EXPECT_EQ(out->Repository, "");
  EXPECT_FALSE(out->Tags.has_value());
  EXPECT_THAT(listDockerArchiveTags(Context::Background(), nullptr, opts, "docker-archive:" + tmp.str() + "/none"),
              ErrorText(::testing::StartsWith("opening file ")));
}

}  // namespace
}  // namespace imgferry::cmd
