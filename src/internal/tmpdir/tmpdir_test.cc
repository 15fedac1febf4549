/*
 * Checks where big temporary files go, who may read them and when they disappear. The tests that
 * touch the disk each work in a fresh testutil::TempDir, which also serves as the configured
 * BigFilesTemporaryDir. They ask the file system itself for existence, permission bits and
 * leftovers, so a TempFile with the right path but a wrong effect on disk is noticed.
 */
#include "internal/tmpdir/tmpdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace imgferry::internal::tmpdir {
namespace {

TEST(Tmpdir, DefaultAndConfiguredDirectory) {
  EXPECT_EQ(TemporaryDirectoryForBigFiles(nullptr), "/var/tmp");
  types::SystemContext sys;
  EXPECT_EQ(TemporaryDirectoryForBigFiles(&sys), "/var/tmp");
  sys.BigFilesTemporaryDir = "/somewhere";
  EXPECT_EQ(TemporaryDirectoryForBigFiles(&sys), "/somewhere");
}

// The inner blocks are needed: a TempFile removes its file in its destructor, so the existence
// checks mean something only after the closing brace.
TEST(Tmpdir, BigFileIsPrivateAndRemovedUnlessReleased) {
  testutil::TempDir dir;
  types::SystemContext sys;
  sys.BigFilesTemporaryDir = dir.str();
  std::string path;
  {
    auto f = CreateBigFileTemp(&sys, "stream-blob");
    ASSERT_OK(f);
    path = f->path();
    // rfind with position 0 can match only at the start, so a result of 0 means the name has this
    // prefix; the random suffix is left open.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("container_images_stream-blob", 0), 0u);
    struct stat st;
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto f = CreateBigFileTemp(&sys, "keep");
    ASSERT_OK(f);
    path = f->Release();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  auto d = MkDirBigFileTemp(&sys, "dir");
  ASSERT_OK(d);
  EXPECT_TRUE(std::filesystem::is_directory(*d));
  // A configured directory that does not exist is reported as an error; there is no fallback to
  // "/var/tmp".
  sys.BigFilesTemporaryDir = dir.str() + "/missing";
  EXPECT_THAT(CreateBigFileTemp(&sys, "x"), testutil::ErrorIs(ErrorKind::NotFound));
}

// Assigning over a must delete a's own file first, and the emptied b must not delete the file it
// handed over. Assigning an empty TempFile then works as an early removal.
TEST(Tmpdir, MoveAssignmentRemovesTheOldFileAndKeepsTheNewOne) {
  testutil::TempDir dir;
  auto a = CreateTempIn(dir.str(), "a");
  auto b = CreateTempIn(dir.str(), "b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  const std::string oldPath = a->path(), newPath = b->path();
  *a = std::move(*b);
  EXPECT_FALSE(std::filesystem::exists(oldPath));
  EXPECT_EQ(a->path(), newPath);
  EXPECT_TRUE(std::filesystem::exists(newPath));
  *a = TempFile();
  EXPECT_FALSE(std::filesystem::exists(newPath));
  EXPECT_TRUE(a->path().empty());
}

TEST(Tmpdir, ReplaceFileInOneStep) {
  testutil::TempDir dir;
  std::string path = dir.str() + "/auth.json";
  testutil::WriteFile(path, "old");
  ::chmod(path.c_str(), 0644);
  // The target starts with mode 0644, so finding 0600 afterwards shows that the requested mode is
  // applied and the old one is not carried over.
  ASSERT_OK(ReplaceFile(path, "new content", 0600));
  EXPECT_EQ(testutil::ReadFile(path), "new content");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);

  // A failure leaves the old file alone and no temporary file behind.
  std::string missingDir = dir.str() + "/missing/auth.json";
  EXPECT_FALSE(ReplaceFile(missingDir, "x", 0600).has_value());
  std::string target = dir.str() + "/target";
  std::filesystem::create_directory(target + "-dir");
  std::filesystem::create_directory(target);
  testutil::WriteFile(target + "/keep", "");
  // Renaming a file over a non-empty directory fails.
  EXPECT_FALSE(ReplaceFile(target, "x", 0600).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(target));
  entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
    entries++;
  }
  // The three entries are auth.json, target and target-dir.
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace imgferry::internal::tmpdir
