// An in-memory transport for tests: images live in a Store shared by the
// transport's references, sources and destinations, so a test can write an
// image through one interface and look at it (or read it back) through
// another. Header only; nothing here goes into the library.
//
// The transport comes in two flavours, chosen when it is built:
//   - Flavour::Public: sources and destinations implement only the public
//     operations of types/ (PublicSource, PublicDestination); the reference
//     lifts them with FromPublic, as a transport written against the public
//     interface would.
//   - Flavour::Private: sources and destinations implement the private
//     interface from the building blocks (PrivateSource, PrivateDestination),
//     as a newer transport would. They store signatures of any format.
//
// A destination stages everything and publishes the image on Commit, so data
// of a destination closed without Commit is gone. Every operation counts its
// calls in the store (Store::Calls), so tests can see whether an adapter
// reached the implementation. All store access is locked; blob operations are
// safe from several threads.
//
// Typical use:
//   auto store = std::make_shared<faketransport::Store>();
//   faketransport::Transport t("fake", store, faketransport::Flavour::Public);
//   auto ref = t.ParseReference("img");   // names an image in the store
//
// For tests of image names, Registered() gives a "fake" transport (private
// flavour, its own store) registered once in transports::Default().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/imagedestination.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/imagesource.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/io/io.h"
#include "internal/private/private.h"
#include "transports/transports.h"
#include "types/types.h"

namespace imgferry::internal::faketransport {

// One stored image.
struct Image {
  types::RawManifest Manifest;  // the top-level manifest
  std::map<digest::Digest, types::RawManifest> Instances;
  std::map<digest::Digest, std::string> Blobs;
  // Signatures by instance; the key std::nullopt is the top level.
  std::map<std::optional<digest::Digest>, private_::SignatureList> Signatures;
};

class Store {
 public:
  // Images by name, as published by Commit or put there by a test.
  std::map<std::string, Image> Images;
  // Calls per operation name ("PutBlob", "TryReusingBlob", ...).
  std::map<std::string, int> Calls;
  // Reuse answers for TryReusingBlob / TryReusingBlobWithOptions: when the
  // asked digest is a key, the value stands in for it (another compression of
  // the same data, say). Otherwise a blob is reused when the image has it.
  std::map<digest::Digest, private_::ReusedBlob> Substitutes;
  // Property values of destinations.
  imagedestination::impl::Properties DestinationProperties{.HasThreadSafePutBlob = true};
  // Streams that sources hand out instead of the stored bytes, by digest:
  // slow, endless or failing ones. Called with GetBlob's context, without
  // the store's lock, possibly on several threads at once.
  std::map<digest::Digest, std::function<types::BlobStream(const Context&)>> BlobStreams;
  // When set, private destinations cannot store signatures and say so with
  // this text.
  std::optional<std::string> SignaturesUnsupported;

  void Count(const std::string& op) {
    std::lock_guard lock(mu);
    Calls[op]++;
  }
  int CallsOf(const std::string& op) {
    std::lock_guard lock(mu);
    auto it = Calls.find(op);
    return it == Calls.end() ? 0 : it->second;
  }

  std::mutex mu;  // Protects everything above.
};

enum class Flavour { Public, Private };

class Transport;

class Reference final : public types::ImageReference {
 public:
  Reference(const class Transport& transport, std::string name) : transport_(transport), name_(std::move(name)) {}

  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override { return name_; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return name_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context&, const types::SystemContext*) const override {
    return Error("image views are not available in the fake transport", ErrorKind::Unsupported);
  }
  Result<std::unique_ptr<private_::ImageSource>> NewImageSource(const Context& ctx,
                                                                const types::SystemContext* sys) const override;
  Result<std::unique_ptr<private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // Images are staged until Commit, so no copy overwrites what it reads.
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

  const std::string& name() const { return name_; }
  std::shared_ptr<Store> store() const;

 private:
  const class Transport& transport_;
  std::string name_;
};

class Transport final : public types::ImageTransport {
 public:
  Transport(std::string name, std::shared_ptr<Store> store, Flavour flavour)
      : name_(std::move(name)), store_(std::move(store)), flavour_(flavour) {}

