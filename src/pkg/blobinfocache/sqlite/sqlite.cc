/*
 * Implements the persistent blob info cache on the connections and transactions of db.h. The
 * record and lookup methods pass a lambda to transaction, which takes a connection from the shared
 * dbPool, or opens one for that call when there is no pool, and runs the lambda in one exclusive
 * transaction. Errors stop in these methods: recording drops them and lookups answer as if nothing
 * were known, while New reports them to its caller. New must run first on a file, because it
 * creates the schema and later connections do not check it.
 */
#include "pkg/blobinfocache/sqlite/sqlite.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "internal/log/log.h"
#include "pkg/blobinfocache/internal/prioritize/prioritize.h"

namespace imgferry::pkg::blobinfocache::sqlite {

namespace {

namespace bic = ::imgferry::internal::blobinfocache;
namespace log = ::imgferry::internal::log;
namespace prioritize = ::imgferry::pkg::blobinfocache::internal::prioritize;
using ::imgferry::internal::digest::Digest;
using prioritize::CandidateWithTime;

// Connections kept while the cache is open. Each transaction takes one for
// itself (a connection runs one transaction at a time), so copy threads work
// side by side and SQLite's locks order them.
class dbPool {
 public:
  explicit dbPool(std::string path) : path_(std::move(path)) {}

  // Hands over ownership of a connection, so no other thread can use it until it comes back
  // through Put. The most recently returned one is taken first.
  Result<std::unique_ptr<connection>> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    // Opened after mu_ is released: opening can wait on a lock held by another process, and other
    // threads must still be able to take and return connections meanwhile.
    return connection::Open(path_);
  }

  // Takes a connection back. With kMaxIdle already waiting, it is not stored and closes when c is
  // destroyed.
  void Put(std::unique_ptr<connection> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  // Limits the idle connections only, not those in use: with six threads at work six connections
  // are open, and at most four are kept afterwards.
  static constexpr size_t kMaxIdle = 4;
  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<connection>> idle_;  // Protected by mu_.
};

Result<Digest> parseStoredDigest(const std::string& text) { return Digest::Parse(text); }

// The uncompressed digest of anyDigest, or empty when unknown.
Result<Digest> uncompressedDigest(connection& conn, const Digest& anyDigest) {
  // A direct record is tried first. With a stored pair (A, U), asking for A returns U here, while
  // asking for U finds no row and goes on to the second query.
  ASSIGN_OR_RETURN(auto stored, conn.QuerySingleText(
                                    "SELECT uncompressedDigest FROM DigestUncompressedPairs WHERE anyDigest = ?",
                                    {anyDigest.String()}));
  if (stored) return parseStoredDigest(*stored);
  // Known as the uncompressed form of another blob: uncompressed itself.
  ASSIGN_OR_RETURN(auto asUncompressed,
                   conn.QuerySingleText("SELECT 1 FROM DigestUncompressedPairs WHERE uncompressedDigest = ?",
                                        {anyDigest.String()}));
  if (asUncompressed) return anyDigest;
  // Neither side of any pair mentions the digest. This is a successful result, distinct from a
  // failed query.
  return Digest();
}

Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The cache object itself holds only the path, the open count and the pool. lock_ guards the last
// two and is not held while SQL runs in a transaction, so slow database work does not block other
// threads at this lock.
class cache final : public bic::BlobInfoCache2 {
 public:
  explicit cache(std::string path) : path_(std::move(path)) {}

  void Open() override {
    std::lock_guard lock(lock_);
    // Only the first of several nested Open calls creates a pool. It opens one connection at once,
    // which shows whether the file is usable and leaves that connection ready for the first
    // transaction.
    if (refCount_ == 0) {
      auto pool = std::make_shared<dbPool>(path_);
      auto conn = pool->Get();
      if (conn) {
        pool->Put(std::move(*conn));
        db_ = std::move(pool);
      } else {
        log::Warnf("Error opening (previously-successfully-opened) blob info cache at %q: %v", path_, conn.error());
        db_.reset();
      }
    }
    // Counted even when opening failed, so that the matching Close stays balanced. With db_ null,
    // transactions then open a connection of their own.
    refCount_++;
  }

