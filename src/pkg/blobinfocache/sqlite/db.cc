#include "pkg/blobinfocache/sqlite/db.h"

#include <time.h>

#include <array>
#include <thread>

#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"

namespace imgferry::pkg::blobinfocache::sqlite {

namespace gofmt = ::imgferry::internal::gofmt;
namespace log = ::imgferry::internal::log;

namespace {

// How long one statement waits for a lock held by another connection, and
// how often a refused BEGIN EXCLUSIVE is tried again on top of that. Another
// process's transactions are short, so reaching these limits means a stuck
// peer, and the cache then gives up (it never fails a copy).
constexpr int kBusyTimeoutMillis = 10'000;
constexpr int kBeginAttempts = 4;
constexpr std::chrono::milliseconds kBeginRetryDelay{50};

bool isBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Parses exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

void logRollbackFailure(const Error& err) { log::Errorf("Rolling back transaction: %v", err); }

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = (t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = gofmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = gofmt::Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff / 60;  // minutes
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += gofmt::Sprintf("%c%02d:%02d", static_cast<int>(sign), off / 60, off % 60);
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("parsing time %q: unrecognised format", s); };
  size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t nanos = 0;
  if (!digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, d))
    return bad();
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    pos++;
    if (!digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, mi))
      return bad();
    if (pos < s.size() && s[pos] == ':') {
      pos++;
      if (!digits(s, pos, 2, sec)) return bad();
      if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
          n++;
          pos++;
        }
        if (n == 0) return bad();
        for (; n < 9; n++) nanos *= 10;
      }
    }
  }
  int offsetMinutes = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      pos++;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos++] == '-' ? -1 : 1;
      int oh, om;
      if (!digits(s, pos, 2, oh)) return bad();
      if (pos < s.size() && s[pos] == ':') pos++;
      if (!digits(s, pos, 2, om)) return bad();
      if (oh > 23 || om > 59) return bad();
      offsetMinutes = sign * (oh * 60 + om);
    }
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  Time t = time_point_cast<nanoseconds>(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{sec} +
           nanoseconds{nanos} - minutes{offsetMinutes};
  return t;
}

statement::~statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<bool> statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(conn_), isBusy(rc) ? ErrorKind::Conflict : ErrorKind::IO);
}

std::string statement::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

int statement::ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }

int64_t statement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

Result<Time> statement::ColumnTime(int i) const {
  switch (ColumnType(i)) {
    case SQLITE_TEXT:
      return ParseTime(ColumnText(i));
    case SQLITE_INTEGER:
      return Time(std::chrono::seconds(ColumnInt(i)));
    default:
      return Errorf("unsupported time value of SQLite type %d", ColumnType(i));
  }
}

Result<std::unique_ptr<connection>> connection::Open(const std::string& path) {
  // A name starting with "file:" would be read as a URI with options of its
  // own when the library is built to accept URIs; "./" keeps a relative path
  // a plain file name.
  std::string name = path;
  if (!name.empty() && name.front() != '/') name = "./" + name;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), ErrorKind::IO);
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<connection> conn(new connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  // The cache is advisory: a record lost to a power cut costs only a later
  // reuse. So its writes stay off the copy's path: a write-ahead log, whose
  // commits append to one file without waiting for the disk (the log is
  // synced when it is folded into the database), and readers that never
  // wait for writers. The mode sticks to the file; where it cannot be had
  // (a file system without shared memory, a busy peer), the rollback
  // journal serves as before.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto mode = conn->QuerySingleText("PRAGMA journal_mode = WAL", {}); !mode || !*mode || **mode != "wal")
    log::Debugf("Blob info cache %s stays without a write-ahead log", path);
  RETURN_IF_ERROR(conn->Exec(gofmt::Sprintf("PRAGMA synchronous = %s", "NORMAL")));
  RETURN_IF_ERROR(conn->Exec("PRAGMA foreign_keys = ON"));
  return conn;
}

connection::~connection() { sqlite3_close_v2(db_); }

Error connection::lastError() const {
  int rc = sqlite3_errcode(db_);
  return Error(sqlite3_errmsg(db_), isBusy(rc) ? ErrorKind::Conflict : ErrorKind::IO);
}

Result<statement> connection::Prepare(std::string_view sql, std::initializer_list<std::string_view> args) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return lastError();
  statement st(db_, raw);
  if (static_cast<size_t>(sqlite3_bind_parameter_count(raw)) != args.size())
    return Errorf("internal error: statement %q expects %d parameters, got %d", sql,
                  sqlite3_bind_parameter_count(raw), args.size())
        .WithKind(ErrorKind::Internal);
  int i = 1;
  for (std::string_view a : args) {
    if (sqlite3_bind_text64(raw, i++, a.data(), a.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
      return lastError();
  }
  return st;
}

Result<> connection::Exec(std::string_view sql, std::initializer_list<std::string_view> args) {
  ASSIGN_OR_RETURN(statement st, Prepare(sql, args));
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Ok();
  }
}

Result<std::optional<std::string>> connection::QuerySingleText(std::string_view sql,
                                                               std::initializer_list<std::string_view> args) {
  ASSIGN_OR_RETURN(statement st, Prepare(sql, args));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.ColumnText(0));
}

Result<> connection::Begin() {
  for (int attempt = 1;; attempt++) {
    int rc = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return Ok();
    if (!isBusy(rc) || attempt >= kBeginAttempts) return lastError();
    std::this_thread::sleep_for(kBeginRetryDelay * attempt);
  }
}

Result<> connection::Commit() { return Exec("COMMIT"); }

Result<> connection::Rollback() { return Exec("ROLLBACK"); }

Result<> EnsureSchema(connection& conn) {
  // Created in this order; the last one's presence means all exist.
  struct item {
    std::string_view name, sql;
  };
  static constexpr std::array<item, 4> items = {{
      {"DigestUncompressedPairs",
       "CREATE TABLE IF NOT EXISTS DigestUncompressedPairs("
       "anyDigest TEXT PRIMARY KEY NOT NULL, "
       "uncompressedDigest TEXT NOT NULL)"},
      {"DigestUncompressedPairs_index_uncompressedDigest",
       "CREATE INDEX IF NOT EXISTS DigestUncompressedPairs_index_uncompressedDigest "
       "ON DigestUncompressedPairs(uncompressedDigest)"},
      {"DigestCompressors",
       "CREATE TABLE IF NOT EXISTS DigestCompressors("
       "digest TEXT PRIMARY KEY NOT NULL, "
       "compressor TEXT NOT NULL)"},
      {"KnownLocations",
       "CREATE TABLE IF NOT EXISTS KnownLocations("
       "transport TEXT NOT NULL, "
       "scope TEXT NOT NULL, "
       "digest TEXT NOT NULL, "
       "location TEXT NOT NULL, "
       "time TIMESTAMP NOT NULL, "
       "PRIMARY KEY (transport, scope, digest, location))"},
  }};
  return InTransaction(conn, [&](connection& c) -> Result<> {
    auto found = c.QuerySingleText("SELECT 1 FROM sqlite_schema WHERE name=?", {items.back().name});
    if (!found) return Errorf("checking if SQLite schema item %q exists: %w", items.back().name, found.error());
    if (found->has_value()) return Ok();
    for (const auto& it : items) {
      if (auto r = c.Exec(it.sql); !r) return Errorf("creating item %s: %w", it.name, r.error());
    }
    return Ok();
  });
}

}  // namespace imgferry::pkg::blobinfocache::sqlite
