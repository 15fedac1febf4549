// The extended blob info cache that the copy engine and the transports use:
// the public cache plus compressor names and candidates that say which
// compression a reusable blob has. A cache that implements only the public
// operations is lifted with FromBlobInfoCache.
//
// Implementations are safe for concurrent use; they never fail an operation
// (a cache that cannot record forgets, and lookups answer "nothing").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::internal::blobinfocache {

// Compressor names with a meaning of their own, besides algorithm names.
// "uncompressed": the blob is not compressed. "unknown": nothing is known;
// this name is never stored.
inline constexpr std::string_view Uncompressed = "uncompressed";
inline constexpr std::string_view UnknownCompression = "unknown";

// A blob that could stand in for the one asked about, as CandidateLocations2
// returns it.
struct BICReplacementCandidate2 {
  digest::Digest Digest;
  // Uncompressed, an algorithm name, or UnknownCompression.
  std::string CompressorName;
  // True when no location is known in the scope; the caller then tries its
  // own target location.
  bool UnknownLocation = false;
  // Empty when UnknownLocation.
  types::BICLocationReference Location;

  friend bool operator==(const BICReplacementCandidate2&, const BICReplacementCandidate2&) = default;
};

class BlobInfoCache2 : public types::BlobInfoCache {
 public:
  // Prepares for a series of calls; every Open is matched by one Close.
  // Caches that hold a database keep it open in between.
  virtual void Open() = 0;
  virtual void Close() = 0;

  // Records the compressor of blobDigest. UnknownCompression forgets it.
  virtual void RecordDigestCompressorName(const digest::Digest& blobDigest, std::string_view compressorName) = 0;

  // As CandidateLocations, but only candidates whose compression is known,
  // with that compression, and with candidates of unknown location.
  virtual std::vector<BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport& transport,
                                                                    const types::BICTransportScope& scope,
                                                                    const digest::Digest& primaryDigest,
                                                                    bool canSubstitute) = 0;
};

// The extended form of bic: bic itself when it already is one, otherwise a
// wrapper whose extended operations do nothing (CandidateLocations2 returns
// no candidates) and whose public operations are bic's. The result borrows
// bic and must not outlive it.
std::shared_ptr<BlobInfoCache2> FromBlobInfoCache(types::BlobInfoCache& bic);
// As above, sharing ownership of bic.
std::shared_ptr<BlobInfoCache2> FromBlobInfoCache(std::shared_ptr<types::BlobInfoCache> bic);

// What reusing a blob with this compressor name means for the layer:
// UnknownCompression keeps the compression (no algorithm), Uncompressed
// decompresses (no algorithm), any other name compresses with the algorithm
// of that name; a name that is no known algorithm is an error.
struct OperationAndAlgorithm {
  types::LayerCompression Operation = types::KeepCompression;
  const pkg::compression::types::Algorithm* Algorithm = nullptr;
};
Result<OperationAndAlgorithm> OperationAndAlgorithmForCompressor(std::string_view compressorName);

}  // namespace imgferry::internal::blobinfocache
