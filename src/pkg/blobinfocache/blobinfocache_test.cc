// Behaviour shared by the memory and SQLite caches: both must give the same
// answers, so one battery runs against each.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/log/log.h"
#include "pkg/blobinfocache/fakes_test.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/blobinfocache/sqlite/sqlite.h"
#include "testutil/testutil.h"

namespace imgferry::internal::blobinfocache {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stand beside the
// type. Without it a failed comparison would show no readable candidates. An unknown location is
// spelled out to keep it apart from an empty one.
void PrintTo(const BICReplacementCandidate2& c, std::ostream* os) {
  *os << "{" << c.Digest.String() << " " << c.CompressorName << " "
      << (c.UnknownLocation ? std::string("<unknown location>") : c.Location.Opaque) << "}";
}
}  // namespace imgferry::internal::blobinfocache

namespace imgferry::types {
// The public candidate type lives in another namespace and needs its own overload there. It has
// neither a compressor nor an unknown-location mark to print.
void PrintTo(const BICReplacementCandidate& c, std::ostream* os) {
  *os << "{" << c.Digest.String() << " " << c.Location.Opaque << "}";
}
}  // namespace imgferry::types

namespace imgferry::pkg::blobinfocache {
namespace {

namespace bic = ::imgferry::internal::blobinfocache;
using ::imgferry::internal::digest::Digest;
using bic::BICReplacementCandidate2;

using fakes::namedTransport;

// A valid digest named by one character.
Digest dig(char c) { return Digest::FromBytes(std::string(1, c)); }

// One way of building the cache under test. SetUp calls make once for each test, so no state
// passes from one test to the next.
struct cacheForm {
  std::string name;
  // Builds a fresh, empty cache in dir.
  std::function<std::shared_ptr<bic::BlobInfoCache2>(const std::string& dir)> make;
  friend void PrintTo(const cacheForm& f, std::ostream* os) { *os << f.name; }
};

class BlobInfoCacheBehaviour : public ::testing::TestWithParam<cacheForm> {
 protected:
  void SetUp() override {
    // The variable only has to exist; its value is not looked at. The level is not set back
    // afterwards.
    if (getenv("BIC_DEBUG")) internal::log::SetLevel(internal::log::Level::Debug);
    cache_ = GetParam().make(dir_.str());
    // make gives null when the cache could not be built. A fatal failure in SetUp keeps the test
    // body from running, so the tests may use cache_ unchecked.
    ASSERT_TRUE(cache_);
  }

  // Records locations one after another, so that each is seen later than the
  // one before.
  void see(const Digest& d, std::initializer_list<const char*> locations, const char* scope = "reg.example") {
    for (const char* l : locations) {
      // Answers are ordered by the time a location was seen. Without the pause two records could
      // carry the same time, and the expected order would no longer be certain.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cache_->RecordKnownLocation(transport_, {scope}, d, {l});
    }
  }

  // Uses the same default scope as see, so a test that names no scope asks exactly where it
  // recorded.
  std::vector<BICReplacementCandidate2> v2(const Digest& primary, bool canSubstitute,
                                           const char* scope = "reg.example") {
    return cache_->CandidateLocations2(transport_, {scope}, primary, canSubstitute);
  }

