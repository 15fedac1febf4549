/*
 * Checks the path helpers against real directories and links in a temporary directory. Clean is
 * tested on text alone; the other two functions need a file system, as their results depend on
 * links, inodes and which paths exist. The bind mount cases come last because they are skipped
 * where a mount cannot be made.
 */
#include "directory/explicitfilepath/explicit_file_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/bind_mount.h"
#include "testutil/testutil.h"

namespace imgferry::directory::explicitfilepath {
namespace {

TEST(Clean, GoForms) {
  struct Case {
    std::string in, want;
  };
  // The rows cover the empty path, doubled and trailing slashes, and ".." in its three roles:
  // cancelling a name, vanishing at the root, and surviving at the start of a relative path.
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
  // The temporary directory may itself lie behind a symbolic link, so expected results are built
  // from its canonical path and not from tmp.str().
  std::string real = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(tmp.path() / "a");
  std::filesystem::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");

  auto viaLink = ResolvePathToFullyExplicit(tmp.str() + "/link/");
  ASSERT_OK(viaLink);
  EXPECT_EQ(*viaLink, real + "/a");
  auto dotted = ResolvePathToFullyExplicit(tmp.str() + "/a/../a/.");
  ASSERT_OK(dotted);
  EXPECT_EQ(*dotted, real + "/a");

  // "new" does not exist, so its parent is resolved through the link and the name is appended to
  // the result.
  auto fresh = ResolvePathToFullyExplicit(tmp.str() + "/link/new");
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, real + "/a/new");

  // With the parent missing as well there is nothing to resolve against, and the parent's error is
  // returned.
  EXPECT_THAT(ResolvePathToFullyExplicit(tmp.str() + "/missing/new"), testutil::ErrorIs(ErrorKind::NotFound));
}

TEST(IsSameOrInside, ComparesFilesNotNames) {
  namespace fs = std::filesystem;
  testutil::TempDir tmp;
  fs::create_directories(tmp.path() / "img" / "sub");
  fs::create_directories(tmp.path() / "other");
  fs::create_directory_symlink(tmp.path() / "img", tmp.path() / "link");
  const std::string img = tmp.str() + "/img";
  struct Case {
    std::string path, dir;
    bool want;
  };
  // "not-yet" does not exist and is passed over until "sub" and then "img" are tried, which
  // matches. "imgx" shares the leading text of "img" but is not inside it, so a comparison by
  // string prefix would fail that row. Swapping img and img/sub shows that the relation has a
  // direction.
  for (const auto& c : std::vector<Case>{
           {img, img, true},
           {tmp.str() + "/link", img, true},
           {img, tmp.str() + "/link", true},
           {img + "/sub", img, true},
           {img + "/sub/not-yet", img, true},
           {tmp.str() + "/link/sub", img, true},
           {img, img + "/sub", false},
           {tmp.str() + "/other", img, false},
           {tmp.str() + "/imgx", img, false},
           {img, tmp.str() + "/missing", false},
       }) {
    SCOPED_TRACE(c.path + " in " + c.dir);
    auto got = IsSameOrInside(c.path, c.dir);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }

  fs::create_directories(tmp.path() / "alias");
  // A bind mount gives one directory a second name that realpath does not reduce to the first;
  // device and inode still agree. Skipping here loses none of the checks above, which have already
  // run.
  testutil::BindMount mount(tmp.path() / "img", tmp.path() / "alias");
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  for (const auto& [path, dir] : std::vector<std::pair<std::string, std::string>>{
           {tmp.str() + "/alias", img}, {img, tmp.str() + "/alias"}, {tmp.str() + "/alias/sub", img}}) {
    SCOPED_TRACE(path + " in " + dir);
    auto got = IsSameOrInside(path, dir);
    ASSERT_OK(got);
    EXPECT_TRUE(*got);
  }
}

}  // namespace
}  // namespace imgferry::directory::explicitfilepath
