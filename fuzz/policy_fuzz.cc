// Parses arbitrary bytes as a trust policy: a policy file comes from the
// user's or the system's configuration and must never crash the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signature/policy_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto p = imgferry::signature::NewPolicyFromBytes(input);
  if (p.ok() && *p == nullptr) {
    std::fprintf(stderr, "policy_fuzz: null policy without an error\n");
    std::abort();
  }
  (void)imgferry::signature::newPolicyRequirementFromJSON(input);
  (void)imgferry::signature::newPolicyReferenceMatchFromJSON(input);
  return 0;
}