  // Members are destroyed in reverse order, so the cache lets go of its files before the directory
  // holding them is removed.
  testutil::TempDir dir_;
  namedTransport transport_{"docker"};
  std::shared_ptr<bic::BlobInfoCache2> cache_;
};

BICReplacementCandidate2 at(const Digest& d, const char* compressor, const char* location) {
  return {.Digest = d, .CompressorName = compressor, .Location = {location}};
}
// The expected form of a blob whose compression is known but which was not seen in the scope asked
// about; Location keeps its default.
BICReplacementCandidate2 nowhere(const Digest& d, const char* compressor) {
  return {.Digest = d, .CompressorName = compressor, .UnknownLocation = true};
}

TEST_P(BlobInfoCacheBehaviour, UncompressedDigest) {
  const Digest gz = dig('1'), zs = dig('2'), raw = dig('3'), other = dig('4');
  // An empty digest is the answer for "not known"; it is not an error.
  EXPECT_EQ(cache_->UncompressedDigest(gz), Digest());
  cache_->RecordDigestUncompressedPair(gz, raw);
  cache_->RecordDigestUncompressedPair(zs, raw);
  EXPECT_EQ(cache_->UncompressedDigest(gz), raw);
  EXPECT_EQ(cache_->UncompressedDigest(zs), raw);
  // Known as some blob's uncompressed form: uncompressed itself.
  EXPECT_EQ(cache_->UncompressedDigest(raw), raw);
  EXPECT_EQ(cache_->UncompressedDigest(other), Digest());
}

TEST_P(BlobInfoCacheBehaviour, ReRecordingMovesTheDigest) {
  const Digest a = dig('a'), b = dig('b'), u1 = dig('1'), u2 = dig('2');
  std::string logs;
  // The sink keeps a pointer to a local string, so it has to be reset before the test ends.
  internal::log::SetSinkForTesting(&logs);
  cache_->RecordDigestUncompressedPair(a, u1);
  cache_->RecordDigestUncompressedPair(b, u1);
  cache_->RecordDigestUncompressedPair(a, u1);  // the same again: no warning
  EXPECT_EQ(logs, "");
  // Only this call changes what is recorded: a moves from u1 to u2, and the warning must name both
  // the old and the new digest.
  cache_->RecordDigestUncompressedPair(a, u2);
  internal::log::SetSinkForTesting(nullptr);
  EXPECT_THAT(logs, ::testing::HasSubstr("Uncompressed digest for blob " + a.String() + " previously recorded as " +
                                         u1.String() + ", now " + u2.String()));
  EXPECT_EQ(cache_->UncompressedDigest(a), u2);

  // Both blobs get a compressor and a location, so a would qualify in every other respect. Its
  // absence from the answers for b can then only come from the changed uncompressed digest.
  cache_->RecordDigestCompressorName(a, "gzip");
  cache_->RecordDigestCompressorName(b, "gzip");
  see(a, {"repo/a"});
  see(b, {"repo/b"});
  // a no longer holds u1's data, so it must not be offered in place of b.
  EXPECT_EQ(v2(b, true), (std::vector{at(b, "gzip", "repo/b")}));
  EXPECT_EQ(cache_->CandidateLocations(transport_, {"reg.example"}, b, true),
            (std::vector<types::BICReplacementCandidate>{{b, {"repo/b"}}}));
  // u1 is still the uncompressed form of b, u2 of a.
  EXPECT_EQ(cache_->UncompressedDigest(u1), u1);
  EXPECT_EQ(cache_->UncompressedDigest(u2), u2);
}

TEST_P(BlobInfoCacheBehaviour, UnknownCompressorForgetsTheEntry) {
  const Digest d = dig('d');
  see(d, {"repo/x"});
  cache_->RecordDigestCompressorName(d, "zstd");
  // Makes sure the entry exists first; otherwise the empty answer after "unknown" would prove
  // nothing.
  EXPECT_EQ(v2(d, false), (std::vector{at(d, "zstd", "repo/x")}));
  std::string logs;
  internal::log::SetSinkForTesting(&logs);
  cache_->RecordDigestCompressorName(d, "unknown");
  internal::log::SetSinkForTesting(nullptr);
  EXPECT_THAT(logs, ::testing::HasSubstr("Compressor for blob with digest " + d.String() +
                                         " previously recorded as zstd, now unknown"));
  // The location is still recorded, but the extended answer leaves out a blob without a known
  // compressor.
  EXPECT_EQ(v2(d, false), std::vector<BICReplacementCandidate2>{});
  // The public answer does not need a compressor.
  EXPECT_EQ(cache_->CandidateLocations(transport_, {"reg.example"}, d, false),
            (std::vector<types::BICReplacementCandidate>{{d, {"repo/x"}}}));
}

TEST_P(BlobInfoCacheBehaviour, SubstitutesOtherCompressionsThenUncompressed) {
  const Digest p = dig('p'), u = dig('u'), z = dig('z');
  cache_->RecordDigestUncompressedPair(p, u);
  cache_->RecordDigestUncompressedPair(z, u);
  cache_->RecordDigestCompressorName(u, "uncompressed");
  cache_->RecordDigestCompressorName(z, "zstd");
  see(u, {"repo/u"});
  see(z, {"repo/z1", "repo/z2"});
  see(p, {"other/p"}, "elsewhere.example");  // another scope does not count
  // Within one blob the newest location comes first, hence z2 before z1. The primary p is missing
  // because it has no compressor recorded, and its only location belongs to another scope.
  EXPECT_EQ(v2(p, true), (std::vector{at(z, "zstd", "repo/z2"), at(z, "zstd", "repo/z1"),
                                      at(u, "uncompressed", "repo/u")}));
  // Without substitution only p itself may be offered, and it does not qualify, so the answer is
  // empty even though z and u have usable locations.
  EXPECT_EQ(v2(p, false), std::vector<BICReplacementCandidate2>{});
  // Another transport name is another namespace.
  namedTransport dir("dir");
  // Another transport name is another namespace: no locations there, only
  // the blobs whose compression is known.
  EXPECT_EQ(cache_->CandidateLocations2(dir, {"reg.example"}, p, true),
            (std::vector{nowhere(z, "zstd"), nowhere(u, "uncompressed")}));
}

TEST_P(BlobInfoCacheBehaviour, PublicAnswerHasNoUnknownLocations) {
  const Digest p = dig('p'), u = dig('u'), z = dig('z');
  cache_->RecordDigestUncompressedPair(p, u);
  cache_->RecordDigestUncompressedPair(z, u);
  cache_->RecordDigestCompressorName(z, "gzip");
  see(p, {"repo/p"});
  see(u, {"repo/u"});
  // u was seen after p and still comes second: the primary digest goes ahead of more recent
  // substitutes. z shares their uncompressed digest but has no location, so it is left out.
  EXPECT_EQ(cache_->CandidateLocations(transport_, {"reg.example"}, p, true),
            (std::vector<types::BICReplacementCandidate>{{p, {"repo/p"}}, {u, {"repo/u"}}}));
  // The extended answer knows only z's compressor, and no location for it.
  EXPECT_EQ(v2(p, true), (std::vector{nowhere(z, "gzip")}));
}

TEST_P(BlobInfoCacheBehaviour, FiveMostRecentLocations) {
  const Digest d = dig('d');
  cache_->RecordDigestCompressorName(d, "gzip");
  see(d, {"l1", "l2", "l3", "l4", "l5", "l6", "l7"});
  // Seven locations are recorded and five returned, l7 down to l3; l1 and l2 are cut as the
  // oldest.
  EXPECT_EQ(v2(d, false), (std::vector{at(d, "gzip", "l7"), at(d, "gzip", "l6"), at(d, "gzip", "l5"),
                                       at(d, "gzip", "l4"), at(d, "gzip", "l3")}));
  // Seeing a location again makes it the most recent.
  see(d, {"l1"});
  // l1 was outside the five before and is now at the front, so it is ranked by its latest
  // sighting, not its first.
  EXPECT_EQ(v2(d, false).front(), at(d, "gzip", "l1"));
}

TEST_P(BlobInfoCacheBehaviour, AtMostTwoUnknownLocations) {
  const Digest p = dig('p'), u = dig('u'), a = dig('a'), b = dig('b');
  for (const Digest& d : {p, a, b}) {
    cache_->RecordDigestUncompressedPair(d, u);
    cache_->RecordDigestCompressorName(d, "gzip");
  }
  // The primary digest first, then the smaller digest text (no times).
  EXPECT_EQ(v2(p, true), (std::vector{nowhere(p, "gzip"), nowhere(std::min(a, b), "gzip")}));
}

TEST_P(BlobInfoCacheBehaviour, SafeForConcurrentUse) {
  // Opened once, before any thread starts, and closed only after all have ended, so the threads
  // share one open cache.
  cache_->Open();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 6; i++) {
        // Each thread has a digest of its own: t = 1 works on dig('1'). The threads contend for
        // the cache, not for the same entries, which keeps the final counts predictable.
        Digest d = dig("012"[t]);
        cache_->RecordDigestCompressorName(d, "gzip");
        cache_->RecordKnownLocation(transport_, {"reg.example"}, d, {"repo/" + std::to_string(i)});
        (void)cache_->CandidateLocations2(transport_, {"reg.example"}, d, true);
      }
    });
  }
  // Destroying the jthreads joins them, so no call is still running when Close follows.
  threads.clear();
  cache_->Close();
  // Each digest got six locations, repo/0 to repo/5, and the limit of five applies. Only the
  // number is compared, because records made without a pause may share a time. These lookups run
  // after Close and must still be answered.
  for (char c : std::string("012")) EXPECT_EQ(v2(dig(c), false).size(), 5u) << c;
}

