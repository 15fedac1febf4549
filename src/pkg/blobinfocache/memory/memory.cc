/*
 * Keeps blob info in ordinary maps guarded by one mutex, so it lasts as long as the cache object
 * and is shared by whoever holds that object. The Record methods fill the maps, and both candidate
 * queries go through candidateLocations, which hands lookups on those maps to the shared gathering
 * code that orders and cuts the result. Two of the maps are inverses of each other, from blob to
 * uncompressed digest and back, and must change together. Public methods take the mutex, and the
 * private helpers expect it to be held already.
 */
#include "pkg/blobinfocache/memory/memory.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/log/log.h"
#include "pkg/blobinfocache/internal/prioritize/prioritize.h"

namespace imgferry::pkg::blobinfocache::memory {

namespace {

namespace bic = ::imgferry::internal::blobinfocache;
namespace log = ::imgferry::internal::log;
namespace prioritize = ::imgferry::pkg::blobinfocache::internal::prioritize;
using ::imgferry::internal::digest::Digest;
using prioritize::CandidateWithTime;
using prioritize::Time;

// Ordered member by member for use as a map key. The transport counts by name, so two transport
// objects with equal names share their locations.
struct locationKey {
  std::string transport;
  types::BICTransportScope scope;
  Digest blobDigest;
  friend auto operator<=>(const locationKey&, const locationKey&) = default;
};

class cache final : public bic::BlobInfoCache2 {
 public:
  // There is nothing to acquire or release: records can be made before Open and survive Close.
  void Open() override {}
  void Close() override {}

  Digest UncompressedDigest(const Digest& anyDigest) override {
    std::lock_guard lock(mu_);
    return uncompressedDigestLocked(anyDigest);
  }

  // The latest record wins. A blob that moves from one uncompressed digest to another is taken out
  // of the old set before being added to the new one, so it is in one set at a time.
  void RecordDigestUncompressedPair(const Digest& anyDigest, const Digest& uncompressed) override {
    std::lock_guard lock(mu_);
    auto it = uncompressedDigests_.find(anyDigest);
    if (it != uncompressedDigests_.end() && it->second != uncompressed) {
      log::Warnf("Uncompressed digest for blob %s previously recorded as %s, now %s", anyDigest, it->second,
                 uncompressed);
      // The blob no longer has the old uncompressed content; keeping it in
      // that set would offer it as a substitute for data it does not hold.
      auto old = digestsByUncompressed_.find(it->second);
      if (old != digestsByUncompressed_.end()) {
        old->second.erase(anyDigest);
        // An empty set must not stay behind: uncompressedDigestLocked takes the mere presence of a
        // key as proof that the digest is uncompressed. If gz moves from raw1 to raw2 and was
        // raw1's last blob, raw1 becomes unknown again.
        if (old->second.empty()) digestsByUncompressed_.erase(old);
      }
    }
    // Has to follow the clean-up above, which still reads the old value through the iterator.
    uncompressedDigests_[anyDigest] = uncompressed;
    digestsByUncompressed_[uncompressed].insert(anyDigest);
  }

  void RecordKnownLocation(const types::ImageTransport& transport, const types::BICTransportScope& scope,
                           const Digest& blobDigest, const types::BICLocationReference& location) override {
    std::lock_guard lock(mu_);
    // Keyed by location, so recording the same place again refreshes its time instead of adding a
    // second candidate.
    knownLocations_[locationKey{transport.Name(), scope, blobDigest}][location] =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  void RecordDigestCompressorName(const Digest& blobDigest, std::string_view compressorName) override {
    std::lock_guard lock(mu_);
    auto it = compressors_.find(blobDigest);
    if (it != compressors_.end() && it->second != compressorName)
      log::Warnf("Compressor for blob with digest %s previously recorded as %s, now %s", blobDigest, it->second,
                 compressorName);
    // Unknown is stored as absence: it erases an earlier name, and a first record of it leaves no
    // entry. The warning above is still logged when a known name is lost this way.
    if (compressorName == bic::UnknownCompression) {
      if (it != compressors_.end()) compressors_.erase(it);
      return;
    }
    compressors_[blobDigest] = std::string(compressorName);
  }

  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport& transport,
                                                                 const types::BICTransportScope& scope,
                                                                 const Digest& primaryDigest,
                                                                 bool canSubstitute) override {
    // Passing false admits blobs whose compressor is unknown and leaves out candidates without a
    // location, which the public form, just digest and location, could not mark as such.
    return prioritize::PublicCandidates(candidateLocations(transport, scope, primaryDigest, canSubstitute, false));
  }

