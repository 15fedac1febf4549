// Fakes for the trust policy tests: a transport and reference with chosen
// policy identities, an image with chosen manifest and signatures, and
// verifiers whose "signatures" are plain text, so the policy logic is
// tested without cryptography.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "docker/policyconfiguration/policyconfiguration.h"
#include "docker/reference/reference.h"
#include "internal/private/private.h"
#include "internal/signature/signature.h"
#include "signature/policy_verifiers.h"
#include "types/types.h"

namespace imgferry::signature::policytest {

class fakeTransport final : public types::ImageTransport {
 public:
  // validScope null: every scope is valid.
  explicit fakeTransport(std::string name, std::function<bool(std::string_view)> validScope = nullptr)
      : name_(std::move(name)), validScope_(std::move(validScope)) {}
  std::string Name() const override { return name_; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not supported by the fake transport");
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    if (validScope_ && !validScope_(scope)) return Error("invalid scope " + std::string(scope));
    return Ok();
  }

 private:
  std::string name_;
  std::function<bool(std::string_view)> validScope_;
};

class fakeReference final : public types::ImageReference {
 public:
  fakeReference(const types::ImageTransport& transport, std::string within,
                std::shared_ptr<const docker::reference::Named> dockerRef, std::string identity,
                std::vector<std::string> namespaces)
      : transport_(transport),
        within_(std::move(within)),
        dockerRef_(std::move(dockerRef)),
        identity_(std::move(identity)),
        namespaces_(std::move(namespaces)) {}

  // A registry-style reference of the given transport, with the identity and
  // namespaces registry references have. name is parsed as a user types it.
  static std::shared_ptr<const fakeReference> Docker(const types::ImageTransport& transport, std::string_view name) {
    auto parsed = docker::reference::ParseNormalizedNamed(name);
    EXPECT_TRUE(parsed.has_value()) << name;
    auto named = docker::reference::TagNameOnly(*parsed);
    auto identity = docker::policyconfiguration::DockerReferenceIdentity(*named);
    EXPECT_TRUE(identity.has_value()) << name;
    return std::make_shared<fakeReference>(transport, "//" + docker::reference::FamiliarString(*named), named,
                                           identity.value_or(""),
                                           docker::policyconfiguration::DockerReferenceNamespaces(*named));
  }

  const types::ImageTransport& Transport() const override { return transport_; }
  std::string StringWithinTransport() const override { return within_; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return dockerRef_; }
  std::string PolicyConfigurationIdentity() const override { return identity_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return namespaces_; }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context&, const types::SystemContext*) const override {
    return Error("not supported");
  }
  Result<std::unique_ptr<internal::private_::ImageSource>> NewImageSource(const Context&,
                                                                          const types::SystemContext*) const override {
    return Error("not supported");
  }
  Result<std::unique_ptr<internal::private_::ImageDestination>> NewImageDestination(
      const Context&, const types::SystemContext*) const override {
    return Error("not supported");
  }
  Result<> DeleteImage(const Context&, const types::SystemContext*) const override { return Error("not supported"); }
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

 private:
  const types::ImageTransport& transport_;
  std::string within_;
  std::shared_ptr<const docker::reference::Named> dockerRef_;
  std::string identity_;
  std::vector<std::string> namespaces_;
};

// An image with a fixed manifest and signature list; counts how often the
// signatures were asked for.
class fakeImage final : public internal::private_::UnparsedImage {
 public:
  explicit fakeImage(std::shared_ptr<const types::ImageReference> ref, std::string manifest = "{}",
                     internal::private_::SignatureList sigs = {})
      : ref_(std::move(ref)), manifest_(std::move(manifest)), sigs_(std::move(sigs)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<types::RawManifest> Manifest(const Context&) override {
    return types::RawManifest{manifest_, "application/vnd.oci.image.manifest.v1+json"};
  }
  Result<std::vector<std::string>> Signatures(const Context&) override {
    signatureFetches++;
    if (fetchError) return *fetchError;
    std::vector<std::string> out;
    for (const auto& s : sigs_)
      if (auto* simple = dynamic_cast<const internal::signature::SimpleSigning*>(s.get()))
        out.push_back(simple->UntrustedSignature());
    return out;
  }
  Result<internal::private_::SignatureList> UntrustedSignatures(const Context&) override {
    signatureFetches++;
    if (fetchError) return *fetchError;
    return sigs_;
  }

  int signatureFetches = 0;
  std::optional<Error> fetchError;

 private:
  std::shared_ptr<const types::ImageReference> ref_;
  std::string manifest_;
  internal::private_::SignatureList sigs_;
};

// Simple-signing "signatures" are the text key|digest|reference; a key blob
// holds one key fingerprint per line (an empty blob imports nothing).
std::string FakeSimpleSignature(std::string_view key, std::string_view digest, std::string_view reference);

class fakeSimpleSigningVerifier final : public SimpleSigningVerifier {
 public:
  Result<std::unique_ptr<VerificationKeyring>> NewEphemeralKeyring(
      const std::vector<std::string>& keyBlobs) const override;
  // Number of keyrings alive (each must be closed after its check).
  static int liveKeyrings;
};

// Sigstore "signatures" whose payload is "accept" are accepted; others are
// rejected with "fake rejection of <payload>".
class fakeSigstoreVerifier final : public SigstoreVerifier {
 public:
  Result<> IsSignatureAccepted(const Context& ctx, const prSigstoreSigned& requirement,
                               internal::private_::UnparsedImage& image,
                               const internal::signature::Sigstore& sig) const override;
};

// Registers verifiers (null: none) for the life of the object, then
// restores the ones registered before.
class scopedVerifiers {
 public:
  scopedVerifiers(const SimpleSigningVerifier* simple, const SigstoreVerifier* sigstore)
      : oldSimple_(RegisteredSimpleSigningVerifier()), oldSigstore_(RegisteredSigstoreVerifier()) {
    RegisterSimpleSigningVerifier(simple);
    RegisterSigstoreVerifier(sigstore);
  }
  ~scopedVerifiers() {
    RegisterSimpleSigningVerifier(oldSimple_);
    RegisterSigstoreVerifier(oldSigstore_);
  }

 private:
  const SimpleSigningVerifier* oldSimple_;
  const SigstoreVerifier* oldSigstore_;
};

}  // namespace imgferry::signature::policytest
