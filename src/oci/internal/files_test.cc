/*
 * Exercises the confined lookups, the atomic replacement and the lock against real files in
 * temporary directories. The parameterised fixture builds a small tree with a file outside the
 * root and runs each of its cases once per lookup method. The remaining tests need no fixture and
 * check what is left on disk, or who holds the lock, after each step.
 */
#include "oci/internal/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace imgferry::oci::internal {
namespace {

namespace fs = std::filesystem;
using testutil::ErrorIs;
using testutil::ReadFile;
using testutil::WriteFile;

// Every case runs with the kernel's own check and with the fallback used
// where openat2 is missing.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  // "outside" sits next to "root" and really exists, so "../outside/secret" would succeed if the
  // lookup were not confined; a refusal cannot be mistaken for a missing file.
  void SetUp() override {
    DisableOpenat2ForTesting(GetParam());
    WriteFile(tmp.path() / "outside" / "secret", "secret");
    WriteFile(tmp.path() / "root" / "blobs" / "sha256" / "abc", "blob");
    auto fd = OpenDirectory((tmp.path() / "root").string());
    ASSERT_OK(fd);
    root = std::move(*fd);
  }
  // The switch is global, so it is reset here to keep the fallback from leaking into later tests.
  void TearDown() override { DisableOpenat2ForTesting(false); }
  fs::path r(const std::string& rel) const { return tmp.path() / "root" / rel; }
  bool fallback() const { return GetParam(); }

  testutil::TempDir tmp;
  UniqueFd root;
};

TEST_P(BeneathTest, OpensRegularFilesInside) {
  auto f = OpenRegularFileBeneath(root.get(), "blobs/sha256/abc", "abc");
  ASSERT_OK(f);
  EXPECT_EQ(*imgferry::internal::io::ReadAll(**f, 100), "blob");
  EXPECT_THAT(OpenRegularFileBeneath(root.get(), "blobs/sha256/missing", "missing"), ErrorIs(ErrorKind::NotFound));
}

TEST_P(BeneathTest, RefusesWaysOut) {
  fs::create_symlink("/", r("abs"));
  fs::create_symlink("../outside", r("rel"));
  fs::create_symlink((tmp.path() / "outside" / "secret").string(), r("blobs/sha256/link"));
  // The list covers absolute and relative links as a directory, a link as the last component, ".."
  // at the start and further in, and an absolute path.
  for (const char* p : {"abs/etc/passwd", "rel/secret", "blobs/sha256/link", "../outside/secret",
                        "blobs/../../outside/secret", "/etc/passwd"}) {
    SCOPED_TRACE(p);
    EXPECT_THAT(OpenRegularFileBeneath(root.get(), p, p), ErrorIs(ErrorKind::PermissionDenied));
  }
  // A link that stays inside is followed where the kernel can check that;
  // the fallback cannot tell, and refuses every link.
  fs::create_symlink("sha256/abc", r("blobs/inside"));
  auto in = OpenRegularFileBeneath(root.get(), "blobs/inside", "inside");
  // The two methods differ on purpose here: openat2 resolves blobs/inside to blobs/sha256/abc,
  // while the walk stops at the link.
  if (fallback()) {
    EXPECT_THAT(in, ErrorIs(ErrorKind::PermissionDenied));
  } else {
    EXPECT_OK(in);
  }
}

TEST_P(BeneathTest, RefusesWhatIsNoRegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo(r("fifo").c_str(), 0600), 0);
  // The FIFO has no writer, so an open without O_NONBLOCK would hang the test here.
  EXPECT_THAT(OpenRegularFileBeneath(root.get(), "fifo", "fifo"), ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(OpenRegularFileBeneath(root.get(), "blobs", "blobs"), ErrorIs(ErrorKind::InvalidArgument));
}

TEST_P(BeneathTest, MkdirAllStaysInside) {
  auto made = MkdirAllBeneath(root.get(), "blobs/sha512", "sha512");
  ASSERT_OK(made);
  EXPECT_TRUE(fs::is_directory(r("blobs/sha512")));
  fs::create_symlink(tmp.path() / "outside", r("escape"));
  // mkdirat finds the link and reports EEXIST, which is tolerated; the open that follows refuses
  // it before "sub" can be created.
  EXPECT_THAT(MkdirAllBeneath(root.get(), "escape/sub", "escape/sub"), ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "sub"));
  // Followed literally, this path would end up at x beside root, which is the place checked next.
  // The leading "a" is created inside root before the ".." is refused.
  EXPECT_THAT(MkdirAllBeneath(root.get(), "a/../../x", "x"), ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

// The parameter is the value given to DisableOpenat2ForTesting, so false selects the kernel's
// check. That half needs a kernel that offers openat2, since the inner link is expected to open.
INSTANTIATE_TEST_SUITE_P(KernelAndFallback, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fallback" : "openat2"; });

TEST(AtomicFile, ReplacesInOneStepOrNotAtAll) {
  testutil::TempDir tmp;
  WriteFile(tmp.path() / "index.json", "old");
  auto dir = OpenDirectory(tmp.str());
  ASSERT_OK(dir);
  {
    auto f = AtomicFile::Create(dir->get(), tmp.str(), "index.json", 0600);
    ASSERT_OK(f);
    ASSERT_EQ(::write(f->fd(), "half", 4), 4);
    // Dropped without a commit: the old file stays, the temporary one goes.
  }
  EXPECT_EQ(ReadFile(tmp.path() / "index.json"), "old");
  // A single entry means that index.json is alone and no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  ASSERT_OK(ReplaceFileAt(dir->get(), tmp.str(), "index.json", "new", 0644));
  EXPECT_EQ(ReadFile(tmp.path() / "index.json"), "new");
  // The exact mode holds under any umask, because Commit sets it with fchmod.
  EXPECT_EQ(fs::status(tmp.path() / "index.json").permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(LockExclusive, WaitsForTheHolderAsLongAsTheContextAllows) {
  testutil::TempDir tmp;
  auto a = OpenDirectory(tmp.str());
  // A second open is essential: flock locks belong to the open file description, so a duplicate of
  // a would share its lock instead of waiting.
  auto b = OpenDirectory(tmp.str());
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(LockExclusive(Context::Background(), a->get(), "a"));
  auto [ctx, cancel] = imgferry::internal::context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // With pauses of 5, 10 and 20 ms, b tries at about 0, 5, 15 and 35 ms; the next pause of 40 ms
  // runs into the 50 ms deadline.
  EXPECT_THAT(LockExclusive(ctx, b->get(), "b"), ErrorIs(ErrorKind::DeadlineExceeded));
  cancel();
  *a = UniqueFd();  // closing releases the lock
  EXPECT_OK(LockExclusive(Context::Background(), b->get(), "b"));
}

}  // namespace
}  // namespace imgferry::oci::internal