  std::vector<bic::BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport& transport,
                                                                 const types::BICTransportScope& scope,
                                                                 const Digest& primaryDigest,
                                                                 bool canSubstitute) override {
    return candidateLocations(transport, scope, primaryDigest, canSubstitute, true);
  }

 private:
  // REQUIRES: mu_ held.
  Digest uncompressedDigestLocked(const Digest& anyDigest) const {
    // An explicit record takes precedence over the inference below.
    if (auto it = uncompressedDigests_.find(anyDigest); it != uncompressedDigests_.end()) return it->second;
    // The digest is known as the uncompressed form of another blob, so it is
    // uncompressed itself.
    if (digestsByUncompressed_.contains(anyDigest)) return anyDigest;
    // Empty means unknown, and makes the gathering code skip substitutes altogether.
    return Digest();
  }

  // Appends the candidates of one digest. v2Output: only digests with a known
  // compressor, and one unknown-location candidate when no location is known.
  // REQUIRES: mu_ held.
  void appendReplacementCandidates(std::vector<CandidateWithTime>& out, const std::string& transport,
                                   const types::BICTransportScope& scope, const Digest& d, bool v2Output) const {
    std::string compressorName(bic::UnknownCompression);
    if (auto it = compressors_.find(d); it != compressors_.end()) compressorName = it->second;
    // Applies even when locations are recorded: the second form does not offer a blob without a
    // compressor name.
    if (compressorName == bic::UnknownCompression && v2Output) return;
    auto locs = knownLocations_.find(locationKey{transport, scope, d});
    if (locs != knownLocations_.end() && !locs->second.empty()) {
      // Locations of one digest differ just in place and time; the later sort puts the most recent
      // first.
      for (const auto& [location, when] : locs->second)
        out.push_back({{.Digest = d, .CompressorName = compressorName, .Location = location}, when});
    } else if (v2Output) {
      out.push_back({{.Digest = d, .CompressorName = compressorName, .UnknownLocation = true}, Time{}});
    }
  }

  std::vector<bic::BICReplacementCandidate2> candidateLocations(const types::ImageTransport& transport,
                                                                const types::BICTransportScope& scope,
                                                                const Digest& primaryDigest, bool canSubstitute,
                                                                bool v2Output) {
    // Held for the whole gathering, so the answer reflects one state of all the maps. std::mutex
    // is not recursive, so the callbacks below must use the private helpers and not public methods
    // such as UncompressedDigest.
    std::lock_guard lock(mu_);
    const std::string name = transport.Name();
    // Nothing here can fail; the lookups only take the shared shape.
    auto r = prioritize::GatherReplacementCandidates(
        primaryDigest, canSubstitute,
        [&](const Digest& d) -> Result<Digest> { return uncompressedDigestLocked(d); },
        [&](const Digest& u) -> Result<std::vector<Digest>> {
          // With gz and zst both recorded as raw, a query for gz that allows substitutes finds
          // {gz, zst} here; the gathering code skips gz, already added, then appends zst and
          // lastly raw.
          auto others = digestsByUncompressed_.find(u);
          if (others == digestsByUncompressed_.end()) return std::vector<Digest>();
          return std::vector<Digest>(others->second.begin(), others->second.end());
        },
        [&](std::vector<CandidateWithTime>& out, const Digest& d) -> Result<> {
          appendReplacementCandidates(out, name, scope, d, v2Output);
          return Ok();
        });
    return r ? std::move(*r) : std::vector<bic::BICReplacementCandidate2>();
  }

  std::mutex mu_;
  // All below are protected by mu_.
  std::map<Digest, Digest> uncompressedDigests_;
  // The inverse of uncompressedDigests_: a blob is in the set of u exactly when its entry there is
  // u, and no set is left empty.
  std::map<Digest, std::set<Digest>> digestsByUncompressed_;
  // The inner map gives the time each location was last recorded, which becomes LastSeen.
  std::map<locationKey, std::map<types::BICLocationReference, Time>> knownLocations_;
  // Never holds UnknownCompression; a missing entry says the same.
  std::map<Digest, std::string> compressors_;
};

}  // namespace

// Each call starts an empty cache that shares nothing with earlier ones, so copies benefit from
// each other's records only by using the same object.
std::shared_ptr<bic::BlobInfoCache2> New() { return std::make_shared<cache>(); }

}  // namespace imgferry::pkg::blobinfocache::memory