  void Close() override {
    std::lock_guard lock(lock_);
    if (refCount_ == 0) {
      log::Errorf("internal error using pkg/blobinfocache/sqlite.cache: Close() without a matching Open()");
      return;
    }
    // Drops this object's reference to the pool. A transaction still running holds its own
    // reference, so the pool and its idle connections last until that transaction ends.
    if (--refCount_ == 0) db_.reset();
  }

  Digest UncompressedDigest(const Digest& anyDigest) override {
    auto r = transaction([&](connection& c) { return uncompressedDigest(c, anyDigest); });
    // A failed lookup looks the same to the caller as an unknown digest: both give an empty one.
    return r ? *r : Digest();
  }

  void RecordDigestUncompressedPair(const Digest& anyDigest, const Digest& uncompressed) override {
    auto r = transaction([&](connection& c) -> Result<> {
      // The old value is read in the same exclusive transaction as the write, so no other process
      // can change it between the comparison and the replacement.
      auto previous = c.QuerySingleText("SELECT uncompressedDigest FROM DigestUncompressedPairs WHERE anyDigest = ?",
                                        {anyDigest.String()});
      if (!previous) return Errorf("looking for uncompressed digest for %q", anyDigest);
      if (*previous) {
        ASSIGN_OR_RETURN(Digest prev, parseStoredDigest(**previous));
        if (prev != uncompressed)
          log::Warnf("Uncompressed digest for blob %s previously recorded as %s, now %s", anyDigest, prev,
                     uncompressed);
      }
      // anyDigest is the primary key, so a new pair replaces the old one. A conflicting value is
      // logged above but the latest record wins.
      if (auto w = c.Exec("INSERT OR REPLACE INTO DigestUncompressedPairs(anyDigest, uncompressedDigest) VALUES (?, ?)",
                          {anyDigest.String(), uncompressed.String()});
          !w)
        return Errorf("recording uncompressed digest %q for %q: %w", uncompressed, anyDigest, w.error());
      return Ok();
    });
    (void)r;  // The cache never fails its caller; an unrecorded pair only costs reuse.
  }

  void RecordKnownLocation(const types::ImageTransport& transport, const types::BICTransportScope& scope,
                           const Digest& blobDigest, const types::BICLocationReference& location) override {
    const std::string name = transport.Name();
    // Taken before the transaction, so the stored time is that of the call and not of the moment
    // when the database lock was obtained.
    const std::string when = FormatTime(now());
    auto r = transaction([&](connection& c) -> Result<> {
      // The primary key covers transport, scope, digest and location, so recording the same
      // location again replaces its row and in effect only refreshes the time.
      if (auto w = c.Exec("INSERT OR REPLACE INTO KnownLocations(transport, scope, digest, location, time) "
                          "VALUES (?, ?, ?, ?, ?)",
                          {name, scope.Opaque, blobDigest.String(), location.Opaque, when});
          !w)
        return Errorf("recording known location %q for (%q, %q, %q): %w", location.Opaque, name, scope.Opaque,
                      blobDigest, w.error());
      return Ok();
    });
    (void)r;  // As above.
  }

