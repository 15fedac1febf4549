// What the OCI layout and OCI archive transports share about names: the
// "PATH[:IMAGE]" split, the image-name rule of the reference-name
// annotation, path and policy-scope checks, and policy namespaces.
//
// Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::oci::internal {

// The annotation that names an image in "index.json".
inline constexpr std::string_view kRefNameAnnotation = "org.opencontainers.image.ref.name";

// Splits reference at its first ":" into a path and an image name; without a
// colon the name is empty.
std::pair<std::string, std::string> SplitPathAndImage(std::string_view reference);

// Checks a non-empty image name against the reference-name rule: components
// of letters and digits joined by one of "-._:@+" or "--", separated by "/".
// Fails with "Invalid image %s".
Result<> ValidateImageName(std::string_view image);

// Refuses a path with a colon: "Invalid OCI reference: path %s contains a
// colon".
Result<> ValidateOCIPath(std::string_view path);

// Checks a policy scope: absolute, not "/" alone, and already clean.
Result<> ValidateScope(std::string_view scope);

// resolved itself, then each ancestor nearest first, without "/".
std::vector<std::string> PolicyNamespaces(const std::string& resolved);

}  // namespace imgferry::oci::internal
