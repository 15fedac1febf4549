/*
 * Checks how candidates are sorted and cut, using digests made of one repeated letter so that
 * expected orders read as short strings. The helpers at and nowhere build candidates with a known
 * and an unknown location, and names turns results back into "letter/location". Order runs tables
 * through the standard limits of five in all and two without a location; Limits passes its own.
 */
#include "pkg/blobinfocache/internal/prioritize/prioritize.h"

#include <gtest/gtest.h>

#include <string>

namespace imgferry::pkg::blobinfocache::internal::prioritize {
namespace {

using ::imgferry::internal::digest::Digest;
using namespace std::chrono;

// Repeating the character through to the end lets names() recover it from the last one.
Digest dig(char c) { return Digest::FromValidated("sha256:" + std::string(64, c)); }  // ordered by c

// t counts seconds from the epoch, so a larger t means seen more recently.
CandidateWithTime at(char d, const char* location, int t) {
  return {{.Digest = dig(d), .CompressorName = "gzip", .Location = {location}}, Time(seconds(t))};
}
// All of these share the zero time, so among themselves they sort by class and then by digest
// text.
CandidateWithTime nowhere(char d) {
  return {{.Digest = dig(d), .CompressorName = "gzip", .UnknownLocation = true}, Time{}};
}

// "digest-char/location" of each result, to compare orders at a glance.
std::vector<std::string> names(const std::vector<::imgferry::internal::blobinfocache::BICReplacementCandidate2>& v) {
  std::vector<std::string> out;
  for (const auto& c : v)
    out.push_back(std::string(1, c.Digest.String().back()) + "/" + (c.UnknownLocation ? "?" : c.Location.Opaque));
  return out;
}

TEST(BlobInfoCachePrioritize, Order) {
  struct Case {
    std::string name;
    std::vector<CandidateWithTime> in;
    char primary, uncompressed;  // 0: none
    std::vector<std::string> want;
  };
  // In the first case p is the primary class, so p2 (5) precedes p1 (1) though both are oldest; c
  // (20) and b (10) follow, and u comes last despite its 50. In the "only fill up" case four known
  // locations leave 5 - 4 = 1 place, which p takes ahead of e as the primary digest.
  std::vector<Case> cases = {
      {"primary first, then by time, uncompressed last",
       {at('u', "u1", 50), at('b', "b1", 10), at('p', "p1", 1), at('c', "c1", 20), at('p', "p2", 5)},
       'p',
       'u',
       {"p/p2", "p/p1", "c/c1", "b/b1", "u/u1"}},
      {"equal times order by digest text",
       {at('c', "c1", 7), at('a', "a1", 7), at('b', "b1", 7)},
       'p',
       0,
       {"a/a1", "b/b1", "c/c1"}},
      {"without an uncompressed digest nothing is pushed last",
       {at('u', "u1", 50), at('b', "b1", 10)},
       'p',
       0,
       {"u/u1", "b/b1"}},
      {"an uncompressed primary stays first",
       {at('b', "b1", 50), at('p', "p1", 1)},
       'p',
       'p',
       {"p/p1", "b/b1"}},
      {"five most recent of seven locations",
       {at('p', "l1", 1), at('p', "l2", 2), at('p', "l3", 3), at('p', "l4", 4), at('p', "l5", 5), at('p', "l6", 6),
        at('p', "l7", 7)},
       'p',
       0,
       {"p/l7", "p/l6", "p/l5", "p/l4", "p/l3"}},
      {"at most two unknown locations",
       {nowhere('a'), nowhere('b'), nowhere('c')},
       'p',
       0,
       {"a/?", "b/?"}},
      {"unknown locations come after known ones and only fill up",
       {nowhere('p'), at('a', "a1", 1), at('b', "b1", 2), at('c', "c1", 3), at('d', "d1", 4), nowhere('e')},
       'p',
       0,
       {"d/d1", "c/c1", "b/b1", "a/a1", "p/?"}},
      {"no room left for unknown locations",
       {nowhere('p'), at('a', "a1", 1), at('b', "b1", 2), at('c', "c1", 3), at('d', "d1", 4), at('e', "e1", 5)},
       'p',
       0,
       {"e/e1", "d/d1", "c/c1", "b/b1", "a/a1"}},
      {"empty", {}, 'p', 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DestructivelyPrioritizeReplacementCandidates(c.in, dig(c.primary),
                                                            c.uncompressed ? dig(c.uncompressed) : Digest());
    EXPECT_EQ(names(got), c.want);
  }
}

TEST(BlobInfoCachePrioritize, Limits) {
  // The function takes its vector by value, so in is copied and can serve all three calls.
  std::vector<CandidateWithTime> in = {at('a', "a1", 3), at('b', "b1", 2), nowhere('c'), nowhere('d')};
  // Two known candidates leave 3 - 2 = 1 place, and the second limit keeps just c of the unknown
  // ones.
  EXPECT_EQ(names(DestructivelyPrioritizeReplacementCandidatesWithMax(in, dig('p'), Digest(), 3, 1)),
            (std::vector<std::string>{"a/a1", "b/b1", "c/?"}));
  // The single place goes to a, so the allowance of two unknown locations has no effect.
  EXPECT_EQ(names(DestructivelyPrioritizeReplacementCandidatesWithMax(in, dig('p'), Digest(), 1, 2)),
            (std::vector<std::string>{"a/a1"}));
  // Places left over are not filled: two results although four are allowed.
  EXPECT_EQ(names(DestructivelyPrioritizeReplacementCandidatesWithMax(in, dig('p'), Digest(), 4, 0)),
            (std::vector<std::string>{"a/a1", "b/b1"}));
}

}  // namespace
}  // namespace imgferry::pkg::blobinfocache::internal::prioritize
