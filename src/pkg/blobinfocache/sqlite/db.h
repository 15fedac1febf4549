// A thin layer over the SQLite C library for the blob info cache: owned
// connections and statements, text-only parameter binding (values never
// become part of SQL text), exclusive transactions that wait for other
// processes, the stored time format, and the schema.
//
// A connection and its statements are used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace imgferry::pkg::blobinfocache::sqlite {

// The name of the database file inside the cache directory. Other runs and
// other processes open the same file, so it, the schema and the time format
// below are fixed.
inline constexpr std::string_view BlobInfoCacheFilename = "blob-info-cache-v1.sqlite";

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2006-01-02 15:04:05.999999999-07:00" in the local time zone: the fraction
// loses trailing zeros and disappears when zero.
std::string FormatTime(Time t);
// Reads a stored time back. Besides the form FormatTime writes, accepts "T"
// as the date/time separator, "Z" or a "-0700" offset, no offset (UTC), no
// seconds, and a date alone, so that files written by other tools still read.
Result<Time> ParseTime(std::string_view text);

class connection;

void logRollbackFailure(const Error& err);

// One prepared statement with its text parameters bound.
class statement {
 public:
  statement(statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement();

  // Advances to the next row: true when there is one, false at the end.
  Result<bool> Step();
  // The value of column i of the current row as text (NULL gives "").
  std::string ColumnText(int i) const;
  int ColumnType(int i) const;
  int64_t ColumnInt(int i) const;
  // Column i as a point in time: a stored text, or whole seconds since 1970.
  Result<Time> ColumnTime(int i) const;

 private:
  friend class connection;

void logRollbackFailure(const Error& err);
  statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  sqlite3* conn_;
  sqlite3_stmt* stmt_;
};

class connection {
 public:
  // Opens (creating if needed) the database file at path with the settings
  // every connection uses: a write-ahead log with normal synchronous writes
  // (commits do not wait for the disk), foreign keys on, and a busy timeout
  // so that a transaction of another process is waited for.
  static Result<std::unique_ptr<connection>> Open(const std::string& path);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Prepares sql (a constant text) and binds args to its "?" parameters.
  Result<statement> Prepare(std::string_view sql, std::initializer_list<std::string_view> args = {});
  // Runs a statement that returns no rows.
  Result<> Exec(std::string_view sql, std::initializer_list<std::string_view> args = {});
  // The first column of the first row, or nothing when there is no row.
  Result<std::optional<std::string>> QuerySingleText(std::string_view sql,
                                                     std::initializer_list<std::string_view> args);

  // "BEGIN EXCLUSIVE"; a database kept busy by others beyond the busy timeout
  // is retried a few times before the error is returned.
  Result<> Begin();
  Result<> Commit();
  Result<> Rollback();
  // True when no transaction is open on the connection.
  bool Idle() const { return sqlite3_get_autocommit(db_) != 0; }

 private:
  explicit connection(sqlite3* db) : db_(db) {}
  Error lastError() const;
  sqlite3* db_;
};

// Runs work(conn) inside one exclusive transaction: on an error the
// transaction is rolled back (a failed rollback is logged) and the error
// returned; otherwise it is committed. work returns a Result.
template <class F>
auto InTransaction(connection& conn, F&& work) -> decltype(work(conn)) {
  if (auto r = conn.Begin(); !r) return Errorf("beginning transaction: %w", r.error());
  auto res = work(conn);
  if (!res) {
    if (auto rb = conn.Rollback(); !rb) logRollbackFailure(rb.error());
    return res;
  }
  if (auto r = conn.Commit(); !r) return Errorf("committing transaction: %w", r.error());
  return res;
}

// Makes sure the schema exists, in one transaction.
Result<> EnsureSchema(connection& conn);

}  // namespace imgferry::pkg::blobinfocache::sqlite
