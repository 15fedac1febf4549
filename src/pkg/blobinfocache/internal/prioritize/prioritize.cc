#include "pkg/blobinfocache/internal/prioritize/prioritize.h"

#include <algorithm>
#include <tuple>

namespace imgferry::pkg::blobinfocache::internal::prioritize {

namespace bic = ::imgferry::internal::blobinfocache;
using ::imgferry::internal::digest::Digest;

namespace {

// The sort key: the primary digest's candidates first, the uncompressed
// digest's last, the rest between; within each class the most recently seen
// first, equal times by digest text. Candidates of one digest fall into one
// class and sort by time, so this is one consistent (strict weak) order.
struct sortKey {
  int rank;
  Time lastSeen;
  const std::string* digest;
};

}  // namespace

std::vector<bic::BICReplacementCandidate2> DestructivelyPrioritizeReplacementCandidatesWithMax(
    std::vector<CandidateWithTime> cs, const Digest& primaryDigest, const Digest& uncompressedDigest,
    size_t totalLimit, size_t noLocationLimit) {
  auto key = [&](const CandidateWithTime& c) {
    int rank = 1;
    if (c.Candidate.Digest == primaryDigest) {
      rank = 0;
    } else if (!uncompressedDigest.empty() && c.Candidate.Digest == uncompressedDigest) {
      rank = 2;
    }
    return sortKey{rank, c.LastSeen, &c.Candidate.Digest.String()};
  };
  std::sort(cs.begin(), cs.end(), [&](const CandidateWithTime& a, const CandidateWithTime& b) {
    sortKey ka = key(a), kb = key(b);
    if (ka.rank != kb.rank) return ka.rank < kb.rank;
    if (ka.lastSeen != kb.lastSeen) return ka.lastSeen > kb.lastSeen;
    return *ka.digest < *kb.digest;
  });

  std::vector<bic::BICReplacementCandidate2> known, unknown;
  for (auto& c : cs) {
    if (c.Candidate.UnknownLocation) {
      if (unknown.size() < noLocationLimit) unknown.push_back(std::move(c.Candidate));
    } else if (known.size() < totalLimit) {
      known.push_back(std::move(c.Candidate));
    }
  }
  size_t room = totalLimit - known.size();
  size_t unknownUsed = std::min(room, unknown.size());
  for (size_t i = 0; i < unknownUsed; i++) known.push_back(std::move(unknown[i]));
  return known;
}

std::vector<bic::BICReplacementCandidate2> DestructivelyPrioritizeReplacementCandidates(
    std::vector<CandidateWithTime> cs, const Digest& primaryDigest, const Digest& uncompressedDigest) {
  return DestructivelyPrioritizeReplacementCandidatesWithMax(std::move(cs), primaryDigest, uncompressedDigest,
                                                             ReplacementAttempts, NoLocationCandidatesLimit);
}

std::vector<::imgferry::types::BICReplacementCandidate> PublicCandidates(
    std::vector<bic::BICReplacementCandidate2> cs) {
  std::vector<::imgferry::types::BICReplacementCandidate> out;
  out.reserve(cs.size());
  for (auto& c : cs) out.push_back({std::move(c.Digest), std::move(c.Location)});
  return out;
}

}  // namespace imgferry::pkg::blobinfocache::internal::prioritize
