/*
 * Checks the mapping from compressor names to layer operations, and the lifting of caches to the
 * extended interface. The lifting test drives a wrapper around publicOnly, whose counters and
 * fixed answers show which calls get through, then checks identity for an already extended cache
 * and lifetime for a shared one. namedTransport merely supplies the transport argument those calls
 * need.
 */
#include "internal/blobinfocache/blobinfocache.h"

#include <gtest/gtest.h>

#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry::internal::blobinfocache {
namespace {

using digest::Digest;
namespace compression = ::imgferry::pkg::compression;

TEST(BlobInfoCacheInternal, OperationAndAlgorithmForCompressor) {
  struct Case {
    std::string name;
    types::LayerCompression op;
    const pkg::compression::types::Algorithm* algo;
  };
  std::vector<Case> cases = {
      {"unknown", types::KeepCompression, nullptr},
      {"uncompressed", types::DecompressLayer, nullptr},
      {"gzip", types::CompressLayer, &compression::Gzip},
      {"zstd", types::CompressLayer, &compression::Zstd},
      {"zstd:chunked", types::CompressLayer, &compression::ZstdChunked},
      {"Xz", types::CompressLayer, &compression::Xz},
      {"bzip2", types::CompressLayer, &compression::Bzip2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OperationAndAlgorithmForCompressor(c.name);
    ASSERT_OK(r);
    EXPECT_EQ(r->Operation, c.op);
    // Compares addresses, so the lookup has to return the library's own algorithm object; an equal
    // copy would fail.
    EXPECT_EQ(r->Algorithm, c.algo);
  }
  // A name outside the two special ones and the known algorithms surfaces the lookup's error text
  // unchanged.
  EXPECT_THAT(OperationAndAlgorithmForCompressor("lz4"), testutil::ErrorText("cannot find compressor for \"lz4\""));
}

// A cache with only the public operations, counting what reaches it.
class publicOnly final : public types::BlobInfoCache {
 public:
  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport&,
                                                                 const types::BICTransportScope&, const Digest& d,
                                                                 bool) override {
    // Echoes the digest asked about with a fixed location, so a forwarded lookup is told apart
    // from the wrapper's own empty answer.
    return {{d, {"here"}}};
  }
  void RecordDigestUncompressedPair(const Digest&, const Digest&) override { pairs++; }
  void RecordKnownLocation(const types::ImageTransport&, const types::BICTransportScope&, const Digest&,
                           const types::BICLocationReference&) override {
    locations++;
  }
  // Returning the argument itself lets the test see that the digest passes through the wrapper in
  // both directions.
  Digest UncompressedDigest(const Digest& d) override { return d; }
  int pairs = 0, locations = 0;
};

class namedTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not a real transport", ErrorKind::Unsupported);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }
};

TEST(BlobInfoCacheInternal, LiftingAPublicCache) {
  publicOnly pub;
  namedTransport t;
  auto lifted = FromBlobInfoCache(pub);
  const Digest d = Digest::FromBytes("x");
  lifted->Open();
  lifted->RecordDigestCompressorName(d, "gzip");
  // Empty even though pub would offer a candidate for d: the wrapper does not derive extended
  // candidates from the public lookup.
  EXPECT_TRUE(lifted->CandidateLocations2(t, {"s"}, d, true).empty());
  EXPECT_EQ(lifted->CandidateLocations(t, {"s"}, d, true), (std::vector<types::BICReplacementCandidate>{{d, {"here"}}}));
  lifted->RecordDigestUncompressedPair(d, d);
  lifted->RecordKnownLocation(t, {"s"}, d, {"l"});
  EXPECT_EQ(lifted->UncompressedDigest(d), d);
  lifted->Close();
  // Exactly one of each: neither Open, Close nor the compressor record is turned into a public
  // call.
  EXPECT_EQ(pub.pairs, 1);
  EXPECT_EQ(pub.locations, 1);

  // An extended cache comes back as itself, borrowed or shared.
  EXPECT_EQ(FromBlobInfoCache(*lifted).get(), lifted.get());
  // Converting to the public type hides the extension from the static type, so the overload has to
  // find it again at run time.
  std::shared_ptr<types::BlobInfoCache> asPublic = lifted;
  EXPECT_EQ(FromBlobInfoCache(asPublic), lifted);
  // A shared public cache is kept alive by its lifted form.
  auto owned = std::make_shared<publicOnly>();
  auto liftedOwned = FromBlobInfoCache(std::shared_ptr<types::BlobInfoCache>(owned));
  std::weak_ptr<publicOnly> weak = owned;
  // From here on only the wrapper holds the cache, so the two weak pointer checks show that it
  // keeps it alive and then releases it.
  owned.reset();
  EXPECT_FALSE(weak.expired());
  liftedOwned.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace imgferry::internal::blobinfocache
