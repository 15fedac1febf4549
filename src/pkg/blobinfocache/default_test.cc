/*
 * Checks the choice of cache directory and what DefaultCache does with it, by steering the
 * environment through scopedEnv and reading the debug log through capturedLog. The directory rules
 * are tested as a pure lookup with made-up paths, while the DefaultCache tests work in a temporary
 * directory. Those tests set _STOWBOX_ROOTLESS_UID first, since otherwise a run as root would take
 * the system directory. The log text shows which branch was taken, and a record followed by a
 * lookup shows that the returned cache works.
 */
#include "pkg/blobinfocache/default.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/log/log.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::blobinfocache {
namespace {

using ::imgferry::internal::digest::Digest;
using testutil::ErrorText;
namespace fs = std::filesystem;
namespace log = ::imgferry::internal::log;

using scopedEnv = testutil::ScopedEnv;

// Captures debug logging for the life of the object.
class capturedLog {
 public:
  // The sink points into this object, so it has to stay in place while log lines are written. The
  // previous level is saved first, for the destructor to put back.
  capturedLog() : level_(log::GetLevel()) {
    log::SetLevel(log::Level::Debug);
    log::SetSinkForTesting(&text);
  }
  // The destructor body runs before text is destroyed, so the sink is detached while the string it
  // points to still exists.
  ~capturedLog() {
    log::SetSinkForTesting(nullptr);
    log::SetLevel(level_);
  }
  std::string text;

