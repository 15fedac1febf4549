#include "signature/policy_verifiers.h"

#include <atomic>

namespace imgferry::signature {
namespace {

std::atomic<const SimpleSigningVerifier*> simpleSigningVerifier{nullptr};
std::atomic<const SigstoreVerifier*> sigstoreVerifier{nullptr};

}  // namespace

void RegisterSimpleSigningVerifier(const SimpleSigningVerifier* verifier) {
  simpleSigningVerifier.store(verifier, std::memory_order_release);
}

void RegisterSigstoreVerifier(const SigstoreVerifier* verifier) {
  sigstoreVerifier.store(verifier, std::memory_order_release);
}

const SimpleSigningVerifier* RegisteredSimpleSigningVerifier() {
  return simpleSigningVerifier.load(std::memory_order_acquire);
}

const SigstoreVerifier* RegisteredSigstoreVerifier() { return sigstoreVerifier.load(std::memory_order_acquire); }

}  // namespace imgferry::signature
