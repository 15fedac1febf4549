/*
 * Tests the time format and the connection layer of the SQLite cache. The time tests pin the local
 * zone through scopedTZ where output depends on it, and compare against UTC instants built by at.
 * The database tests work on real files in a temporary directory.
 */
#include "pkg/blobinfocache/sqlite/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace imgferry::pkg::blobinfocache::sqlite {
namespace {

using namespace std::chrono;

// Sets TZ for the life of the object, so that the local offset is known.
class scopedTZ {
 public:
  explicit scopedTZ(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly here and again
    // on restore.
    tzset();
  }
  ~scopedTZ() {
    // An unset TZ differs from an empty one, hence the optional and the separate unsetenv.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds an instant from UTC calendar fields, independent of TZ.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / mo / d}) + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

TEST(BlobInfoCacheSQLiteTime, FormatInLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  };
  // POSIX TZ strings count westward, so "CET-1" is one hour ahead of UTC and "XYZ+3:30" is behind
  // it: 02:00 UTC minus 3:30 gives 22:30 on the previous day.
  std::vector<Case> cases = {
      {"UTC", at(2024, 3, 5, 7, 8, 9, 0), "2024-03-05 07:08:09+00:00"},
      {"UTC", at(2024, 3, 5, 7, 8, 9, 120000000), "2024-03-05 07:08:09.12+00:00"},
      {"UTC", at(2024, 3, 5, 7, 8, 9, 1), "2024-03-05 07:08:09.000000001+00:00"},
      {"CET-1", at(2024, 12, 31, 23, 30, 0, 999999999), "2025-01-01 00:30:00.999999999+01:00"},
      {"XYZ+3:30", at(2024, 1, 1, 2, 0, 0, 0), "2023-12-31 22:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    scopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
    auto back = ParseTime(c.want);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.t);
  }
}

TEST(BlobInfoCacheSQLiteTime, ParseForms) {
  struct Case {
    std::string in;
    std::optional<Time> want;  // nothing: rejected
  };
  // An offset is subtracted to reach UTC: 07:08:09 at +0130 is 05:38:09. Fraction digits after the
  // ninth are read but dropped, so .1234567891 gives 123456789 nanoseconds.
  std::vector<Case> cases = {
      {"2024-03-05 07:08:09.5-02:00", at(2024, 3, 5, 9, 8, 9, 500000000)},
      {"2024-03-05T07:08:09Z", at(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05 07:08:09", at(2024, 3, 5, 7, 8, 9, 0)},
      {"2024-03-05 07:08", at(2024, 3, 5, 7, 8, 0, 0)},
      {"2024-03-05", at(2024, 3, 5, 0, 0, 0, 0)},
      {"2024-03-05 07:08:09+0130", at(2024, 3, 5, 5, 38, 9, 0)},
      {"2024-03-05 07:08:09.1234567891+00:00", at(2024, 3, 5, 7, 8, 9, 123456789)},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05 07:08:09.", std::nullopt},
      {"2024-03-05 07:08:09 junk", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseTime(c.in);
    if (c.want) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST(BlobInfoCacheSQLiteDB, ParametersAreNeverSQL) {
  testutil::TempDir dir;
  auto conn = connection::Open((dir.path() / "x.sqlite").string());
  ASSERT_OK(conn);
  ASSERT_OK(EnsureSchema(**conn));
  // Spliced into the SQL text, this would close the literal and drop the table. Bound as a
  // parameter it is an ordinary key, which the lookup below finds again.
  const std::string evil = "x'); DROP TABLE DigestCompressors; --";
  ASSERT_OK((*conn)->Exec("INSERT INTO DigestCompressors(digest, compressor) VALUES (?, ?)", {evil, "gzip"}));
  auto got = (*conn)->QuerySingleText("SELECT compressor FROM DigestCompressors WHERE digest = ?", {evil});
  ASSERT_OK(got);
  EXPECT_EQ(got->value_or("<none>"), "gzip");
  // A parameter count mismatch is a programming error, not a partial bind.
  EXPECT_THAT((*conn)->Exec("SELECT ?", {}), testutil::ErrorIs(ErrorKind::Internal));
}

TEST(BlobInfoCacheSQLiteDB, NotADatabase) {
  testutil::TempDir dir;
  auto path = dir.path() / "junk.sqlite";
  testutil::WriteFile(path, std::string(4096, 'j'));
  auto conn = connection::Open(path.string());
  // SQLite may read the file header only at the first statement that needs it, so the error is
  // accepted from either Open or EnsureSchema.
  Result<> r = conn ? EnsureSchema(**conn) : Result<>(conn.error());
  EXPECT_THAT(r, testutil::ErrorText(testing::HasSubstr("file is not a database")));
}

}  // namespace
}  // namespace imgferry::pkg::blobinfocache::sqlite
