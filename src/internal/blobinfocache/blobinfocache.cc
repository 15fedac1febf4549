/*
 * Turns a cache of the public interface into a BlobInfoCache2, so callers can use one interface
 * throughout. Both FromBlobInfoCache overloads first test with a dynamic cast whether the cache is
 * already extended, and wrap it in v1OnlyBlobInfoCache only when it is not. The wrapper forwards
 * the public operations to the wrapped cache and answers the extended ones itself.
 */
#include "internal/blobinfocache/blobinfocache.h"

namespace imgferry::internal::blobinfocache {

namespace {

// Lifts a cache that has only the public operations.
class v1OnlyBlobInfoCache final : public BlobInfoCache2 {
 public:
  v1OnlyBlobInfoCache(types::BlobInfoCache& bic, std::shared_ptr<types::BlobInfoCache> owner)
      : bic_(bic), owner_(std::move(owner)) {}

  void Open() override {}
  void Close() override {}
  void RecordDigestCompressorName(const digest::Digest&, std::string_view) override {}
  std::vector<BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport&,
                                                            const types::BICTransportScope&, const digest::Digest&,
                                                            bool) override {
    return {};
  }

  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport& transport,
                                                                 const types::BICTransportScope& scope,
                                                                 const digest::Digest& primaryDigest,
                                                                 bool canSubstitute) override {
    return bic_.CandidateLocations(transport, scope, primaryDigest, canSubstitute);
  }
  void RecordDigestUncompressedPair(const digest::Digest& anyDigest, const digest::Digest& uncompressed) override {
    bic_.RecordDigestUncompressedPair(anyDigest, uncompressed);
  }
  void RecordKnownLocation(const types::ImageTransport& transport, const types::BICTransportScope& scope,
                           const digest::Digest& blobDigest, const types::BICLocationReference& location) override {
    bic_.RecordKnownLocation(transport, scope, blobDigest, location);
  }
  digest::Digest UncompressedDigest(const digest::Digest& anyDigest) override {
    return bic_.UncompressedDigest(anyDigest);
  }

 private:
  // Forwarded calls go through this reference in both the borrowed and the shared case; owner_ is
  // there only to keep its target alive.
  types::BlobInfoCache& bic_;
  std::shared_ptr<types::BlobInfoCache> owner_;  // may be null: borrowed
};

}  // namespace

std::shared_ptr<BlobInfoCache2> FromBlobInfoCache(types::BlobInfoCache& bic) {
  // The aliasing constructor with an empty owner gives a pointer that is non-null but has no
  // control block, so dropping the last copy does not delete bic.
  if (auto* extended = dynamic_cast<BlobInfoCache2*>(&bic))
    return std::shared_ptr<BlobInfoCache2>(std::shared_ptr<void>(), extended);  // borrowed, not owned
  return std::make_shared<v1OnlyBlobInfoCache>(bic, nullptr);
}

std::shared_ptr<BlobInfoCache2> FromBlobInfoCache(std::shared_ptr<types::BlobInfoCache> bic) {
  // The cast result shares bic's control block, so no second owner count arises. bic must not be
  // null, as it is dereferenced next.
  if (auto extended = std::dynamic_pointer_cast<BlobInfoCache2>(bic)) return extended;
  // Moving the shared_ptr hands over ownership without moving the cache, so ref stays valid inside
  // the wrapper.
  types::BlobInfoCache& ref = *bic;
  return std::make_shared<v1OnlyBlobInfoCache>(ref, std::move(bic));
}

}  // namespace imgferry::internal::blobinfocache