 private:
  log::Level level_;
};

TEST(BlobInfoCacheDefault, Directory) {
  struct Case {
    std::string name;
    // Null stands for an unset variable and "" for one set to nothing; the lookup treats the two
    // alike.
    const char* xdg;
    const char* home;
    long euid;
    types::SystemContext sys;
    std::string want;  // starts with "error: " for a failure
  };
  std::vector<Case> cases = {
      {"explicit directory wins", "/xdg", "/home/u", 1000, {.BlobInfoCacheDir = "/explicit"}, "/explicit"},
      {"explicit directory wins for root", nullptr, nullptr, 0, {.BlobInfoCacheDir = "/explicit"}, "/explicit"},
      {"XDG_DATA_HOME", "/xdg", "/home/u", 1000, {}, "/xdg/stowbox/cache"},
      {"HOME when XDG_DATA_HOME is empty", "", "/home/u", 1000, {}, "/home/u/.local/share/stowbox/cache"},
      {"HOME when XDG_DATA_HOME is unset", nullptr, "/home/u", 1000, {}, "/home/u/.local/share/stowbox/cache"},
      {"neither", "", "", 1000, {}, "error: neither XDG_DATA_HOME nor HOME was set non-empty"},
      {"root ignores the user variables", "/xdg", "/home/u", 0, {}, "/var/lib/stowbox/cache"},
      {"root below an implicit root", nullptr, nullptr, 0, {.RootForImplicitAbsolutePaths = "/chroot"},
       "/chroot/var/lib/stowbox/cache"},
      {"the implicit root only prefixes system paths", "/xdg", nullptr, 1000,
       {.RootForImplicitAbsolutePaths = "/chroot"}, "/xdg/stowbox/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scopedEnv x("XDG_DATA_HOME", c.xdg);
    scopedEnv h("HOME", c.home);
    auto got = blobInfoCacheDir(&c.sys, c.euid);
    // The prefix is 7 characters long, so substr(7) leaves the bare error message.
    if (c.want.starts_with("error: ")) {
      EXPECT_THAT(got, ErrorText(c.want.substr(7)));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // A null context has to give the same defaults as an empty one. The loop's scoped variables have
  // ended by now, so XDG_DATA_HOME is set again.
  scopedEnv x("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(blobInfoCacheDir(nullptr, 1000).value_or(""), "/xdg/stowbox/cache");
  EXPECT_EQ(blobInfoCacheDir(nullptr, 0).value_or(""), "/var/lib/stowbox/cache");
}

TEST(BlobInfoCacheDefault, RootlessUID) {
  {
    scopedEnv u("_STOWBOX_ROOTLESS_UID", "1234");
    EXPECT_EQ(rootlessUID(), 1234);
  }
  {
    scopedEnv u("_STOWBOX_ROOTLESS_UID", nullptr);
    EXPECT_EQ(rootlessUID(), static_cast<long>(geteuid()));
  }
  {
    // Parsing stops at the first character, so the value is ignored rather than reported as an
    // error.
    scopedEnv u("_STOWBOX_ROOTLESS_UID", "not-a-number");
    EXPECT_EQ(rootlessUID(), static_cast<long>(geteuid()));
  }
}

TEST(BlobInfoCacheDefault, UsesTheDatabaseInTheUserDirectory) {
  testutil::TempDir dir;
  // A nonzero id selects the XDG_DATA_HOME branch even when the test itself runs as root.
  scopedEnv u("_STOWBOX_ROOTLESS_UID", "1000");
  // "data" does not exist yet, so mkdirAll has to create three levels: data, stowbox and cache.
  scopedEnv x("XDG_DATA_HOME", (dir.path() / "data").c_str());
  capturedLog logs;
  auto cache = DefaultCache(nullptr);
  const fs::path file = dir.path() / "data/stowbox/cache/blob-info-cache-v1.sqlite";
  EXPECT_THAT(logs.text, ::testing::HasSubstr("Using SQLite blob info cache at " + file.string()));
  // Choosing the cache already creates the file; no Open has been called.
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  // The mask covers the group and other bits. A umask can only clear bits of the 0700 passed to
  // mkdir, so this holds under any umask.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // created 0700: private to the user

  // What this cache records, the next one (another copy) knows.
  cache->RecordDigestUncompressedPair(Digest::FromBytes("gz"), Digest::FromBytes("raw"));
  // The second DefaultCache call builds a separate object, so the answer can reach it only through
  // the database file.
  EXPECT_EQ(DefaultCache(nullptr)->UncompressedDigest(Digest::FromBytes("gz")), Digest::FromBytes("raw"));
}

TEST(BlobInfoCacheDefault, FallsBackToMemory) {
  testutil::TempDir dir;
  // With a plain file as parent, mkdirAll("…/file/cache") recurses to "file", gets EEXIST from
  // mkdir, finds no directory there and fails.
  testutil::WriteFile(dir.path() / "file", "not a directory");
  // Here the directory exists, so the failure comes one step later, when sqlite::New meets
  // contents that are no database.
  testutil::WriteFile(dir.path() / "junk/blob-info-cache-v1.sqlite", std::string(4096, 'j'));
  struct Case {
    std::string name;
    types::SystemContext sys;
    const char* xdg;
    const char* home;
    std::string wantLog;
  };
  // The cases fail at successive steps of DefaultCache: finding a location, creating the
  // directory, creating the SQLite cache.
  std::vector<Case> cases = {
      {"no location", {}, "", "", "Error determining a location for blob-info-cache-v1.sqlite, using a memory-only cache"},
      {"directory cannot be created",
       {.BlobInfoCacheDir = (dir.path() / "file/cache").string()},
       nullptr,
       nullptr,
       "Error creating parent directories for " + (dir.path() / "file/cache/blob-info-cache-v1.sqlite").string() +
           ", using a memory-only cache: "},
      {"not a database",
       {.BlobInfoCacheDir = (dir.path() / "junk").string()},
       nullptr,
       nullptr,
       "Error creating a SQLite blob info cache at " + (dir.path() / "junk/blob-info-cache-v1.sqlite").string() +
           ", using a memory-only cache: initializing blob info cache at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With id 0 the "no location" case would resolve to the system directory and never reach the
    // error.
    scopedEnv u("_STOWBOX_ROOTLESS_UID", "1000");
    scopedEnv x("XDG_DATA_HOME", c.xdg);
    scopedEnv h("HOME", c.home);
    capturedLog logs;
    auto cache = DefaultCache(&c.sys);
    ASSERT_TRUE(cache);
    EXPECT_THAT(logs.text, ::testing::HasSubstr(c.wantLog));
    EXPECT_THAT(logs.text, ::testing::HasSubstr("level=debug"));
    EXPECT_THAT(logs.text, ::testing::Not(::testing::HasSubstr("level=warning")));
    // A working cache all the same, for the life of the object.
    cache->RecordDigestUncompressedPair(Digest::FromBytes("gz"), Digest::FromBytes("raw"));
    EXPECT_EQ(cache->UncompressedDigest(Digest::FromBytes("gz")), Digest::FromBytes("raw"));
  }
  // Falling back must not repair, truncate or replace the file it could not use.
  EXPECT_EQ(testutil::ReadFile(dir.path() / "junk/blob-info-cache-v1.sqlite"), std::string(4096, 'j'));
}

}  // namespace
}  // namespace imgferry::pkg::blobinfocache
