// Fakes for the image view tests: an in-memory image source (manifests,
// blobs and signatures held in a record the test fills and inspects) whose
// reference may carry a registry-style name, and a public destination that
// keeps the blobs written to it. Header only; test code.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/digest/digest.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/io/io.h"
#include "internal/private/private.h"
#include "internal/json/json.h"
#include "types/types.h"

namespace imgferry::internal::image::testing {

// What a fake source serves, and what it was asked.
struct FakeImage {
  // Served when no instance digest is asked for.
  types::RawManifest Manifest;
  // Manifests served by instance digest. A digest without an entry gives a NotFound error, not the
  // manifest above.
  std::map<digest::Digest, types::RawManifest> Instances;
  // Nothing checks a key against its bytes, so a test can serve content that does not match its
  // digest.
  std::map<std::string, std::string> Blobs;  // by digest text
  // The key without a digest holds the signatures of the main manifest. A missing key reads as an
  // empty list, not as an error.
  std::map<std::optional<digest::Digest>, private_::SignatureList> Signatures;
  // The answer given whichever instance is asked for; unset by default.
  std::optional<std::vector<types::BlobInfo>> LayerInfosForCopy;
  // The name the reference reports (may be null).
  std::shared_ptr<const docker::reference::Named> DockerReference;
  // If set, Close returns this error, after counting the call.
  std::optional<Error> CloseError;

  // The counters go up before the lookup, so requests that fail are counted too.
  int GetManifestCalls = 0;
  int GetBlobCalls = 0;
  int GetSignaturesCalls = 0;
  int CloseCalls = 0;
  // The instance argument of each LayerInfosForCopy call, in call order.
  std::vector<std::optional<digest::Digest>> LayerInfosForCopyAsked;
};

// Holds no state. It accepts every policy scope and refuses to parse references, so tests
// construct FakeReference directly.
class FakeTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "fake-views"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not used", ErrorKind::Unsupported);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }
  // One shared object that lives until the program ends, because Transport() hands out a plain
  // reference to it.
  static const FakeTransport& Get() {
    static const FakeTransport t;
    return t;
  }
};

// Shares its record with each source opened from it, so a test can change what is served, and read
// the counters, after the source exists. It must be owned by a shared_ptr, because NewImageSource
// calls shared_from_this.
class FakeReference final : public types::ImageReference {
 public:
  explicit FakeReference(std::shared_ptr<FakeImage> image) : image_(std::move(image)) {}

  const types::ImageTransport& Transport() const override { return FakeTransport::Get(); }
  std::string StringWithinTransport() const override { return "img"; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return image_->DockerReference; }
  std::string PolicyConfigurationIdentity() const override { return "img"; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context&, const types::SystemContext*) const override {
    return Error("not used", ErrorKind::Unsupported);
  }
  // Defined below FakeSource, since creating one needs the complete class.
  Result<std::unique_ptr<private_::ImageSource>> NewImageSource(const Context&,
                                                                const types::SystemContext*) const override;
  Result<std::unique_ptr<private_::ImageDestination>> NewImageDestination(const Context&,
                                                                          const types::SystemContext*) const override {
    return Error("not used", ErrorKind::Unsupported);
  }
  Result<> DeleteImage(const Context&, const types::SystemContext*) const override {
    return Error("not used", ErrorKind::Unsupported);
  }
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

  const std::shared_ptr<FakeImage>& image() const { return image_; }

 private:
  std::shared_ptr<FakeImage> image_;
};

