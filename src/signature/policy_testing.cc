/*
 * Implements the text-based verifier fakes. A keyring is built from the lines of the key blobs,
 * then splits a signature at its bars and hands the parts to the caller's acceptance rules, whose
 * errors it passes on. The sigstore fake decides on the payload alone. The shared keyring counter
 * follows construction and destruction, so a keyring that outlives its check shows up as a count
 * above zero.
 */
#include "signature/policy_testing.h"

#include <sstream>

namespace imgferry::signature::policytest {

int fakeSimpleSigningVerifier::liveKeyrings = 0;

std::string FakeSimpleSignature(std::string_view key, std::string_view digest, std::string_view reference) {
  return std::string(key) + "|" + std::string(digest) + "|" + std::string(reference);
}

namespace {

class fakeKeyring final : public VerificationKeyring {
 public:
  explicit fakeKeyring(std::vector<std::string> keys) : keys_(std::move(keys)) {
    fakeSimpleSigningVerifier::liveKeyrings++;
  }
  ~fakeKeyring() override { fakeSimpleSigningVerifier::liveKeyrings--; }

  std::vector<std::string> ImportedKeyIdentities() const override { return keys_; }

  Result<Signature> VerifyAndExtractSignature(const Context&, std::string_view sig,
                                              const SignatureAcceptanceRules& rules) override {
    size_t a = sig.find('|');
    // A missing first bar carries npos into b, so the single test below covers both missing bars.
    size_t b = a == std::string_view::npos ? a : sig.find('|', a + 1);
    if (b == std::string_view::npos) return Error("not a fake signature", ErrorKind::InvalidSignature);
    // For K1|sha256:aa|example.com/app:1, a is 2 and b is 12, so the digest is the 9 characters
    // from index 3. Further bars would stay in the reference.
    std::string_view key = sig.substr(0, a), digest = sig.substr(a + 1, b - a - 1), ref = sig.substr(b + 1);
    // The first rule that fails ends the check, so the later callbacks are not called.
    RETURN_IF_ERROR(rules.validateKeyIdentity(key));
    RETURN_IF_ERROR(rules.validateSignedDockerManifestDigest(digest));
    RETURN_IF_ERROR(rules.validateSignedDockerReference(ref));
    return Signature{internal::digest::Digest::FromValidated(std::string(digest)), std::string(ref)};
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace

Result<std::unique_ptr<VerificationKeyring>> fakeSimpleSigningVerifier::NewEphemeralKeyring(
    const std::vector<std::string>& keyBlobs) const {
  std::vector<std::string> keys;
  for (const auto& blob : keyBlobs) {
    std::istringstream lines(blob);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) keys.push_back(line);
  }
  return std::unique_ptr<VerificationKeyring>(std::make_unique<fakeKeyring>(std::move(keys)));
}

Result<> fakeSigstoreVerifier::IsSignatureAccepted(const Context&, const prSigstoreSigned&,
                                                   internal::private_::UnparsedImage&,
                                                   const internal::signature::Sigstore& sig) const {
  if (sig.UntrustedPayload() == "accept") return Ok();
  return Error("fake rejection of " + sig.UntrustedPayload(), ErrorKind::PolicyRejected);
}

}  // namespace imgferry::signature::policytest
