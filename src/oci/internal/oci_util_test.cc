/*
 * Checks the name helpers against small tables of inputs, comparing error texts as well as
 * success. Splitting, image names with paths, and scopes with namespaces have a test each. None of
 * them needs files or other set-up.
 */
#include "oci/internal/oci_util.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::oci::internal {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(OCINames, SplitPathAndImage) {
  struct Case {
    std::string in, path, image;
  };
  // Only the first colon splits, so "repo/x:tag" keeps its own; a trailing colon and no colon both
  // give an empty image.
  for (const auto& c : std::vector<Case>{{"/a/b", "/a/b", ""},
                                         {"/a/b:", "/a/b", ""},
                                         {"/a/b:latest", "/a/b", "latest"},
                                         {"/a/b:repo/x:tag", "/a/b", "repo/x:tag"},
                                         {":x", "", "x"}}) {
    SCOPED_TRACE(c.in);
    auto [p, i] = SplitPathAndImage(c.in);
    EXPECT_EQ(p, c.path);
    EXPECT_EQ(i, c.image);
  }
}

TEST(OCINames, ImageNames) {
  for (const char* good : {"latest", "v1.0", "a-b_c.d:e@f+g", "a--b", "repo/name:tag", "A9/b/C"}) {
    SCOPED_TRACE(good);
    EXPECT_OK(ValidateImageName(good));
  }
  // "a---b" fails because "--" is one separator and the third dash then stands where a letter or
  // digit must. "x..y" fails because dots do not pair, and the last entry is a letter outside
  // ASCII.
  for (const char* bad : {"with blank", "-lead", "trail-", "a---b", "a//b", "/abs", "a/", "x..y", "ü"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ValidateImageName(bad), ErrorText(std::string("Invalid image ") + bad));
    EXPECT_THAT(ValidateImageName(bad), ErrorIs(ErrorKind::InvalidReference));
  }
  EXPECT_OK(ValidateOCIPath("/a/b"));
  EXPECT_THAT(ValidateOCIPath("/a:b"), ErrorText("Invalid OCI reference: path /a:b contains a colon"));
}

TEST(OCINames, ScopesAndNamespaces) {
  EXPECT_OK(ValidateScope("/a/b"));
  EXPECT_THAT(ValidateScope("a/b"), ErrorText("Invalid scope a/b: must be an absolute path"));
  // An empty scope is caught by the absolute-path check, hence the gap before the colon in the
  // text.
  EXPECT_THAT(ValidateScope(""), ErrorText("Invalid scope : must be an absolute path"));
  EXPECT_THAT(ValidateScope("/"), ErrorText("Invalid scope \"/\": Use the generic default scope \"\""));
  EXPECT_THAT(ValidateScope("/a/./b/"),
              ErrorText("Invalid scope /a/./b/: Uses non-canonical path format, perhaps try with path /a/b"));
  EXPECT_EQ(PolicyNamespaces("/a/b"), (std::vector<std::string>{"/a/b", "/a"}));
  EXPECT_EQ(PolicyNamespaces("/x"), (std::vector<std::string>{"/x"}));
}

}  // namespace
}  // namespace imgferry::oci::internal
