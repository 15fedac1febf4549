// Ordering and cutting of blob info cache candidates, shared by the cache
// forms so that they all answer alike. Pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"

namespace imgferry::pkg::blobinfocache::internal::prioritize {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// At most this many candidates in all, of which at most
// NoLocationCandidatesLimit with an unknown location: each one costs the
// destination a lookup.
inline constexpr size_t ReplacementAttempts = 5;
inline constexpr size_t NoLocationCandidatesLimit = 2;

struct CandidateWithTime {
  ::imgferry::internal::blobinfocache::BICReplacementCandidate2 Candidate;
  // When the blob was last seen at the location; zero for unknown locations.
  Time LastSeen{};
};

// Sorts cs best first and keeps the best candidates with known locations (at
// most totalLimit), followed by the best with unknown locations (at most
// noLocationLimit, and only as many as fit into totalLimit). Best first: the
// same digest seen more recently; primaryDigest before all others;
// uncompressedDigest (when not empty) after all others; otherwise the more
// recently seen, and for equal times the smaller digest text.
std::vector<::imgferry::internal::blobinfocache::BICReplacementCandidate2>
DestructivelyPrioritizeReplacementCandidatesWithMax(std::vector<CandidateWithTime> cs,
                                                    const ::imgferry::internal::digest::Digest& primaryDigest,
                                                    const ::imgferry::internal::digest::Digest& uncompressedDigest,
                                                    size_t totalLimit, size_t noLocationLimit);

// The same with ReplacementAttempts and NoLocationCandidatesLimit.
std::vector<::imgferry::internal::blobinfocache::BICReplacementCandidate2>
DestructivelyPrioritizeReplacementCandidates(std::vector<CandidateWithTime> cs,
                                             const ::imgferry::internal::digest::Digest& primaryDigest,
                                             const ::imgferry::internal::digest::Digest& uncompressedDigest);

// Collects the candidates that every cache form offers for primaryDigest:
// its own, and with canSubstitute those of the other blobs with the same
// uncompressed content, then those of the uncompressed blob itself; and
// orders and cuts them with DestructivelyPrioritizeReplacementCandidates.
// The cache supplies its lookups, each failing with the cache's own error:
//   uncompressedOf(d) -> Result<Digest>: d's uncompressed digest, empty when
//                        unknown;
//   compressedForms(u) -> Result<std::vector<Digest>>: the blobs recorded
//                        with uncompressed digest u;
//   appendCandidates(std::vector<CandidateWithTime>& out, d) -> Result<>:
//                        appends the candidates of d.
template <class UncompressedOf, class CompressedForms, class AppendCandidates>
::imgferry::internal::errors::Result<std::vector<::imgferry::internal::blobinfocache::BICReplacementCandidate2>>
GatherReplacementCandidates(const ::imgferry::internal::digest::Digest& primaryDigest, bool canSubstitute,
                            UncompressedOf&& uncompressedOf, CompressedForms&& compressedForms,
                            AppendCandidates&& appendCandidates) {
  using ::imgferry::internal::digest::Digest;
  std::vector<CandidateWithTime> res;
  RETURN_IF_ERROR(appendCandidates(res, primaryDigest));
  Digest uncompressed;
  if (canSubstitute) {
    ASSIGN_OR_RETURN(uncompressed, uncompressedOf(primaryDigest));
    if (!uncompressed.empty()) {
      ASSIGN_OR_RETURN(std::vector<Digest> others, compressedForms(uncompressed));
      for (const Digest& d : others)
        if (d != primaryDigest && d != uncompressed) RETURN_IF_ERROR(appendCandidates(res, d));
      if (uncompressed != primaryDigest) RETURN_IF_ERROR(appendCandidates(res, uncompressed));
    }
  }
  return DestructivelyPrioritizeReplacementCandidates(std::move(res), primaryDigest, uncompressed);
}

// The public form of candidates (digest and location), for the
// CandidateLocations of a cache that computes CandidateLocations2 answers.
std::vector<::imgferry::types::BICReplacementCandidate> PublicCandidates(
    std::vector<::imgferry::internal::blobinfocache::BICReplacementCandidate2> cs);

}  // namespace imgferry::pkg::blobinfocache::internal::prioritize
