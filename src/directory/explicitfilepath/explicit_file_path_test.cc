#include "directory/explicitfilepath/explicit_file_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace imgferry::directory::explicitfilepath {
namespace {

TEST(Clean, GoForms) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"/", "/"},
                                         {"//a//b/", "/a/b"},
                                         {"/a/./b/../c", "/a/c"},
                                         {"/..", "/"},
                                         {"a/../..", ".."},
                                         {"./a", "a"}}) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
  }
}

TEST(ResolvePathToFullyExplicit, SpellingsAgreeAndParentsMustExist) {
  testutil::TempDir tmp;
  std::string real = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(tmp.path() / "a");
  std::filesystem::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");

  auto viaLink = ResolvePathToFullyExplicit(tmp.str() + "/link/");
  ASSERT_OK(viaLink);
  EXPECT_EQ(*viaLink, real + "/a");
  auto dotted = ResolvePathToFullyExplicit(tmp.str() + "/a/../a/.");
  ASSERT_OK(dotted);
  EXPECT_EQ(*dotted, real + "/a");

  auto fresh = ResolvePathToFullyExplicit(tmp.str() + "/link/new");
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, real + "/a/new");

  EXPECT_THAT(ResolvePathToFullyExplicit(tmp.str() + "/missing/new"), testutil::ErrorIs(ErrorKind::NotFound));
}

}  // namespace
}  // namespace imgferry::directory::explicitfilepath