// SQLite appears twice because the cache must answer alike whether or not a caller holds it open
// around the calls. The tests themselves do not differ between the forms.
INSTANTIATE_TEST_SUITE_P(
    Forms, BlobInfoCacheBehaviour,
    ::testing::Values(cacheForm{"memory", [](const std::string&) { return memory::New(); }},
                      cacheForm{"sqlite",
                                [](const std::string& dir) -> std::shared_ptr<bic::BlobInfoCache2> {
                                  auto c = sqlite::New(dir + "/blob-info-cache-v1.sqlite");
                                  if (!c) {
                                    // Records the reason here, since SetUp sees only the null
                                    // pointer and could not report it.
                                    ADD_FAILURE() << c.error().Text();
                                    return nullptr;
                                  }
                                  return *c;
                                }},
                      cacheForm{"sqlite-open",
                                [](const std::string& dir) -> std::shared_ptr<bic::BlobInfoCache2> {
                                  auto c = sqlite::New(dir + "/blob-info-cache-v1.sqlite");
                                  if (!c) return nullptr;
                                  // Kept open for the whole test; leaked Open
                                  // counts are harmless at destruction.
                                  (*c)->Open();
                                  return *c;
                                }}),
    [](const ::testing::TestParamInfo<cacheForm>& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so
      // "sqlite-open" becomes "sqlite_open".
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace imgferry::pkg::blobinfocache
