// Test helpers of the OCI transports: copying through the real copy engine
// under an accept-anything policy, parsing image names, and looking at
// directory trees. Compiled into the test binary only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "copy/copy.h"
#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::oci::testing {

// A context that is never cancelled.
const Context& Bg();

// The reference an image name ("transport:reference") parses to; fails the
// test (and returns null) when it does not.
std::shared_ptr<const types::ImageReference> Ref(const std::string& imageName);

// Copies src to dest with the copy engine under an accept-anything policy.
// The blob info cache lives in cacheDir, never in the user's.
Result<std::string> Copy(const types::ImageReference& dest, const types::ImageReference& src,
                         const std::filesystem::path& cacheDir, copy::Options options = {},
                         const types::SystemContext* destSys = nullptr);

// Every regular file beneath dir (relative path -> content).
std::map<std::string, std::string> Tree(const std::filesystem::path& dir);

}  // namespace imgferry::oci::testing