  std::string Name() const override { return name_; }
  // Any non-empty text names an image in the store.
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override {
    if (reference.empty()) return Error("fake image name is empty", ErrorKind::InvalidReference);
    return std::shared_ptr<const types::ImageReference>(std::make_shared<Reference>(*this, std::string(reference)));
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    if (scope.empty()) return Error("fake policy scope is empty", ErrorKind::InvalidArgument);
    return Ok();
  }

  const std::shared_ptr<Store>& store() const { return store_; }
  Flavour flavour() const { return flavour_; }

 private:
  std::string name_;
  std::shared_ptr<Store> store_;
  Flavour flavour_;
};

inline const types::ImageTransport& Reference::Transport() const { return transport_; }
inline std::shared_ptr<Store> Reference::store() const { return transport_.store(); }

namespace detail {

inline Result<types::RawManifest> getManifest(Store& store, const std::string& name,
                                              const std::optional<digest::Digest>& instance) {
  std::lock_guard lock(store.mu);
  auto it = store.Images.find(name);
  if (it == store.Images.end()) return Error("fake image " + name + " not found", ErrorKind::ImageNotFound);
  if (!instance) return it->second.Manifest;
  auto inst = it->second.Instances.find(*instance);
  if (inst == it->second.Instances.end())
    return Error("fake instance " + instance->String() + " not found", ErrorKind::NotFound);
  return inst->second;
}

inline Result<types::BlobStream> getBlob(const Context& ctx, Store& store, const std::string& name,
                                         const types::BlobInfo& info) {
  std::unique_lock lock(store.mu);
  if (auto s = store.BlobStreams.find(info.Digest); s != store.BlobStreams.end()) {
    auto make = s->second;
    lock.unlock();
    return make(ctx);
  }
  auto it = store.Images.find(name);
  if (it == store.Images.end()) return Error("fake image " + name + " not found", ErrorKind::ImageNotFound);
  auto blob = it->second.Blobs.find(info.Digest);
  if (blob == it->second.Blobs.end())
    return Error("fake blob " + info.Digest.String() + " not found", ErrorKind::NotFound);
  return types::BlobStream{std::make_unique<io::StringReader>(blob->second), int64_t(blob->second.size())};
}

inline Result<private_::SignatureList> getSignatures(Store& store, const std::string& name,
                                                     const std::optional<digest::Digest>& instance) {
  std::lock_guard lock(store.mu);
  auto it = store.Images.find(name);
  if (it == store.Images.end()) return Error("fake image " + name + " not found", ErrorKind::ImageNotFound);
  auto sigs = it->second.Signatures.find(instance);
  if (sigs == it->second.Signatures.end()) return private_::SignatureList{};
  return sigs->second;
}

// Reads a whole blob (test blobs are small), checking a given digest.
inline Result<std::pair<digest::Digest, std::string>> readBlob(io::Reader& stream, const types::BlobInfo& input) {
  ASSIGN_OR_RETURN(std::string data, io::ReadAll(stream, 64 << 20));
  digest::Digest d = digest::Digest::FromBytes(data);
  if (!input.Digest.empty() && input.Digest != d)
    return Error("fake blob digest mismatch: expected " + input.Digest.String() + ", got " + d.String(),
                 ErrorKind::DigestMismatch);
  if (input.Size >= 0 && input.Size != int64_t(data.size()))
    return Error("fake blob size mismatch", ErrorKind::SizeMismatch);
  return std::make_pair(std::move(d), std::move(data));
}

// The staged image of a destination, published on Commit.
struct staging {
  std::shared_ptr<Store> store;
  std::string name;
  Image image;