// Looks into the shared record on each call and keeps no copy, so a change a test makes there
// takes effect at the next request. The counters are plain integers, which fits the declared lack
// of thread-safe blob reads.
class FakeSource final : public imagesource::impl::Compat,
                         public imagesource::impl::PropertyMethods,
                         public imagesource::stubs::NoGetBlobAt {
 public:
  // The bases are initialised first, so NoGetBlobAt can still use ref before it is moved into
  // ref_. Then image_ is read through ref_, which works only while ref_ is declared before image_.
  explicit FakeSource(std::shared_ptr<const FakeReference> ref)
      : imagesource::impl::PropertyMethods({.HasThreadSafeGetBlob = false}),
        imagesource::stubs::NoGetBlobAt(*ref),
        ref_(std::move(ref)),
        image_(ref_->image()) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  // Changes nothing but the counter: the source still answers after Close, and a second Close
  // shows up as a count of 2.
  Result<> Close() override {
    image_->CloseCalls++;
    if (image_->CloseError) return *image_->CloseError;
    return Ok();
  }
  Result<types::RawManifest> GetManifest(const Context&, const std::optional<digest::Digest>& instance) override {
    image_->GetManifestCalls++;
    if (!instance) return image_->Manifest;
    auto it = image_->Instances.find(*instance);
    if (it == image_->Instances.end())
      return Error("fake manifest " + instance->String() + " not found", ErrorKind::NotFound);
    return it->second;
  }
  Result<types::BlobStream> GetBlob(const Context&, const types::BlobInfo& info, types::BlobInfoCache&) override {
    image_->GetBlobCalls++;
    // Only the digest matters. The size in info is ignored, and the reported size is the real
    // length of the stored bytes.
    auto it = image_->Blobs.find(info.Digest.String());
    if (it == image_->Blobs.end()) return Error("fake blob " + info.Digest.String() + " not found", ErrorKind::NotFound);
    return types::BlobStream{std::make_unique<io::StringReader>(it->second), int64_t(it->second.size())};
  }
  Result<private_::SignatureList> GetSignaturesWithFormat(const Context&,
                                                          const std::optional<digest::Digest>& instance) override {
    image_->GetSignaturesCalls++;
    // The optional itself is the key, so a call without an instance finds the entry stored without
    // a digest.
    auto it = image_->Signatures.find(instance);
    if (it == image_->Signatures.end()) return private_::SignatureList{};
    return it->second;
  }
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(
      const Context&, const std::optional<digest::Digest>& instance) override {
    image_->LayerInfosForCopyAsked.push_back(instance);
    return image_->LayerInfosForCopy;
  }

 private:
  std::shared_ptr<const FakeReference> ref_;
  std::shared_ptr<FakeImage> image_;
};
// Stops the build here if an interface method is left without an implementation.
static_assert(!std::is_abstract_v<FakeSource>);

// The cast back is sound because the object is a FakeReference by definition. Passing the shared
// pointer on lets the source keep the reference, and with it the record, alive.
inline Result<std::unique_ptr<private_::ImageSource>> FakeReference::NewImageSource(const Context&,
                                                                                    const types::SystemContext*) const {
  return std::unique_ptr<private_::ImageSource>(
      std::make_unique<FakeSource>(std::static_pointer_cast<const FakeReference>(shared_from_this())));
}

