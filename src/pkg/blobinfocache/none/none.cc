/*
 * Implements a blob info cache that discards what it is told and answers each query with an empty
 * value, so callers run their usual code with no special case. Both accessors lead to one
 * function-local static object, whose initialization C++ makes thread-safe. It has no fields, so
 * Open and Close need no particular order.
 */
#include "pkg/blobinfocache/none/none.h"

namespace imgferry::pkg::blobinfocache::none {

namespace {

namespace bic = ::imgferry::internal::blobinfocache;
using ::imgferry::internal::digest::Digest;

class noCache final : public bic::BlobInfoCache2 {
 public:
  void Open() override {}
  void Close() override {}
  // An empty digest stands for "unknown", the same answer the SQLite cache gives for a blob it has
  // no record of.
  Digest UncompressedDigest(const Digest&) override { return Digest(); }
  void RecordDigestUncompressedPair(const Digest&, const Digest&) override {}
  void RecordKnownLocation(const types::ImageTransport&, const types::BICTransportScope&, const Digest&,
                           const types::BICLocationReference&) override {}
  void RecordDigestCompressorName(const Digest&, std::string_view) override {}
  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport&,
                                                                 const types::BICTransportScope&, const Digest&,
                                                                 bool) override {
    return {};
  }
  std::vector<bic::BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport&,
                                                                 const types::BICTransportScope&, const Digest&,
                                                                 bool) override {
    return {};
  }
};

}  // namespace

bic::BlobInfoCache2& NoCache() {
  static noCache instance;
  return instance;
}

std::shared_ptr<bic::BlobInfoCache2> NoCachePtr() {
  // The aliasing constructor pairs the address with an empty owner, so no copy of this pointer
  // ever deletes the static object. The pointer is non-null although its use_count is 0.
  return std::shared_ptr<bic::BlobInfoCache2>(std::shared_ptr<void>(), &NoCache());
}

}  // namespace imgferry::pkg::blobinfocache::none