  // Blobs already in the published image count as present.
  std::optional<private_::ReusedBlob> reuse(const types::BlobInfo& info, bool canSubstitute) {
    std::lock_guard lock(store->mu);
    if (canSubstitute)
      if (auto s = store->Substitutes.find(info.Digest); s != store->Substitutes.end()) return s->second;
    auto has = [&](const Image& img) -> std::optional<private_::ReusedBlob> {
      if (auto b = img.Blobs.find(info.Digest); b != img.Blobs.end())
        return private_::ReusedBlob{.Digest = info.Digest, .Size = int64_t(b->second.size())};
      return std::nullopt;
    };
    if (auto r = has(image)) return r;
    if (auto it = store->Images.find(name); it != store->Images.end()) return has(it->second);
    return std::nullopt;
  }
  void addBlob(digest::Digest d, std::string data) {
    std::lock_guard lock(store->mu);
    image.Blobs[std::move(d)] = std::move(data);
  }
  Result<> putManifest(std::string_view manifest, const std::optional<digest::Digest>& instance) {
    std::lock_guard lock(store->mu);
    const auto& accepted = store->DestinationProperties.SupportedManifestMIMETypes;
    // Tests that restrict the types mark the refused manifests with this text.
    if (!accepted.empty() && manifest.find("\"rejected-by-fake\"") != std::string_view::npos)
      return types::ManifestTypeRejectedError(Error("fake destination refuses this manifest type"));
    types::RawManifest m{std::string(manifest), ""};
    if (instance)
      image.Instances[*instance] = std::move(m);
    else
      image.Manifest = std::move(m);
    return Ok();
  }
  void putSignatures(private_::SignatureList sigs, const std::optional<digest::Digest>& instance) {
    std::lock_guard lock(store->mu);
    image.Signatures[instance] = std::move(sigs);
  }
  void commit() {
    std::lock_guard lock(store->mu);
    store->Images[name] = image;
  }
};

}  // namespace detail

// A source with only the public operations.
class PublicSource final : public types::ImageSource {
 public:
  explicit PublicSource(std::shared_ptr<const faketransport::Reference> ref) : ref_(std::move(ref)), store_(ref_->store()) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    store_->Count("Close");
    return Ok();
  }
  Result<types::RawManifest> GetManifest(const Context&, const std::optional<digest::Digest>& instance) override {
    store_->Count("GetManifest");
    return detail::getManifest(*store_, ref_->name(), instance);
  }
  bool HasThreadSafeGetBlob() const override { return true; }
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info, types::BlobInfoCache&) override {
    store_->Count("GetBlob");
    return detail::getBlob(ctx, *store_, ref_->name(), info);
  }
  // Only simple-signing signatures have a public form; others are skipped.
  Result<std::vector<std::string>> GetSignatures(const Context&,
                                                 const std::optional<digest::Digest>& instance) override {
    store_->Count("GetSignatures");
    ASSIGN_OR_RETURN(private_::SignatureList sigs, detail::getSignatures(*store_, ref_->name(), instance));
    std::vector<std::string> out;
    for (const auto& s : sigs)
      if (auto* simple = dynamic_cast<const signature::SimpleSigning*>(s.get()))
        out.push_back(simple->UntrustedSignature());
    return out;
  }
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(const Context&,
                                                                        const std::optional<digest::Digest>&) override {
    store_->Count("LayerInfosForCopy");
    return std::optional<std::vector<types::BlobInfo>>();
  }

 private:
  std::shared_ptr<const faketransport::Reference> ref_;
  std::shared_ptr<Store> store_;
};

// A source built from the building blocks, as a newer transport writes one.
class PrivateSource final : public imagesource::impl::Compat,
                            public imagesource::impl::PropertyMethods,
                            public imagesource::impl::DoesNotAffectLayerInfosForCopy,
                            public imagesource::stubs::NoGetBlobAt {
 public:
  explicit PrivateSource(std::shared_ptr<const faketransport::Reference> ref)
      : imagesource::impl::PropertyMethods({.HasThreadSafeGetBlob = true}),
        imagesource::stubs::NoGetBlobAt(*ref),
        ref_(std::move(ref)),
        store_(ref_->store()) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    store_->Count("Close");
    return Ok();
  }
  Result<types::RawManifest> GetManifest(const Context&, const std::optional<digest::Digest>& instance) override {
    store_->Count("GetManifest");
    return detail::getManifest(*store_, ref_->name(), instance);
  }
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info, types::BlobInfoCache&) override {
    store_->Count("GetBlob");
    return detail::getBlob(ctx, *store_, ref_->name(), info);
  }
  Result<private_::SignatureList> GetSignaturesWithFormat(const Context&,
                                                          const std::optional<digest::Digest>& instance) override {
    store_->Count("GetSignaturesWithFormat");
    return detail::getSignatures(*store_, ref_->name(), instance);
  }

 private:
  std::shared_ptr<const faketransport::Reference> ref_;
  std::shared_ptr<Store> store_;
};
static_assert(!std::is_abstract_v<PrivateSource>);