  void RecordDigestCompressorName(const Digest& blobDigest, std::string_view compressorName) override {
    auto r = transaction([&](connection& c) -> Result<> {
      auto previous =
          c.QuerySingleText("SELECT compressor FROM DigestCompressors WHERE digest = ?", {blobDigest.String()});
      if (!previous) return Errorf("looking for compressor of for %q", blobDigest);
      if (*previous && **previous != compressorName)
        log::Warnf("Compressor for blob with digest %s previously recorded as %s, now %s", blobDigest, **previous,
                   compressorName);
      // "Unknown" is stored as the absence of a row. The inner join in appendReplacementCandidates
      // relies on this: a row in DigestCompressors means that the compressor is known.
      if (compressorName == bic::UnknownCompression) {
        if (auto w = c.Exec("DELETE FROM DigestCompressors WHERE digest = ?", {blobDigest.String()}); !w)
          return Errorf("deleting compressor for digest %q: %w", blobDigest, w.error());
        return Ok();
      }
      if (auto w = c.Exec("INSERT OR REPLACE INTO DigestCompressors(digest, compressor) VALUES (?, ?)",
                          {blobDigest.String(), compressorName});
          !w)
        return Errorf("recording compressor %q for %q: %w", compressorName, blobDigest, w.error());
      return Ok();
    });
    (void)r;  // As above.
  }

  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport& transport,
                                                                 const types::BICTransportScope& scope,
                                                                 const Digest& primaryDigest,
                                                                 bool canSubstitute) override {
    // Passing false for v2Output keeps locations without a recorded compressor in the list, and
    // PublicCandidates then converts the result to the public type.
    return prioritize::PublicCandidates(candidateLocations(transport, scope, primaryDigest, canSubstitute, false));
  }

  std::vector<bic::BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport& transport,
                                                                 const types::BICTransportScope& scope,
                                                                 const Digest& primaryDigest,
                                                                 bool canSubstitute) override {
    return candidateLocations(transport, scope, primaryDigest, canSubstitute, true);
  }

 private:
  // Runs work in one transaction on a kept connection, or on a connection
  // opened for this transaction alone when the cache is not open.
  template <class F>
  auto transaction(F&& work) -> decltype(work(std::declval<connection&>())) {
    // The pool pointer is copied under lock_ and used after its release. The copy keeps the pool
    // alive if another thread calls the last Close during the work.
    std::shared_ptr<dbPool> pool;
    {
      std::lock_guard lock(lock_);
      pool = db_;
    }
    auto conn = pool ? pool->Get() : connection::Open(path_);
    if (!conn) return Errorf("opening blob info cache at %q: %w", path_, conn.error());
    auto res = InTransaction(**conn, work);
    // A connection left inside a transaction (a failed rollback) is not
    // handed to the next user.
    if (pool && (*conn)->Idle()) pool->Put(std::move(*conn));
    // A connection not returned to the pool closes as conn goes out of scope here. That covers the
    // case without a pool and the one left inside a transaction.
    return res;
  }

  // Appends the candidates of digest d. v2Output: only locations with a
  // recorded compressor, and one unknown-location candidate when the
  // compressor is recorded but no location is.
  static Result<> appendReplacementCandidates(connection& c, std::vector<CandidateWithTime>& out,
                                              const std::string& transport, const types::BICTransportScope& scope,
                                              const Digest& d, bool v2Output) {
    // The inner join drops locations whose digest has no compressor row. The left join keeps them
    // and puts UnknownCompression in the third column through IFNULL, whose "?" comes first in the
    // text and is therefore bound first. Both forms yield location, time and compressor in that
    // order, as the reading loop expects.
    auto rows = v2Output ? c.Prepare("SELECT location, time, compressor FROM KnownLocations JOIN DigestCompressors "
                                     "ON KnownLocations.digest = DigestCompressors.digest "
                                     "WHERE transport = ? AND scope = ? AND KnownLocations.digest = ?",
                                     {transport, scope.Opaque, d.String()})
                         : c.Prepare("SELECT location, time, IFNULL(compressor, ?) FROM KnownLocations "
                                     "LEFT JOIN DigestCompressors ON KnownLocations.digest = DigestCompressors.digest "
                                     "WHERE transport = ? AND scope = ? AND KnownLocations.digest = ?",
                                     {bic::UnknownCompression, transport, scope.Opaque, d.String()});
    if (!rows) return Errorf("looking up candidate locations: %w", rows.error());
    // out may already hold candidates of other digests, so comparing sizes is what tells whether
    // this digest added any.
    size_t before = out.size();
    while (true) {
      auto more = rows->Step();
      if (!more) return Errorf("iterating through locations: %w", more.error());
      if (!*more) break;
      auto when = rows->ColumnTime(1);
      // One unreadable time fails the whole lookup: the error passes up through the transaction,
      // and candidateLocations returns an empty list.
      if (!when) return Errorf("scanning candidate: %w", when.error());
      out.push_back({{.Digest = d,
                      .CompressorName = rows->ColumnText(2),
                      .Location = types::BICLocationReference{rows->ColumnText(0)}},
                     *when});
    }
    // For example, a digest recorded as gzip with no location in this transport and scope gives
    // one candidate with UnknownLocation set. With two locations it gives those two and this step
    // is skipped.
    if (v2Output && out.size() == before) {
      auto compressor = c.QuerySingleText("SELECT compressor FROM DigestCompressors WHERE digest = ?", {d.String()});
      if (!compressor) return Errorf("scanning compressorName: %w", compressor.error());
      if (*compressor)
        out.push_back({{.Digest = d, .CompressorName = **compressor, .UnknownLocation = true}, prioritize::Time{}});
    }
    return Ok();
  }