// A destination with only the public operations that keeps the blobs
// written to it. Its reference reports DockerReference.
class FakeDestination final : public types::ImageDestination {
 public:
  // The reference gets an empty record of its own, used only to hold the name. The name may be
  // null, as for a destination that is not a registry.
  explicit FakeDestination(std::shared_ptr<const docker::reference::Named> name)
      : ref_(std::make_shared<FakeReference>(std::make_shared<FakeImage>())) {
    ref_->image()->DockerReference = std::move(name);
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<> Close() override { return Ok(); }
  std::vector<std::string> SupportedManifestMIMETypes() const override { return {}; }
  Result<> SupportsSignatures(const Context&) override { return Ok(); }
  types::LayerCompression DesiredLayerCompression() const override { return types::KeepCompression; }
  bool AcceptsForeignLayerURLs() const override { return false; }
  bool MustMatchRuntimeOS() const override { return false; }
  bool IgnoresEmbeddedDockerReference() const override { return false; }
  bool HasThreadSafePutBlob() const override { return false; }
  // Notes the call and its arguments first, so a test sees them even when PutBlobError makes the
  // call fail; in that case the stream is not read and nothing is stored. Otherwise the bytes are
  // hashed here, and the digest in inputInfo is recorded but not compared.
  Result<types::BlobInfo> PutBlob(const Context&, io::Reader& stream, const types::BlobInfo& inputInfo,
                                  types::BlobInfoCache&, bool isConfig) override {
    PutBlobCalls++;
    PutBlobInputs.push_back(inputInfo);
    LastIsConfig = isConfig;
    if (PutBlobError) return *PutBlobError;
    ASSIGN_OR_RETURN(std::string data, io::ReadAll(stream, 1 << 20));
    digest::Digest d = digest::Digest::FromBytes(data);
    Blobs[d.String()] = data;
    // Replaces only the digest in the answer; the blob is already stored under its real one. This
    // lets a test reach the digest check after the empty layer upload in convertToManifestSchema1.
    if (ReportedDigest) d = *ReportedDigest;
    return types::BlobInfo{.Digest = d, .Size = int64_t(data.size())};
  }
  // Finds nothing to reuse, whatever blob is asked for.
  Result<std::optional<types::BlobInfo>> TryReusingBlob(const Context&, const types::BlobInfo&, types::BlobInfoCache&,
                                                        bool) override {
    return std::optional<types::BlobInfo>();
  }
  Result<> PutManifest(const Context&, std::string_view, const std::optional<digest::Digest>&) override { return Ok(); }
  Result<> PutSignatures(const Context&, const std::vector<std::string>&,
                         const std::optional<digest::Digest>&) override {
    return Ok();
  }
  Result<> Commit(const Context&, types::UnparsedImage&) override { return Ok(); }

  // Includes the calls that fail with PutBlobError.
  int PutBlobCalls = 0;
  // Starts as true, so a test can tell a call that passed false, as the empty layer upload does,
  // from no call at all.
  bool LastIsConfig = true;
  std::vector<types::BlobInfo> PutBlobInputs;
  // Keyed by the text of the digest computed from the bytes.
  std::map<std::string, std::string> Blobs;
  // Stays set until the test clears it, so each upload fails, not just the next.
  std::optional<Error> PutBlobError;
  // A digest to report instead of the real one.
  std::optional<digest::Digest> ReportedDigest;

 private:
  std::shared_ptr<FakeReference> ref_;
};

// --- Documents ---

struct Layer {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};

// A layer descriptor whose digest is that of the text seed.
inline Layer LayerOf(std::string_view mediaType, std::string_view seed, int64_t size = 100) {
  // The size is not the length of seed; it is 100 unless given. Equal seeds give equal digests,
  // which lets a test name the same layer again.
  return Layer{std::string(mediaType), digest::Digest::FromBytes(seed).String(), size};
}

// A schema 2 manifest over the configuration config and layers.
inline std::string Schema2Manifest(const std::string& config, const std::vector<Layer>& layers,
                                   std::string_view configMediaType = "application/vnd.docker.container.image.v1+json") {
  json::Value m = json::Value::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = "application/vnd.docker.distribution.manifest.v2+json";
  // Digest and size are computed from config, so the descriptor matches if the test serves the
  // same bytes as the blob.
  m["config"] = {{"mediaType", configMediaType}, {"size", config.size()},
                 {"digest", digest::Digest::FromBytes(config).String()}};
  m["layers"] = json::Value::array();
  for (const auto& l : layers) m["layers"].push_back({{"mediaType", l.MediaType}, {"size", l.Size}, {"digest", l.Digest}});
  return json::Marshal(m);
}

// An OCI manifest over the configuration config and layers.
inline std::string OCIManifest(const std::string& config, const std::vector<Layer>& layers,
                               std::string_view configMediaType = "application/vnd.oci.image.config.v1+json",
                               std::string_view artifactType = "") {
  json::Value m = json::Value::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  // Left out entirely when empty, instead of being written as an empty string.
  if (!artifactType.empty()) m["artifactType"] = artifactType;
  m["config"] = {{"mediaType", configMediaType}, {"digest", digest::Digest::FromBytes(config).String()},
                 {"size", config.size()}};
  m["layers"] = json::Value::array();
  for (const auto& l : layers) m["layers"].push_back({{"mediaType", l.MediaType}, {"digest", l.Digest}, {"size", l.Size}});
  return json::Marshal(m);
}

// One history step of a schema 2 configuration.
struct Step {
  std::string CreatedBy;
  // Marks the step as empty_layer and leaves out its diff ID.
  bool Empty = false;
};

// A schema 2 image configuration with the given history (oldest first) and
// one diff ID per non-empty step.
inline std::string Schema2Config(const std::vector<Step>& steps) {
  json::Value c = json::Value::object();
  c["architecture"] = "amd64";
  c["config"] = {{"Env", json::Value::array({"PATH=/usr/bin"})}, {"Cmd", json::Value::array({"/bin/sh"})}, {"Labels", {{"a", "b"}}}};
  // This member and docker_version have no place in an OCI configuration, so conversion to OCI
  // drops them. Conversion to schema 1 keeps them in the newest entry, where only rootfs and
  // history are removed.
  c["container"] = "abc";
  c["created"] = "2020-01-02T03:04:05.5Z";
  c["docker_version"] = "20.10.1";
  c["os"] = "linux";
  json::Value history = json::Value::array();
  json::Value diffIDs = json::Value::array();
  // Counts all steps, empty ones too, so the diff ID seeds can have gaps: full, empty, full gives
  // diff0 and diff2.
  int n = 0;
  for (const auto& s : steps) {
    // The day is 1 + n % 8, which keeps it to one digit after the fixed 0. Step 0 gets day 01,
    // step 7 day 08, and step 8 day 01 again, so times stop rising after eight steps.
    json::Value h = {{"created", "2020-01-0" + std::to_string(1 + n % 8) + "T00:00:00Z"}, {"created_by", s.CreatedBy}};
    if (s.Empty) h["empty_layer"] = true;
    else diffIDs.push_back(digest::Digest::FromBytes("diff" + std::to_string(n)).String());
    history.push_back(h);
    n++;
  }
  c["history"] = history;
  c["rootfs"] = {{"type", "layers"}, {"diff_ids", diffIDs}};
  return json::Marshal(c);
}

// A schema 1 history entry, oldest first.
struct V1Entry {
  // Two entries with the same seed share one blobSum, as entries for the shared empty layer do.
  std::string BlobSeed;  // the layer's digest is that of this text
  bool ThrowAway = false;
  // Becomes the third element of the Cmd list, after /bin/sh and -c.
  std::string CreatedBy;
};

// An unsigned schema 1 manifest for name:tag with a consistent ID chain.
inline std::string Schema1Manifest(const std::vector<V1Entry>& entries, std::string_view name = "library/busybox",
                                   std::string_view tag = "latest") {
  std::vector<json::Value> fsLayers, history;  // oldest first, reversed below
  std::string parent;
  // Builds the chain from the oldest entry, because each one needs the ID of the one before it.
  // The IDs are hashes of v1id0, v1id1 and so on, so they do not depend on the blobs and differ
  // from those the schema 2 conversion would compute.
  for (size_t i = 0; i < entries.size(); i++) {
    std::string id(digest::Digest::FromBytes("v1id" + std::to_string(i)).Encoded());
    json::Value v = json::Value::object();
    v["id"] = id;
    // The oldest entry has no parent member.
    if (!parent.empty()) v["parent"] = parent;
    v["created"] = "2019-05-0" + std::to_string(1 + i % 8) + "T10:00:00Z";
    v["container_config"] = {{"Cmd", json::Value::array({"/bin/sh", "-c", entries[i].CreatedBy})}};
    if (entries[i].ThrowAway) v["throwaway"] = true;
    // Only the newest entry carries the image configuration, as schema 1 expects.
    if (i + 1 == entries.size()) {
      v["architecture"] = "amd64";
      v["os"] = "linux";
      v["docker_version"] = "18.09.7";
      v["config"] = {{"Env", json::Value::array({"A=1"})}, {"Cmd", json::Value::array({"sh"})}};
    }
    fsLayers.push_back({{"blobSum", digest::Digest::FromBytes(entries[i].BlobSeed).String()}});
    history.push_back({{"v1Compatibility", json::Marshal(v)}});
    parent = id;
  }
  json::Value m = json::Value::object();
  m["name"] = name;
  m["tag"] = tag;
  m["architecture"] = "amd64";
  m["fsLayers"] = json::Value::array();
  m["history"] = json::Value::array();
  // Writes both lists newest first, in step with each other. The test comes before the decrement,
  // so three entries give i = 2, 1, 0, and no entries leave both arrays empty without the unsigned
  // index being used.
  for (size_t i = entries.size(); i-- > 0;) {
    m["fsLayers"].push_back(fsLayers[i]);
    m["history"].push_back(history[i]);
  }
  m["schemaVersion"] = 1;
  return json::Marshal(m);
}

}  // namespace imgferry::internal::image::testing
