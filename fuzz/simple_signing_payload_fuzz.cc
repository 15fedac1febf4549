// Reads arbitrary bytes as a simple-signing payload (the JSON inside a
// signature) and checks that an accepted payload is written again in a form
// that reads back to the same claims.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signature/simple.h"

namespace signature = imgferry::signature;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "simple_signing_payload_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = signature::unmarshalUntrustedSignature(input);
  if (!parsed) {
    check(parsed.error().Is(imgferry::ErrorKind::InvalidSignature), "a refusal that is not an invalid signature",
          input);
    return 0;
  }
  auto written = signature::marshalUntrustedSignature(*parsed);
  // Empty claims parse but are never written.
  if (parsed->untrustedDockerManifestDigest.empty() || parsed->untrustedDockerReference.empty()) {
    check(!written.has_value(), "empty claims were written", input);
    return 0;
  }
  check(written.has_value(), "accepted claims cannot be written", input);
  auto back = signature::unmarshalUntrustedSignature(*written);
  check(back.has_value(), "a written payload does not read back", input);
  check(*back == *parsed, "a written payload reads back differently", input);
  return 0;
}