// A destination with only the public operations; it stores simple-signing
// signatures only.
class PublicDestination final : public types::ImageDestination {
 public:
  explicit PublicDestination(std::shared_ptr<const faketransport::Reference> ref)
      : ref_(std::move(ref)), staging_{ref_->store(), ref_->name(), {}} {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    store().Count("Close");
    return Ok();
  }
  std::vector<std::string> SupportedManifestMIMETypes() const override {
    return store().DestinationProperties.SupportedManifestMIMETypes;
  }
  Result<> SupportsSignatures(const Context&) override { return Ok(); }
  types::LayerCompression DesiredLayerCompression() const override {
    return store().DestinationProperties.DesiredLayerCompression;
  }
  bool AcceptsForeignLayerURLs() const override { return store().DestinationProperties.AcceptsForeignLayerURLs; }
  bool MustMatchRuntimeOS() const override { return store().DestinationProperties.MustMatchRuntimeOS; }
  bool IgnoresEmbeddedDockerReference() const override {
    return store().DestinationProperties.IgnoresEmbeddedDockerReference;
  }
  bool HasThreadSafePutBlob() const override { return store().DestinationProperties.HasThreadSafePutBlob; }

  Result<types::BlobInfo> PutBlob(const Context&, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache& cache, bool isConfig) override {
    store().Count(isConfig ? "PutBlob(config)" : "PutBlob");
    LastPutBlobCache = &cache;
    ASSIGN_OR_RETURN(auto blob, detail::readBlob(stream, inputInfo));
    types::BlobInfo out{.Digest = blob.first, .Size = int64_t(blob.second.size()), .MediaType = "stored/by-fake"};
    staging_.addBlob(blob.first, std::move(blob.second));
    return out;
  }
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context&, const types::BlobInfo& info,
                                                        types::BlobInfoCache& cache, bool canSubstitute) override {
    store().Count("TryReusingBlob");
    LastTryReusingBlobCache = &cache;
    auto r = staging_.reuse(info, canSubstitute);
    if (!r) return std::optional<types::BlobInfo>();
    return std::optional<types::BlobInfo>(types::BlobInfo{.Digest = r->Digest,
                                                          .Size = r->Size,
                                                          .CompressionOperation = r->CompressionOperation,
                                                          .CompressionAlgorithm = r->CompressionAlgorithm});
  }
  Result<> PutManifest(const Context&, std::string_view manifest,
                       const std::optional<digest::Digest>& instance) override {
    store().Count("PutManifest");
    return staging_.putManifest(manifest, instance);
  }
  Result<> PutSignatures(const Context&, const std::vector<std::string>& signatures,
                         const std::optional<digest::Digest>& instance) override {
    store().Count("PutSignatures");
    private_::SignatureList sigs;
    for (const auto& s : signatures) sigs.push_back(signature::SimpleSigningFromBlob(s));
    staging_.putSignatures(std::move(sigs), instance);
    return Ok();
  }
  Result<> Commit(const Context&, types::UnparsedImage&) override {
    store().Count("Commit");
    staging_.commit();
    return Ok();
  }

  // The cache objects the last calls received, for adapter tests.
  types::BlobInfoCache* LastPutBlobCache = nullptr;
  types::BlobInfoCache* LastTryReusingBlobCache = nullptr;

 private:
  Store& store() const { return *staging_.store; }
  std::shared_ptr<const faketransport::Reference> ref_;
  detail::staging staging_;
};

