/*
 * Checks the joining rules on plain text and the listing against real files and symbolic links in
 * a temporary directory.
 */
#include "internal/pathutil/pathutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace imgferry::internal::pathutil {
namespace {

TEST(PathutilTest, JoinAndRoot) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b/c"), "/a/b/c");
  // An empty dir still gets the slash, so the result is absolute.
  EXPECT_EQ(JoinPath("", "b"), "/b");
  // The lone slash is stripped to nothing before one is added back, which avoids "//etc/x".
  EXPECT_EQ(JoinPath("/", "/etc/x"), "/etc/x");
  EXPECT_EQ(UnderRoot(nullptr, "/etc/x"), "/etc/x");
  types::SystemContext sys;
  EXPECT_EQ(UnderRoot(&sys, "/etc/x"), "/etc/x");
  sys.RootForImplicitAbsolutePaths = "/root/";
  EXPECT_EQ(UnderRoot(&sys, "/etc/x"), "/root/etc/x");
}

TEST(PathutilTest, FilesWithSuffix) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "b.conf", "");
  testutil::WriteFile(dir.path() / "a.conf", "");
  testutil::WriteFile(dir.path() / "c.conf.bak", "");
  // The directory's own name ends in the suffix, yet neither it nor the file inside it may be
  // listed.
  testutil::WriteFile(dir.path() / "sub.conf" / "d.conf", "");
  // The type check follows links: this one leads to a directory and is dropped, while alias.conf
  // leads to a file and stays.
  std::filesystem::create_symlink(dir.path() / "sub.conf", dir.path() / "link.conf");
  std::filesystem::create_symlink(dir.path() / "a.conf", dir.path() / "alias.conf");
  auto files = FilesWithSuffix(dir.str(), ".conf");
  ASSERT_OK(files);
  EXPECT_EQ(*files, (std::vector<std::string>{dir.str() + "/a.conf", dir.str() + "/alias.conf",
                                              dir.str() + "/b.conf"}));
  auto none = FilesWithSuffix(dir.str() + "/missing", ".conf");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The path exists but is no directory, so this is an error and not an empty list.
  EXPECT_THAT(FilesWithSuffix(dir.str() + "/a.conf", ".conf"),
              testutil::ErrorText("open " + dir.str() + "/a.conf: Not a directory"));
}

}  // namespace
}  // namespace imgferry::internal::pathutil
