// Scope validation by the transports built into the program.

#include <gtest/gtest.h>

#include "signature/policy_config.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::signature {
namespace {

using testutil::ErrorText;

std::string dirScope(const std::string& scope) {
  return R"({"default": [{"type": "reject"}], "transports": {"dir": {")" + scope +
         R"(": [{"type": "insecureAcceptAnything"}]}}})";
}

TEST(PolicyConfigTransports, ScopesAreValidatedByTheirTransport) {
  transports::alltransports::RegisterBuiltins();
  EXPECT_OK(NewPolicyFromBytes(dirScope("/var/images")));
  EXPECT_OK(NewPolicyFromBytes(dirScope("")));
  EXPECT_THAT(NewPolicyFromBytes(dirScope("relative/path")), ErrorText("Unknown key \"relative/path\""));
  EXPECT_THAT(NewPolicyFromBytes(dirScope("/")), ErrorText("Unknown key \"/\""));
  EXPECT_THAT(NewPolicyFromBytes(dirScope("/var/../images")), ErrorText("Unknown key \"/var/../images\""));
  // A stub transport (known by name, not built in) accepts every scope.
  EXPECT_OK(NewPolicyFromBytes(
      R"({"default": [{"type": "reject"}], "transports": {"ostree": {"any thing": [{"type": "reject"}]}}})"));
}

}  // namespace
}  // namespace imgferry::signature