  // Shared by both public lookups, which differ only in v2Output. All queries run in one exclusive
  // transaction, so the digest pairs, locations and compressors come from one consistent state of
  // the database.
  std::vector<bic::BICReplacementCandidate2> candidateLocations(const types::ImageTransport& transport,
                                                                const types::BICTransportScope& scope,
                                                                const Digest& primaryDigest, bool canSubstitute,
                                                                bool v2Output) {
    const std::string name = transport.Name();
    auto r = transaction([&](connection& c) -> Result<std::vector<bic::BICReplacementCandidate2>> {
      // The selection logic lives in prioritize, and this class supplies the queries as three
      // callbacks: find the uncompressed digest, list the digests sharing it, and append the
      // candidates of one digest. They capture c and the arguments by reference, so they are valid
      // only during this call.
      return prioritize::GatherReplacementCandidates(
          primaryDigest, canSubstitute, [&](const Digest& d) { return uncompressedDigest(c, d); },
          [&](const Digest& u) -> Result<std::vector<Digest>> {
            // Finds the compressed variants of one content: with pairs (A, U) and (B, U), asking
            // for U lists A and B. U itself appears only if a pair (U, U) was recorded.
            auto rows = c.Prepare("SELECT anyDigest FROM DigestUncompressedPairs WHERE uncompressedDigest = ?",
                                  {u.String()});
            if (!rows) return Errorf("querying for other digests: %w", rows.error());
            std::vector<Digest> others;
            while (true) {
              auto more = rows->Step();
              if (!more) return Errorf("iterating through other digests: %w", more.error());
              if (!*more) break;
              auto d = parseStoredDigest(rows->ColumnText(0));
              if (!d) return Errorf("scanning other digest: %w", d.error());
              others.push_back(std::move(*d));
            }
            return others;
          },
          [&](std::vector<CandidateWithTime>& out, const Digest& d) {
            return appendReplacementCandidates(c, out, name, scope, d, v2Output);
          });
    });
    // Logged at debug level only, since an empty list just means that the caller finds nothing to
    // reuse.
    if (!r) {
      log::Debugf("Error looking up blob info cache candidates: %v", r.error());
      return {};
    }
    return std::move(*r);
  }

  const std::string path_;
  std::mutex lock_;
  // Protected by lock_: the number of Open calls not yet closed, and the
  // connections kept while it is above zero (null when opening failed).
  int refCount_ = 0;
  std::shared_ptr<dbPool> db_;
};

}  // namespace

// Checks that the file can be opened and prepares its schema, returning an error if either fails.
// The connection used for this closes on return.
Result<std::shared_ptr<bic::BlobInfoCache2>> New(const std::string& path) {
  auto conn = connection::Open(path);
  if (!conn) return Errorf("initializing blob info cache at %q: %w", path, conn.error());
  // The schema is checked here only: later changes come with a new file name.
  RETURN_IF_ERROR(EnsureSchema(**conn));
  // The new cache starts with no pool and an open count of zero. It already works in that state,
  // at the cost of opening a connection for each transaction until Open is called.
  return std::shared_ptr<bic::BlobInfoCache2>(std::make_shared<cache>(path));
}

}  // namespace imgferry::pkg::blobinfocache::sqlite
