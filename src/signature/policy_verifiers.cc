/*
 * Keeps the verifiers that policy requirements look up in process-wide atomics, so lookups take no
 * lock. A separate flag tells a simple-signing slot that was never set, which yields the built-in
 * verifier, from one set to null, which yields null.
 */
#include "signature/policy_verifiers.h"

#include <atomic>

namespace imgferry::signature {
namespace {

std::atomic<const SimpleSigningVerifier*> simpleSigningVerifier{nullptr};
// Until something is registered, the built-in verifier applies.
std::atomic<bool> simpleSigningVerifierRegistered{false};
std::atomic<const SigstoreVerifier*> sigstoreVerifier{nullptr};

}  // namespace

void RegisterSimpleSigningVerifier(const SimpleSigningVerifier* verifier) {
  // The pointer is stored before the flag, so a reader that sees the flag also sees the pointer.
  simpleSigningVerifier.store(verifier, std::memory_order_release);
  simpleSigningVerifierRegistered.store(true, std::memory_order_release);
}

void RegisterSigstoreVerifier(const SigstoreVerifier* verifier) {
  sigstoreVerifier.store(verifier, std::memory_order_release);
}

const SimpleSigningVerifier* RegisteredSimpleSigningVerifier() {
  if (!simpleSigningVerifierRegistered.load(std::memory_order_acquire)) return &BuiltinSimpleSigningVerifier();
  return simpleSigningVerifier.load(std::memory_order_acquire);
}

const SigstoreVerifier* RegisteredSigstoreVerifier() { return sigstoreVerifier.load(std::memory_order_acquire); }

}  // namespace imgferry::signature