// A destination built from the building blocks; it stores signatures of any
// format.
class PrivateDestination final : public imagedestination::impl::Compat,
                                 public imagedestination::impl::PropertyMethods,
                                 public imagedestination::stubs::NoPutBlobPartial,
                                 public imagedestination::stubs::AlwaysSupportsSignatures {
 public:
  explicit PrivateDestination(std::shared_ptr<const faketransport::Reference> ref)
      : imagedestination::impl::PropertyMethods(ref->store()->DestinationProperties),
        imagedestination::stubs::NoPutBlobPartial(*ref),
        ref_(std::move(ref)),
        staging_{ref_->store(), ref_->name(), {}} {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override {
    store().Count("Close");
    return Ok();
  }
  Result<private_::UploadedBlob> PutBlobWithOptions(const Context&, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override {
    store().Count("PutBlobWithOptions");
    {
      // Blob writes may run on several threads at once.
      std::lock_guard lock(store().mu);
      LastPutBlobOptions = options;
    }
    ASSIGN_OR_RETURN(auto blob, detail::readBlob(stream, inputInfo));
    private_::UploadedBlob out{.Digest = blob.first, .Size = int64_t(blob.second.size())};
    staging_.addBlob(blob.first, std::move(blob.second));
    return out;
  }
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context&, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    store().Count("TryReusingBlobWithOptions");
    {
      std::lock_guard lock(store().mu);
      LastTryReusingBlobOptions = options;
    }
    auto r = staging_.reuse(info, options.CanSubstitute);
    if (r && !imagedestination::impl::BlobMatchesRequiredCompression(options, r->CompressionAlgorithm))
      return std::optional<private_::ReusedBlob>();
    return r;
  }
  Result<> PutManifest(const Context&, std::string_view manifest,
                       const std::optional<digest::Digest>& instance) override {
    store().Count("PutManifest");
    return staging_.putManifest(manifest, instance);
  }
  Result<> SupportsSignatures(const Context&) override {
    std::lock_guard lock(store().mu);
    if (store().SignaturesUnsupported) return Error(*store().SignaturesUnsupported, ErrorKind::Unsupported);
    return Ok();
  }
  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<digest::Digest>& instance) override {
    store().Count("PutSignaturesWithFormat");
    if (!signatures.empty()) RETURN_IF_ERROR(SupportsSignatures(ctx));
    staging_.putSignatures(signatures, instance);
    return Ok();
  }
  Result<> Commit(const Context&, types::UnparsedImage&) override {
    store().Count("Commit");
    staging_.commit();
    return Ok();
  }

  // The option records the last calls received, for adapter tests. Written
  // under the store's lock; read them once the calls are done.
  std::optional<private_::PutBlobOptions> LastPutBlobOptions;
  std::optional<private_::TryReusingBlobOptions> LastTryReusingBlobOptions;

 private:
  Store& store() const { return *staging_.store; }
  std::shared_ptr<const faketransport::Reference> ref_;
  detail::staging staging_;
};
static_assert(!std::is_abstract_v<PrivateDestination>);

inline Result<std::unique_ptr<private_::ImageSource>> Reference::NewImageSource(const Context&,
                                                                                const types::SystemContext*) const {
  auto self = std::static_pointer_cast<const Reference>(shared_from_this());
  if (transport_.flavour() == Flavour::Public)
    return imagesource::FromPublic(std::make_unique<PublicSource>(std::move(self)));
  return std::unique_ptr<private_::ImageSource>(std::make_unique<PrivateSource>(std::move(self)));
}

inline Result<std::unique_ptr<private_::ImageDestination>> Reference::NewImageDestination(
    const Context&, const types::SystemContext*) const {
  auto self = std::static_pointer_cast<const Reference>(shared_from_this());
  if (transport_.flavour() == Flavour::Public)
    return imagedestination::FromPublic(std::make_unique<PublicDestination>(std::move(self)));
  return std::unique_ptr<private_::ImageDestination>(std::make_unique<PrivateDestination>(std::move(self)));
}

inline Result<> Reference::DeleteImage(const Context&, const types::SystemContext*) const {
  auto s = store();
  std::lock_guard lock(s->mu);
  if (s->Images.erase(name_) == 0) return Error("fake image " + name_ + " not found", ErrorKind::ImageNotFound);
  return Ok();
}

// A "fake" transport (private flavour, with its own store) registered once in
// transports::Default(), for tests that parse full image names.
inline const Transport& Registered() {
  static const Transport* t = [] {
    auto* fake = new Transport("fake", std::make_shared<Store>(), Flavour::Private);
    transports::Register(*fake);
    return fake;
  }();
  return *t;
}

// A public blob info cache that records nothing and counts calls.
class CountingCache final : public types::BlobInfoCache {
 public:
  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport&,
                                                                 const types::BICTransportScope&,
                                                                 const digest::Digest&, bool) override {
    Calls++;
    return {};
  }
  void RecordDigestUncompressedPair(const digest::Digest&, const digest::Digest&) override { Calls++; }
  void RecordKnownLocation(const types::ImageTransport&, const types::BICTransportScope&, const digest::Digest&,
                           const types::BICLocationReference&) override {
    Calls++;
  }
  digest::Digest UncompressedDigest(const digest::Digest&) override {
    Calls++;
    return {};
  }
  int Calls = 0;
};

}  // namespace imgferry::internal::faketransport
