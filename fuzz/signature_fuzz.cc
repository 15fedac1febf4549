// Reads arbitrary bytes as a stored signature and checks that an accepted
// signature is stored again in a form that reads back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/signature/signature.h"

namespace sig = imgferry::internal::signature;

namespace {

// A false condition aborts the process, which the fuzzing engine treats as a crash and keeps the
// input for. Unlike assert, this still works in builds that define NDEBUG.
void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "signature_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

// A pair that is neither two SimpleSigning nor two Sigstore values compares as different, so a new
// signature kind needs a branch here before its round trip can pass.
bool same(const sig::Signature& a, const sig::Signature& b) {
  if (a.FormatID() != b.FormatID()) return false;
  if (auto* x = dynamic_cast<const sig::SimpleSigning*>(&a)) {
    auto* y = dynamic_cast<const sig::SimpleSigning*>(&b);
    return y && x->UntrustedSignature() == y->UntrustedSignature();
  }
  auto* x = dynamic_cast<const sig::Sigstore*>(&a);
  auto* y = dynamic_cast<const sig::Sigstore*>(&b);
  // The Has flags are compared beside the contents, so an absent payload and an empty one count as
  // different.
  return x && y && x->UntrustedMIMEType() == y->UntrustedMIMEType() && x->HasPayload() == y->HasPayload() &&
         x->UntrustedPayload() == y->UntrustedPayload() && x->HasAnnotations() == y->HasAnnotations() &&
         x->UntrustedAnnotations() == y->UntrustedAnnotations();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto s = sig::FromBlob(input);
  // Refusing arbitrary bytes is a normal outcome, not a finding.
  if (!s.ok()) return 0;
  // Must come before the dereference in the next step, since an ok result could still hold a null
  // pointer.
  check(*s != nullptr, "null signature without an error", input);
  auto blob = sig::Blob(**s);
  check(blob.ok(), "an accepted signature cannot be stored", input);
  auto back = sig::FromBlob(*blob);
  check(back.ok(), "a stored signature does not read back", input);
  check(same(**s, **back), "a stored signature reads back differently", input);
  // Storing the reread value must give the same bytes as the first store. The comparison is with
  // blob and not with input, which may be an accepted form that differs from the stored one.
  auto blob2 = sig::Blob(**back);
  check(blob2.ok() && *blob2 == *blob, "storing is not stable", input);
  return 0;
}
