/*
 * Tests the SQLite-backed cache through its own interface, through the sqlite3 program working on
 * the same file, and from forked child processes. The fixture gives each test a database path in a
 * temporary directory, and make() runs New on it, so a second make() in a test reopens the same
 * file. Rows are either written by the cache and checked from outside, or inserted from outside
 * and read through the cache. The tests take no result from the recording calls, so a lost write
 * shows only in a later lookup or row count.
 */
#include "pkg/blobinfocache/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "internal/log/log.h"
#include "pkg/blobinfocache/fakes_test.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::blobinfocache::sqlite {
namespace {

namespace bic = ::imgferry::internal::blobinfocache;
using ::imgferry::internal::digest::Digest;
using testutil::Run;

using fakes::namedTransport;

// The same text gives the same digest, so short names such as "gz" and "raw" can stand for blobs
// whose content does not matter here.
Digest dig(const std::string& s) { return Digest::FromBytes(s); }

// Runs body in a child process and returns its exit status; body's return
// value is the status. The child never returns into the test runner.
template <class F>
pid_t spawn(F body) {
  // The child leaves through _exit, which runs no destructors or exit handlers: it neither flushes
  // output buffered by the test runner a second time nor cleans up the fixture it shares with the
  // parent.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}
// A child killed by a signal gives 128 plus the signal number, as in a shell (SIGSEGV, 11, gives
// 139), so a crash cannot pass for the expected 0. A failed waitpid gives -1.
int wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Goes through a separate process, and so sees only what has reached the database files, not the
// state of this process. Columns come back separated by "|" and each row ends in a newline. A
// failing command marks the test as failed but does not stop it.
std::string sqlite3CLI(const std::string& path, const std::string& sql) {
  auto r = Run({"sqlite3", path, sql});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class BlobInfoCacheSQLite : public ::testing::Test {
 protected:
  // Sets only the path; the file does not exist until New or the sqlite3 program creates it, which
  // lets tests prepare a foreign file first.
  void SetUp() override {
    if (!testutil::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
    path_ = (dir_.path() / "blob-info-cache-v1.sqlite").string();
  }
  // A failing New is recorded as a test failure and gives nullptr, so callers that go on to use
  // the cache check the pointer first where that matters.
  std::shared_ptr<bic::BlobInfoCache2> make() {
    auto c = New(path_);
    EXPECT_OK(c);
    return c ? *c : nullptr;
  }

  testutil::TempDir dir_;
  std::string path_;
  namedTransport docker_{"docker"};
};

// Pins the file format. The sqlite_autoindex rows are made by SQLite itself for the primary keys,
// and the rowid order makes the creation order part of the expectation.
TEST_F(BlobInfoCacheSQLite, SchemaAsOtherToolsSeeIt) {
  ASSERT_TRUE(make());
  EXPECT_EQ(sqlite3CLI(path_, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY rowid"),
            "table|DigestUncompressedPairs|DigestUncompressedPairs\n"
            "index|sqlite_autoindex_DigestUncompressedPairs_1|DigestUncompressedPairs\n"
            "index|DigestUncompressedPairs_index_uncompressedDigest|DigestUncompressedPairs\n"
            "table|DigestCompressors|DigestCompressors\n"
            "index|sqlite_autoindex_DigestCompressors_1|DigestCompressors\n"
            "table|KnownLocations|KnownLocations\n"
            "index|sqlite_autoindex_KnownLocations_1|KnownLocations\n");
  // name, declared type, NOT NULL, position in the primary key.
  EXPECT_EQ(sqlite3CLI(path_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('DigestUncompressedPairs')"),
            "anyDigest|TEXT|1|1\nuncompressedDigest|TEXT|1|0\n");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('DigestCompressors')"),
            "digest|TEXT|1|1\ncompressor|TEXT|1|0\n");
  // The last column is the 1-based place in the primary key, and 0 means outside it: time is not
  // part of the key, so one location has a single row whatever its time.
  EXPECT_EQ(sqlite3CLI(path_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('KnownLocations')"),
            "transport|TEXT|1|1\nscope|TEXT|1|2\ndigest|TEXT|1|3\nlocation|TEXT|1|4\ntime|TIMESTAMP|1|0\n");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT name FROM pragma_index_info('DigestUncompressedPairs_index_uncompressedDigest')"),
            "uncompressedDigest\n");
  // SQLite keeps the text of each CREATE statement, so even a change of spacing in the schema code
  // shows up here. The automatic indexes have no such text and are absent.
  EXPECT_EQ(sqlite3CLI(path_, ".schema"),
            "CREATE TABLE DigestUncompressedPairs(anyDigest TEXT PRIMARY KEY NOT NULL, "
            "uncompressedDigest TEXT NOT NULL);\n"
            "CREATE INDEX DigestUncompressedPairs_index_uncompressedDigest ON "
            "DigestUncompressedPairs(uncompressedDigest);\n"
            "CREATE TABLE DigestCompressors(digest TEXT PRIMARY KEY NOT NULL, compressor TEXT NOT NULL);\n"
            "CREATE TABLE KnownLocations(transport TEXT NOT NULL, scope TEXT NOT NULL, digest TEXT NOT NULL, "
            "location TEXT NOT NULL, time TIMESTAMP NOT NULL, PRIMARY KEY (transport, scope, digest, location));\n");
  // A second New on an existing file keeps its data.
  auto c = make();
  c->RecordDigestUncompressedPair(dig("a"), dig("u"));
  ASSERT_TRUE(make());
  EXPECT_EQ(make()->UncompressedDigest(dig("a")), dig("u"));
}

TEST_F(BlobInfoCacheSQLite, KeepsAWriteAheadLog) {
  // A database made with the default rollback journal is switched too.
  sqlite3CLI(path_, "CREATE TABLE Unrelated(x)");
  // Creating the table first gives a real database in the old mode; without it, the next check
  // would show only how a new file is set up.
  EXPECT_EQ(sqlite3CLI(path_, "PRAGMA journal_mode"), "delete\n");
  auto c = make();
  ASSERT_TRUE(c);
  // The WAL mode is stored in the database file, which is why a separate process that never asked
  // for it reports it.
  EXPECT_EQ(sqlite3CLI(path_, "PRAGMA journal_mode"), "wal\n");
  c->RecordDigestUncompressedPair(dig("gz"), dig("raw"));
  // Others read what was recorded, with or without the cache kept open.
  EXPECT_EQ(sqlite3CLI(path_, "SELECT uncompressedDigest FROM DigestUncompressedPairs"), dig("raw").String() + "\n");
  c->Open();
  c->RecordDigestCompressorName(dig("gz"), "gzip");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT compressor FROM DigestCompressors"), "gzip\n");
  c->Close();
  EXPECT_EQ(make()->UncompressedDigest(dig("gz")), dig("raw"));
}

TEST_F(BlobInfoCacheSQLite, StoredRowsAndTimeText) {
  auto c = make();
  c->RecordDigestUncompressedPair(dig("gz"), dig("raw"));
  c->RecordDigestCompressorName(dig("gz"), "gzip");
  c->RecordKnownLocation(docker_, {"reg.example"}, dig("gz"), {"ns/repo"});
  EXPECT_EQ(sqlite3CLI(path_, "SELECT anyDigest, uncompressedDigest FROM DigestUncompressedPairs"),
            dig("gz").String() + "|" + dig("raw").String() + "\n");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT digest, compressor FROM DigestCompressors"), dig("gz").String() + "|gzip\n");
  std::string row = sqlite3CLI(path_, "SELECT transport, scope, digest, location, time FROM KnownLocations");
  // The fraction is left out for whole seconds and otherwise has one to nine digits, the last not
  // zero: ".5" matches, ".50" does not. The zone is a numeric offset such as "+02:00", never "Z".
  std::regex want("docker\\|reg\\.example\\|" + dig("gz").String() +
                  "\\|ns/repo\\|\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?[+-]\\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_match(row, want)) << row;
}

// The rows for a and b carry the same instant written in two ways: 07:08:09.5 at +02:00 is
// 05:08:09.5 UTC. The cache must therefore parse the zone rather than compare the text.
TEST_F(BlobInfoCacheSQLite, ReadsRowsWrittenByOthers) {
  ASSERT_TRUE(make());
  const std::string a = dig("a").String(), b = dig("b").String(), bad = "sha256:nothex";
  // Equal times with different digests, a time without zone, and a corrupt
  // uncompressed digest.
  sqlite3CLI(path_,
             "INSERT INTO DigestCompressors VALUES ('" + a + "', 'gzip'), ('" + b + "', 'zstd');"
             "INSERT INTO KnownLocations VALUES "
             "('docker', 's', '" + b + "', 'repo/b', '2024-05-06 07:08:09.5+02:00'),"
             "('docker', 's', '" + a + "', 'repo/a', '2024-05-06 05:08:09.5Z'),"
             "('docker', 's', '" + a + "', 'repo/old', '2020-01-01 00:00:00');"
             "INSERT INTO DigestUncompressedPairs VALUES ('" + a + "', '" + bad + "'), ('" + b + "', '" + a + "');");
  auto c = make();
  EXPECT_EQ(c->UncompressedDigest(dig("a")), Digest());  // corrupt value: nothing
  std::vector<types::BICReplacementCandidate> want = {
      {std::min(dig("a"), dig("b")), {std::min(dig("a"), dig("b")) == dig("a") ? "repo/a" : "repo/b"}},
      {std::max(dig("a"), dig("b")), {std::min(dig("a"), dig("b")) == dig("a") ? "repo/b" : "repo/a"}},
  };
  // b's uncompressed digest is a (which has candidates of its own).
  auto got = c->CandidateLocations(docker_, {"s"}, dig("c"), false);
  EXPECT_TRUE(got.empty());
  // The digest asked for is b, whose recorded uncompressed digest is a, so locations of both
  // qualify. The bad value stored for a must not get in the way of this lookup.
  auto v2 = c->CandidateLocations2(docker_, {"s"}, dig("b"), true);
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2[0].Location.Opaque, "repo/b");  // primary first
  EXPECT_EQ(v2[1].Location.Opaque, "repo/a");  // then the uncompressed digest, newest first
  EXPECT_EQ(v2[2].Location.Opaque, "repo/old");
  EXPECT_EQ(v2[1].CompressorName, "gzip");
}

// The digests p, x and y share the uncompressed digest u, which makes x and y substitutes for p.
// Their locations have equal times, so only the digest can decide the order.
TEST_F(BlobInfoCacheSQLite, EqualTimesOrderByDigestText) {
  ASSERT_TRUE(make());
  const Digest p = dig("p"), x = dig("x"), y = dig("y"), u = dig("u");
  std::string sql;
  for (const Digest& d : {p, x, y}) {
    sql += "INSERT INTO DigestUncompressedPairs VALUES ('" + d.String() + "', '" + u.String() + "');";
    sql += "INSERT INTO DigestCompressors VALUES ('" + d.String() + "', 'gzip');";
  }
  // Locations go in as y, then x, while the expectation below uses min and max, so it holds
  // whichever of the two digests is smaller.
  for (const Digest& d : {y, x})
    sql += "INSERT INTO KnownLocations VALUES ('docker', 's', '" + d.String() + "', 'l', '2024-01-01 00:00:00+00:00');";
  sqlite3CLI(path_, sql);
  auto got = make()->CandidateLocations2(docker_, {"s"}, p, true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Digest, std::min(x, y));
  EXPECT_EQ(got[1].Digest, std::max(x, y));
  // No location was inserted for p itself, yet it is still offered, last and marked as unknown,
  // because its compressor is recorded.
  EXPECT_TRUE(got[2].UnknownLocation);
  EXPECT_EQ(got[2].Digest, p);
}

// The cache is not opened here, so no kept SQLite connection is carried over the fork; a
// connection must not be used across one. Each failing step in the child has its own exit status,
// 10 to 12, which the assertion prints.
TEST_F(BlobInfoCacheSQLite, SurvivesIntoAnotherProcess) {
  auto c = make();
  c->RecordDigestUncompressedPair(dig("gz"), dig("raw"));
  c->RecordDigestCompressorName(dig("gz"), "gzip");
  c->RecordKnownLocation(docker_, {"reg"}, dig("gz"), {"repo"});
  const std::string path = path_;
  pid_t child = spawn([&] {
    auto again = New(path);
    if (!again) return 10;
    if ((*again)->UncompressedDigest(dig("gz")) != dig("raw")) return 11;
    auto cands = (*again)->CandidateLocations2(docker_, {"reg"}, dig("gz"), false);
    if (cands.size() != 1 || cands[0].Location.Opaque != "repo" || cands[0].CompressorName != "gzip") return 12;
    (*again)->RecordDigestUncompressedPair(dig("zst"), dig("raw"));
    return 0;
  });
  ASSERT_EQ(wait(child), 0);
  // Checks the other direction: the parent's existing cache object sees the pair the child added.
  EXPECT_EQ(c->UncompressedDigest(dig("zst")), dig("raw"));
}

// Both children wait on one pipe, so that their New calls and writes overlap as much as possible
// instead of running one after the other.
TEST_F(BlobInfoCacheSQLite, TwoProcessesAtOnceBothSucceed) {
  ASSERT_TRUE(make());
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string path = path_;
  constexpr int kRecords = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; p++) {
    children.push_back(spawn([&, p] {
      // The read below reports the end of the pipe only when no write end is left open. A child
      // that kept its inherited copy would wait forever.
      close(gate[1]);
      char ch;
      if (read(gate[0], &ch, 1) != 0) return 20;  // released by the parent closing the pipe
      auto cache = New(path);
      if (!cache) return 21;
      if (p == 1) (*cache)->Open();  // one with kept connections, one without
      for (int i = 0; i < kRecords; i++) {
        // The process number keeps the keys apart ("0-3" and "1-3"), so no record replaces another
        // and the final counts can be exact.
        std::string n = std::to_string(p) + "-" + std::to_string(i);
        (*cache)->RecordDigestUncompressedPair(dig("c" + n), dig("u" + n));
        (*cache)->RecordKnownLocation(docker_, {"reg"}, dig("c" + n), {"repo"});
        if ((*cache)->UncompressedDigest(dig("c" + n)) != dig("u" + n)) return 22;
      }
      if (p == 1) (*cache)->Close();
      return 0;
    }));
  }
  close(gate[0]);
  // Closing the last write end releases both children at once; it has to come before the waits
  // below, which would otherwise never finish.
  close(gate[1]);
  for (pid_t c : children) EXPECT_EQ(wait(c), 0);
  // Two children with 12 records each must leave 24 rows; fewer would mean that a write was
  // dropped under contention.
  EXPECT_EQ(sqlite3CLI(path_, "SELECT count(*) FROM DigestUncompressedPairs"), std::to_string(2 * kRecords) + "\n");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT count(*) FROM KnownLocations"), std::to_string(2 * kRecords) + "\n");
}

TEST_F(BlobInfoCacheSQLite, RecordsGoToAWriteAheadLog) {
  auto c = make();
  c->Open();
  c->RecordDigestUncompressedPair(dig("gz"), dig("raw"));
  // Readable by others while this process still holds its connections, and
  // after it closed them without folding the log into the file.
  EXPECT_EQ(sqlite3CLI(path_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite3CLI(path_, "SELECT uncompressedDigest FROM DigestUncompressedPairs"), dig("raw").String() + "\n");
  c->Close();
  EXPECT_EQ(sqlite3CLI(path_, "SELECT count(*) FROM DigestUncompressedPairs"), "1\n");
}

TEST_F(BlobInfoCacheSQLite, WaitsForAnotherWriter) {
  auto c = make();
  auto other = connection::Open(path_);
  ASSERT_OK(other);
  // The transaction stays open on a second connection, so the cache's own write has to wait for
  // it.
  ASSERT_OK((*other)->Begin());
  // Commits after 300 ms from another thread, because the main thread is then blocked in the
  // recording call. The test relies on the busy timeout being longer than that.
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_OK((*other)->Commit());
  });
  c->RecordDigestUncompressedPair(dig("a"), dig("u"));  // blocks until the commit
  holder.join();
  // If the wait had been given up, the pair would be missing and this lookup would give an empty
  // digest.
  EXPECT_EQ(c->UncompressedDigest(dig("a")), dig("u"));
}

TEST_F(BlobInfoCacheSQLite, OpenAndCloseCounting) {
  auto c = make();
  std::string logs;
  internal::log::SetSinkForTesting(&logs);
  // A Close too many is reported in the log and leaves the cache usable, as the steps after it
  // show.
  c->Close();
  EXPECT_THAT(logs, ::testing::HasSubstr(
                        "internal error using pkg/blobinfocache/sqlite.cache: Close() without a matching Open()"));
  c->Open();
  c->Open();
  c->Close();
  c->RecordDigestUncompressedPair(dig("a"), dig("u"));  // still open once
  c->Close();
  EXPECT_EQ(c->UncompressedDigest(dig("a")), dig("u"));  // closed: own connection

  // The file's directory disappears: opening only warns, and every operation
  // answers nothing.
  logs.clear();
  // Removes the database under a cache that New had already set up, which only a later Open or
  // operation can notice.
  std::filesystem::remove_all(dir_.path());
  c->Open();
  EXPECT_THAT(logs, ::testing::HasSubstr("Error opening (previously-successfully-opened) blob info cache at "));
  EXPECT_THAT(logs, ::testing::HasSubstr(path_));
  c->RecordDigestUncompressedPair(dig("b"), dig("u"));
  EXPECT_EQ(c->UncompressedDigest(dig("b")), Digest());
  EXPECT_TRUE(c->CandidateLocations2(docker_, {"reg"}, dig("b"), true).empty());
  c->Close();
  // The sink points at the local string, so it must be reset before that goes out of scope. The
  // checks above are all EXPECTs, which do not return early and skip this.
  internal::log::SetSinkForTesting(nullptr);
}

TEST_F(BlobInfoCacheSQLite, NewRejectsANonDatabase) {
  // The file has the size of a plausible database page but not SQLite's header, so it opens as a
  // file and is refused once its content is read.
  testutil::WriteFile(path_, std::string(4096, 'x'));
  EXPECT_THAT(New(path_), testutil::ErrorText("initializing blob info cache at \"" + path_ +
                                              "\": file is not a database"));
}

}  // namespace
}  // namespace imgferry::pkg::blobinfocache::sqlite
