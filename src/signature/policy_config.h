// Loading the trust policy: its file location, the strict parser of its JSON
// form, and the built-in policy for running without checks.
//
// Every object of the file is read with the strict object reader, so a
// misspelt, repeated or unknown member is an error rather than a silently
// ignored (or silently replaced) requirement.
//
// All functions are thread-safe; the policies they return are immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "signature/policy_types.h"
#include "types/system_context.h"

namespace imgferry::signature {

// The policy file a lookup without an explicit path uses: sys's
// SignaturePolicyPath when set; else ".config/stowbox/policy.json" below the
// home directory when that exists; else "/etc/stowbox/policy.json", below
// sys's RootForImplicitAbsolutePaths when that is set. sys may be null.
std::string defaultPolicyPath(const types::SystemContext* sys);

// Loads the policy from defaultPolicyPath(sys) with NewPolicyFromFile.
Result<std::shared_ptr<const Policy>> DefaultPolicy(const types::SystemContext* sys);

// Reads and parses the file at path. A read error is returned as it is; an
// invalid content as "invalid policy in %q: %w".
Result<std::shared_ptr<const Policy>> NewPolicyFromFile(const std::string& path);

// Parses a policy; every error is an InvalidPolicyFormatError with the
// cause's text.
Result<std::shared_ptr<const Policy>> NewPolicyFromBytes(std::string_view data);

// The policy for running without any checks ("default" holds one
// insecureAcceptAnything requirement). Reads no file.
std::shared_ptr<const Policy> NewInsecureAcceptAnythingPolicy();

// Parses one requirement or one identity matcher from its JSON text (as found
// in a policy file). Errors as for NewPolicyFromBytes, before the
// InvalidPolicyFormatError conversion.
Result<std::shared_ptr<const PolicyRequirement>> newPolicyRequirementFromJSON(std::string_view data);
Result<std::shared_ptr<const PolicyReferenceMatch>> newPolicyReferenceMatchFromJSON(std::string_view data);

}  // namespace imgferry::signature
