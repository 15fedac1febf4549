// The persistent blob info cache: an SQLite database file shared by
// successive runs and by processes running at the same time. Every operation
// is one short exclusive transaction; waits for other processes are bounded
// by a busy timeout, and a cache that cannot reach its database answers
// "nothing" instead of failing (the caller's copy goes on without it).
//
// Safe for concurrent use. Between Open and the matching Close, operations
// share kept connections; outside, each opens and closes its own.
#pragma once

#include <memory>
#include <string>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/errors/result.h"
#include "pkg/blobinfocache/sqlite/db.h"

namespace imgferry::pkg::blobinfocache::sqlite {

// Opens the database at path, creating the file and its schema when needed,
// and closes it again; the returned cache is not yet opened. Fails with
// "initializing blob info cache at %q: %w" when the file cannot be opened, or
// with the schema error.
Result<std::shared_ptr<::imgferry::internal::blobinfocache::BlobInfoCache2>> New(const std::string& path);

}  // namespace imgferry::pkg::blobinfocache::sqlite
