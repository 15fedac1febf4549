// Pieces shared by the files of the trust policy module; not for other
// modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signature/policy_types.h"

namespace imgferry::signature {

// Checks and builds a signedBy record from its parts, whichever way they
// were gathered. Failures are InvalidPolicyFormatErrors.
Result<std::shared_ptr<const prSignedBy>> newPRSignedBy(std::string keyType, std::string keyPath,
                                                        std::optional<std::vector<std::string>> keyPaths,
                                                        std::optional<std::string> keyData,
                                                        std::shared_ptr<const PolicyReferenceMatch> signedIdentity);

}  // namespace imgferry::signature
